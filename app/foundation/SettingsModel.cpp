#include "foundation/SettingsModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSettings>
#include <QThread>

#include "foundation/FileUtils.h"
#include "foundation/Global.h"
#include "foundation/IModFolderMover.h"
#include "foundation/LogStatement.h"
#include "foundation/PathFinder.h"
#include "foundation/SettingsKeys.h"
#include "platform/ProgramFolder.h"
#include "sync/ISync.h"

namespace {
const QString organisation = QStringLiteral("Morvane");
const QString application = QStringLiteral("Morvane");
const QString organisationDomain = QStringLiteral("morvane.invalid");

// Stored folders may come from the Windows build or a hand-edited file.
QString fromNativePath(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.startsWith(QLatin1String("//?/")))
        path.remove(0, 4);
    return path;
}

// A limit or port text as a number in the range; false for anything else.
bool parseNumber(const QString &text, int minimum, int maximum, int *number)
{
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok, 10);
    if (!ok || value < minimum || value > maximum)
        return false;
    *number = static_cast<int>(value);
    return true;
}

ISync *engine()
{
    ISync *sync = syncInstance.load();
    if (!sync)
        LOG_ERROR << "Sync is null!";
    return sync;
}
} // namespace

SettingsModel *SettingsModel::instance()
{
    // Never destroyed: every write is already on disk, and a QObject torn down among the static
    // destructors, after the application object, would outlive its thread.
    static SettingsModel *const store = [] {
        auto *created = new SettingsModel;
        // Slots connected from widgets run in the store's thread; a store made first by a worker
        // thread that later ends would take them to a dead thread.
        if (QCoreApplication *app = QCoreApplication::instance(); app && created->thread() != app->thread())
            created->moveToThread(app->thread());
        return created;
    }();
    return store;
}

SettingsModel::SettingsModel()
{
    QCoreApplication::setOrganizationName(organisation);
    QCoreApplication::setApplicationName(application);
    QCoreApplication::setOrganizationDomain(organisationDomain);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, ProgramFolder::settingsPath());
    QSettings::setDefaultFormat(QSettings::IniFormat);
    openSettings();
}

void SettingsModel::openSettings()
{
    // Reopened from whichever thread wrote: the old object goes in its own thread, the new one
    // joins the store's, where its events are filtered.
    if (m_settings)
        m_settings->deleteLater();
    m_settings = new QSettings(QSettings::IniFormat, QSettings::UserScope, organisation, application);
    if (m_settings->thread() != thread())
        m_settings->moveToThread(thread());
    m_settings->setParent(this);
    // Only the program's own file counts, never a system-wide one.
    m_settings->setFallbacksEnabled(false);
    // Every write is synced at once under the lock; the settings object's own deferred sync would
    // run later in its thread without it.
    m_settings->installEventFilter(this);
}

SettingsModel::~SettingsModel()
{
    QMutexLocker locker(&m_mutex);
    m_settings->sync();
}

bool SettingsModel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_settings && event->type() == QEvent::UpdateRequest)
        return true;
    return QObject::eventFilter(watched, event);
}

QVariant SettingsModel::value(const QString &key, const QVariant &defaultValue) const
{
    QMutexLocker locker(&m_mutex);
    return m_settings->value(key, defaultValue);
}

void SettingsModel::setValue(const QString &key, const QVariant &value)
{
    QSettings::Status status;
    bool rewritten = false;
    QString file;
    {
        QMutexLocker locker(&m_mutex);
        file = m_settings->fileName();
        // QSettings keeps the mode of the file it replaces, so one owner-only file stays so.
        if (!m_filePrivate)
            m_filePrivate = ProgramFolder::makePrivateFile(file);
        m_settings->setValue(key, value);
        m_settings->sync();
        status = m_settings->status();
        if (status == QSettings::FormatError) {
            // The file held lines that are no settings when it was read; the sync has replaced it
            // with what could be read and this value. A settings object reports its first error
            // for ever, so the file is read anew to learn whether the write itself went through.
            openSettings();
            m_settings->sync();
            status = m_settings->status();
            if (status == QSettings::NoError && m_settings->value(key).toString() != value.toString())
                status = QSettings::AccessError;
            rewritten = status == QSettings::NoError;
        }
    }
    if (rewritten)
        LOG_WARNING << "Settings file " << file << " was not a valid settings file; it has been written anew "
                    << "with the settings that could be read";
    else if (status != QSettings::NoError)
        LOG_ERROR << "Failed to write settings file " << file << " for " << key;
}

QString SettingsModel::fileName() const
{
    QMutexLocker locker(&m_mutex);
    return m_settings->fileName();
}

QString SettingsModel::storedOrDefault(const QString &key, const std::function<QString()> &defaultValue)
{
    const QString stored = value(key).toString();
    if (!stored.isEmpty())
        return stored;
    // The default is only looked for when it is needed: a discovery reads other programs' files.
    const QString fallback = defaultValue();
    LOG_INFO << "Setting default value " << fallback << " for " << key;
    setValue(key, fallback);
    return fallback;
}

