/*
 * Compares the published version with the program's own, answering no when the address is missing,
 * the version is malformed or the download page is refused.
 */
#include "model/VersionCheckResult.h"

#include <QStringList>

#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/WebUrl.h"
#include "model/ModName.h"

VersionCheckResult::VersionCheckResult(const QString &latestVersion, const QString &versionUrl)
    : m_latestVersion(latestVersion)
    , m_versionUrl(versionUrl)
{
}

bool VersionCheckResult::updateAvailable() const
{
    if (m_versionUrl.isEmpty()) {
        LOG_INFO << "Version check disabled: version url not set";
        return false;
    }
    // Keeping empty parts makes "1." two parts, rejected below as an invalid minor version;
    // "1.2.3" gives three and counts as not set.
    const QStringList parts = m_latestVersion.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 2) {
        LOG_INFO << "Version check disabled: latestVersion not set";
        return false;
    }
    bool ok = false;
    const int major = parts.at(0).toInt(&ok, 10);
    if (!ok) {
        LOG_WARNING << "Invalid major version in: " << ModName::printable(m_latestVersion);
        return false;
    }
    const int minor = parts.at(1).toInt(&ok, 10);
    if (!ok) {
        LOG_WARNING << "Invalid minor version in: " << ModName::printable(m_latestVersion);
        return false;
    }
    // With the program at 1.9, "1.10" is newer since 10 > 9, but "0.20" is not: the minor counts
    // only between equal majors.
    const bool newer = major > appVersionMajor || (major == appVersionMajor && minor > appVersionMinor);
    // No dialog offers a page that would not be opened.
    if (newer && downloadPageUrl().isEmpty())
        return false;
    return newer;
}

QUrl VersionCheckResult::downloadPageUrl() const
{
    // Parsed anew on every call, so a refused address logs its warning each time.
    const QUrl url = WebUrl::parse(m_versionUrl);
    if (url.isEmpty())
        LOG_WARNING << "Incorrect url given: " << ModName::printable(m_versionUrl);
    return url;
}
