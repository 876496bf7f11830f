/*
 * Asks whether to visit the download page of a newer version and opens it on Yes. The host shown
 * and the page opened both come from downloadPage(), so the player agrees to the same address that
 * is then opened.
 */
#include "shell/gui/VersionDialog.h"

#include <QLabel>

#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/WebUrl.h"
#include "shell/gui/UrlOpener.h"

VersionDialog::VersionDialog(const QString &latestVersion, const QString &versionUrl)
{
    setIcon(QMessageBox::Information);
    setWindowTitle(QStringLiteral("Version Update Available"));
    setTextFormat(Qt::PlainText);
    setText(QStringLiteral("A new version of Morvane is available."));

    const QUrl page = downloadPage(versionUrl);
    const QString where = page.isValid()
        ? QStringLiteral("The download page is on %1.\n\n").arg(page.host())
        : QStringLiteral("The repository gives no web address for the download page.\n\n");
    // The version text goes in last, so a "%1" inside it stays as it is; the host text is joined
    // on afterwards for the same reason.
    setInformativeText(QStringLiteral("Current version: %1.%2\nLatest version: %3\n\n"
                                      "Would you like to visit the download page for the latest version?\n\n")
                           .arg(appVersionMajor)
                           .arg(appVersionMinor)
                           .arg(latestVersion)
                       + where);
    // The message box renders rich text in its informative label and opens the links in it.
    if (auto *label = findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))) {
        // The label exists only once setInformativeText() has run, so this must come after it.
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
    setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    setDefaultButton(QMessageBox::Yes);
}

VersionDialog::~VersionDialog() = default;

QUrl VersionDialog::downloadPage(const QString &versionUrl)
{
    return WebUrl::parse(versionUrl);
}

bool VersionDialog::openDownloadPage(const QString &versionUrl)
{
    const QUrl page = downloadPage(versionUrl);
    // ask() gets here even when the dialog found no web address; Yes then ends in this log line.
    if (!page.isValid()) {
        LOG_WARNING << "Incorrect url given: " << versionUrl;
        return false;
    }
    return UrlOpener::open(page);
}

void VersionDialog::ask(const QString &latestVersion, const QString &versionUrl)
{
    VersionDialog dialog(latestVersion, versionUrl);
    // Blocks until answered; Escape counts as No.
    if (dialog.exec() == QMessageBox::Yes)
        openDownloadPage(versionUrl);
}
