#pragma once

#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

// Answers the modal dialogs that open while it lives: the dialogs run their own event loop inside
// the code under test, so the answer comes from a timer that polls for them. Records what each
// message box said.
class ModalAnswer final
{
public:
    // The answer closes the dialog, e.g. by clicking one of its buttons.
    explicit ModalAnswer(std::function<void(QWidget *)> answer)
        : m_answer(std::move(answer))
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            // A dialog answered is hidden at once, so each one is answered once.
            if (!modal || !modal->isVisible())
                return;
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                titles << box->windowTitle();
                texts << box->text();
                informativeTexts << box->informativeText();
                detailedTexts << box->detailedText();
            }
            m_answer(modal);
        });
        m_timer.start();
    }
    ~ModalAnswer() { m_timer.stop(); }

    ModalAnswer(const ModalAnswer &) = delete;
    ModalAnswer &operator=(const ModalAnswer &) = delete;

    int count() const { return titles.size(); }

    QStringList titles;
    QStringList texts;
    QStringList informativeTexts;
    QStringList detailedTexts;

private:
    std::function<void(QWidget *)> m_answer;
    QTimer m_timer;
};

// An answer that clicks the message box button with that text (standard buttons by their role).
inline std::function<void(QWidget *)> clickButton(const QString &text)
{
    return [text](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box)
            return;
        for (QAbstractButton *button : box->buttons()) {
            if (button->text().remove(QLatin1Char('&')) == text) {
                button->click();
                return;
            }
        }
        box->reject();
    };
}
