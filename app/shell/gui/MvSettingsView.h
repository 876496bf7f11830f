#pragma once

#include <functional>

#include <QScopedPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

class SettingsModel;

namespace Ui {
class MvSettingsView;
}

// The settings page beside the repository tree. Every control writes straight through to the
// settings store when the user finishes editing it; there is no apply step. It also guards the
// choice of the mod download folder, since a bad choice would move every mod.
class MvSettingsView final : public QWidget
{
    Q_OBJECT

public:
    explicit MvSettingsView(QWidget *parent = nullptr);
    ~MvSettingsView() override;

    // Fills every control from the store and connects it to its setter. Called once.
    void loadSettings();

    // The guarded change of the mod download folder; the path in native form.
    void onModPathEdited(QString path);

    // The folders of the known mods (absolute), asked each time a download folder is chosen: a
    // download folder inside one of them is refused.
    void setModFolderSource(std::function<QStringList()> source);

    // The bug-report form that "Report Bug.." opens.
    static QUrl bugReportUrl();

private:
    Q_DISABLE_COPY_MOVE(MvSettingsView)

    SettingsModel *settings();
    // Why the folder cannot hold the mods; empty when it may.
    QString refusalReason(const QString &path);
    void resetModPath();

    QScopedPointer<Ui::MvSettingsView> m_ui;
    SettingsModel *m_settings = nullptr;
    std::function<QStringList()> m_modFolders;
};
