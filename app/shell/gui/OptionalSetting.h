#pragma once

#include <QScopedPointer>
#include <QString>
#include <QWidget>

class QCheckBox;
class QIntValidator;
class QLineEdit;

namespace Ui {
class OptionalSetting;
}

// A number that applies only while its tick box is ticked (a bandwidth limit): the number can be
// edited only then, and it stays when the box is unticked.
class OptionalSetting final : public QWidget
{
    Q_OBJECT

public:
    explicit OptionalSetting(QWidget *parent = nullptr);
    ~OptionalSetting() override;

    // Connects the controls to the two signals, then shows the state; setting the state emits
    // nothing, so checked() reports user clicks only.
    void init(const QString &label, const QString &value, bool checked);
    // The accepted numbers; anything else in the field is never reported.
    void setRange(int minimum, int maximum);
    // Makes the field wide enough for every number in that range.
    static void fitNumbers(QLineEdit *edit, int minimum, int maximum);

    QCheckBox *checkBox() const;
    QLineEdit *lineEdit() const;

signals:
    void checked(bool value);
    void valueChanged(QString value);

private:
    Q_DISABLE_COPY_MOVE(OptionalSetting)

    QScopedPointer<Ui::OptionalSetting> m_ui;
    QIntValidator *const m_validator;
};
