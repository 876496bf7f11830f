#pragma once

#include <QMessageBox>
#include <QString>
#include <QUrl>

// The start-up question whether to visit the download page of a newer version. The version text
// and the address come from the repository document, so the text is shown as plain text, the
// page's host is shown before the player agrees, and only a web address is ever opened.
class VersionDialog final : public QMessageBox
{
    Q_OBJECT

public:
    VersionDialog(const QString &latestVersion, const QString &versionUrl);
    ~VersionDialog() override;

    // The address as it would be opened; invalid when it is not an http or https address.
    static QUrl downloadPage(const QString &versionUrl);
    // Opens the download page when it is a web address, else logs the refusal. True when opened.
    static bool openDownloadPage(const QString &versionUrl);
    // Shows the question and opens the page on "Yes".
    static void ask(const QString &latestVersion, const QString &versionUrl);

private:
    Q_DISABLE_COPY_MOVE(VersionDialog)
};
