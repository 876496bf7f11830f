#pragma once

#include <QString>
#include <QUrl>

// The newest published program version and its download page, as the repository document names
// them; taken from the loaded document when asked for.
class VersionCheckResult final
{
public:
    VersionCheckResult() = default;
    VersionCheckResult(const QString &latestVersion, const QString &versionUrl);

    QString latestVersion() const { return m_latestVersion; }
    QString versionUrl() const { return m_versionUrl; }

    // Whether "latestVersion" (major.minor, compared as integers) is newer than the program's own
    // version and the download page is one that may be opened.
    bool updateAvailable() const;

    // The download page as a URL to open: only an http or https address with a host; anything
    // else (file:, javascript:, a program's own scheme) comes from outside and gives an empty URL
    // and a warning.
    QUrl downloadPageUrl() const;

private:
    QString m_latestVersion;
    QString m_versionUrl;
};