QString SettingsModel::setting(const QString &key, const QString &defaultValue)
{
    return storedOrDefault(key, [&defaultValue] { return defaultValue; });
}

QString SettingsModel::arma3Path()
{
    return fromNativePath(storedOrDefault(SettingsKeys::arma3Dir, findArma3Path));
}

QString SettingsModel::teamSpeak3Path()
{
    return fromNativePath(storedOrDefault(SettingsKeys::teamSpeak3Path, findTeamSpeak3Path));
}

QString SettingsModel::steamPath() const
{
    const QString stored = value(SettingsKeys::steamPath).toString();
    return fromNativePath(stored.isEmpty() ? findSteamPath() : stored);
}

QString SettingsModel::modDownloadPath() const
{
    const QString stored = value(SettingsKeys::modDownloadPath).toString();
    return fromNativePath(stored.isEmpty() ? findArma3Path() : stored);
}

QString SettingsModel::launchParameters() const
{
    return value(SettingsKeys::launchParameters, SettingsKeys::defaultLaunchParameters).toString();
}

QString SettingsModel::maxDownload() const
{
    return value(SettingsKeys::maxDownload).toString();
}

QString SettingsModel::maxUpload() const
{
    return value(SettingsKeys::maxUpload).toString();
}

QString SettingsModel::port() const
{
    return value(SettingsKeys::port, defaultPort).toString();
}

bool SettingsModel::maxDownloadEnabled() const
{
    return value(SettingsKeys::maxDownloadEnabled, SettingsKeys::defaultMaxDownloadEnabled).toBool();
}

bool SettingsModel::maxUploadEnabled() const
{
    return value(SettingsKeys::maxUploadEnabled, SettingsKeys::defaultMaxUploadEnabled).toBool();
}

bool SettingsModel::portEnabled() const
{
    return value(SettingsKeys::portEnabled, SettingsKeys::defaultPortEnabled).toBool();
}

bool SettingsModel::versionCheckEnabled() const
{
    return value(SettingsKeys::versionCheckEnabled, SettingsKeys::defaultVersionCheckEnabled).toBool();
}

bool SettingsModel::deltaPatchingEnabled() const
{
    return value(SettingsKeys::deltaPatchingEnabled, SettingsKeys::defaultDeltaPatchingEnabled).toBool();
}

QString SettingsModel::tickKey(const QString &modName, QString repositoryName)
{
    repositoryName.replace(QStringLiteral("/| "), QStringLiteral("_"));
    if (modName.isEmpty())
        return repositoryName + SettingsKeys::checkedSuffix;
    return modName + QLatin1Char('/') + repositoryName + SettingsKeys::tickedSuffix;
}

bool SettingsModel::isTicked(QString modName, QString repositoryName) const
{
    return value(tickKey(modName, repositoryName), false).toBool();
}

void SettingsModel::setTicked(QString modName, QString repositoryName, bool ticked)
{
    setValue(tickKey(modName, repositoryName), ticked);
}

QString SettingsModel::processed(const QString &modName) const
{
    return value(modName + SettingsKeys::processedSuffix).toString();
}

void SettingsModel::setProcessed(const QString &modName, const QString &value)
{
    setValue(modName + SettingsKeys::processedSuffix, value);
}

QString SettingsModel::patchesPath() const
{
    return modDownloadPath() + QStringLiteral("/morvane_patches");
}

QString SettingsModel::syncDataPath()
{
    return ProgramFolder::settingsPath() + QStringLiteral("/sync");
}

