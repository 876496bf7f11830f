#pragma once

#include <QFileDialog>
#include <QScopedPointer>
#include <QString>
#include <QWidget>

namespace Ui {
class PathSetting;
}

// One folder setting of the settings page: a label, the folder (read-only: it changes only through
// "Browse" or "Reset Default") and the two buttons. Folders are shown with native separators.
class PathSetting final : public QWidget
{
    Q_OBJECT

public:
    explicit PathSetting(QWidget *parent = nullptr);
    ~PathSetting() override;

    void init(const QString &label, const QString &value);
    // Shows the folder; emits nothing.
    void setValue(const QString &path);
    QString value() const;

    // The directory chooser that "Browse" opens (without blocking).
    QFileDialog *fileDialog() const;

signals:
    void textEdited(QString newValue);
    void resetPressed();

private slots:
    void setValueUser(QString value);

private:
    Q_DISABLE_COPY_MOVE(PathSetting)

    void browse();

    QScopedPointer<Ui::PathSetting> m_ui;
    // No parent: the chooser is a window of its own beside the main window.
    mutable QScopedPointer<QFileDialog> m_dialog;
};