bool SettingsModel::setFolder(const QString &key, const QString &path)
{
    if (path.isEmpty())
        return false;
    const QString stored = value(key).toString();
    // One folder spelled two ways (a trailing "/", a link, a relative form) is no change.
    if (!stored.isEmpty() && FileUtils::comparablePath(path) == FileUtils::comparablePath(fromNativePath(stored)))
        return false;
    if (!FileUtils::isWritableFolder(path))
        return false;
    // Stored absolute: a relative text would change meaning with the working directory.
    setValue(key, QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    return true;
}

void SettingsModel::setArma3Path(const QString &path)
{
    if (!setFolder(SettingsKeys::arma3Dir, path))
        LOG_WARNING << "Failed to save Arma 3 path: " << path;
}

void SettingsModel::setTeamSpeak3Path(const QString &path)
{
    if (!setFolder(SettingsKeys::teamSpeak3Path, path))
        LOG_WARNING << "Failed to save TeamSpeak 3 path: " << path;
}

void SettingsModel::setSteamPath(const QString &path)
{
    setValue(SettingsKeys::steamPath, path);
}

void SettingsModel::setModDownloadPath(QString path, bool moveFiles)
{
    LOG_INFO << "path = " << path;
    path = fromNativePath(path);
    if (!setFolder(SettingsKeys::modDownloadPath, path)) {
        LOG_WARNING << "Failed to set mod download path. modDownloadPath() = " << modDownloadPath()
                    << " path = " << path;
        return;
    }
    if (IModFolderMover *mover = treeModelInstance.load())
        mover->moveFiles(moveFiles);
}

QList<QString> SettingsModel::checkAndSetModDownloadPath(const QString &path)
{
    // Without a tree model there are no known mods, so nothing can collide.
    if (IModFolderMover *mover = treeModelInstance.load()) {
        const QStringList collisions = mover->collidingModDirs(fromNativePath(path));
        if (!collisions.isEmpty()) {
            LOG_INFO << "Mod collisions noticed: " << collisions;
            return collisions;
        }
    }
    setModDownloadPath(path, true);
    return {};
}

void SettingsModel::resetArma3Path()
{
    setValue(SettingsKeys::arma3Dir, findArma3Path());
}

void SettingsModel::resetSteamPath()
{
    LOG_INFO << "";
    setValue(SettingsKeys::steamPath, findSteamPath());
}

void SettingsModel::resetTeamSpeak3Path()
{
    setValue(SettingsKeys::teamSpeak3Path, findTeamSpeak3Path());
}

void SettingsModel::resetModDownloadPath()
{
    setModDownloadPath(findArma3Path(), true);
}

void SettingsModel::setLaunchParameters(const QString &parameters)
{
    setValue(SettingsKeys::launchParameters, parameters);
}

void SettingsModel::setVersionCheckEnabled(bool enabled)
{
    setValue(SettingsKeys::versionCheckEnabled, enabled);
}

void SettingsModel::setMaxDownload(const QString &limit)
{
    int number = 0;
    if (!limit.trimmed().isEmpty() && !parseNumber(limit, 0, maxLimitKiBs, &number)) {
        LOG_WARNING << "Refused download limit " << limit << ": not a number of kB/s from 0 to " << maxLimitKiBs;
        return;
    }
    setValue(SettingsKeys::maxDownload, limit);
    applyDownloadLimit();
}

void SettingsModel::setMaxUpload(const QString &limit)
{
    int number = 0;
    if (!limit.trimmed().isEmpty() && !parseNumber(limit, 0, maxLimitKiBs, &number)) {
        LOG_WARNING << "Refused upload limit " << limit << ": not a number of kB/s from 0 to " << maxLimitKiBs;
        return;
    }
    setValue(SettingsKeys::maxUpload, limit);
    applyUploadLimit();
}

void SettingsModel::setMaxDownloadEnabled(bool enabled)
{
    setValue(SettingsKeys::maxDownloadEnabled, enabled);
    applyDownloadLimit();
}

void SettingsModel::setMaxUploadEnabled(bool enabled)
{
    setValue(SettingsKeys::maxUploadEnabled, enabled);
    applyUploadLimit();
}

int SettingsModel::limitToPass(const QString &enabledKey, const QString &limitKey) const
{
    if (!value(enabledKey, false).toBool())
        return 0;
    const QString text = value(limitKey).toString();
    int limit = 0;
    if (text.trimmed().isEmpty())
        return 0;
    // The file may have been edited by hand; an unusable limit means no limit.
    if (!parseNumber(text, 0, maxLimitKiBs, &limit)) {
        LOG_WARNING << "Ignoring stored " << limitKey << " " << text << ": not a number of kB/s from 0 to "
                    << maxLimitKiBs;
        return 0;
    }
    return limit;
}

void SettingsModel::applyDownloadLimit()
{
    const int limit = limitToPass(SettingsKeys::maxDownloadEnabled, SettingsKeys::maxDownload);
    if (ISync *sync = engine())
        sync->setMaxDownload(limit);
}

void SettingsModel::applyUploadLimit()
{
    const int limit = limitToPass(SettingsKeys::maxUploadEnabled, SettingsKeys::maxUpload);
    if (ISync *sync = engine())
        sync->setMaxUpload(limit);
}

void SettingsModel::applyBandwidthLimits()
{
    applyDownloadLimit();
    applyUploadLimit();
}

void SettingsModel::setPort(const QString &port, bool enabled)
{
    int number = 0;
    if (!parseNumber(port, minPort, maxPort, &number)) {
        LOG_WARNING << "Refused port " << port << ": not a number from " << minPort << " to " << maxPort;
        return;
    }
    setValue(SettingsKeys::port, port);
    setValue(SettingsKeys::portEnabled, enabled);
    if (!enabled)
        number = defaultPort.toInt();
    if (ISync *sync = engine())
        sync->setPort(number);
}

void SettingsModel::setDeltaPatchingEnabled(bool enabled)
{
    setValue(SettingsKeys::deltaPatchingEnabled, enabled);
    if (ISync *sync = engine()) {
        if (enabled)
            sync->enableDeltaUpdates();
        else
            sync->disableDeltaUpdates();
    }
}
