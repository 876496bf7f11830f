#include "foundation/SettingsModel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSettings>
#include <QThread>

#include "foundation/FileUtils.h"
#include "foundation/Global.h"
#include "foundation/IModFolderMover.h"
#include "foundation/LogStatement.h"
#include "foundation/PathFinder.h"
#include "foundation/SettingsKeys.h"
#include "platform/ProgramFolder.h"
#include "platform/WriteProbe.h"
#include "sync/ISync.h"

namespace {
const QString organisation = QStringLiteral("Morvane");
const QString application = QStringLiteral("Morvane");
const QString organisationDomain = QStringLiteral("morvane.invalid");

// Stored folders may come from the Windows build or a hand-edited file.
QString fromNativePath(QString path)
{
    // The slashes are turned first so that the prefix test needs one spelling: "\\?\C:\Mods"
    // becomes "//?/C:/Mods" and then "C:/Mods".
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.startsWith(QLatin1String("//?/")))
        path.remove(0, 4);
    return path;
}

// A limit or port text as a number in the range; false for anything else.
bool parseNumber(const QString &text, int minimum, int maximum, int *number)
{
    // The range is tested on the 64-bit value before narrowing, so 4294967297 is refused rather
    // than wrapped to 1. On failure the caller's number is left untouched.
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok, 10);
    if (!ok || value < minimum || value > maximum)
        return false;
    *number = static_cast<int>(value);
    return true;
}

// A value as the file holds it: booleans and numbers become text there.
QString settingText(const QVariant &value)
{
    if (value.typeId() == QMetaType::QStringList)
        return QStringLiteral("list:") + value.toStringList().join(QChar(0x1f));
    return QStringLiteral("text:") + value.toString();
}

bool isComparable(const QString &key)
{
    return std::all_of(key.cbegin(), key.cend(), [](QChar c) { return c.isPrint() && c != QChar::ReplacementCharacter; });
}

qsizetype comparable(const QMap<QString, QVariant> &settings)
{
    const QList<QString> keys = settings.keys();
    return std::count_if(keys.cbegin(), keys.cend(), isComparable);
}

// Qt reads a file in again only when its size or its time in milliseconds has changed: a new
// file is dated after the one it replaces, even when both were written within one millisecond.
void datedAfter(const QByteArray &newFile, const QByteArray &oldFile)
{
    struct stat old {};
    struct stat fresh {};
    if (::stat(oldFile.constData(), &old) != 0 || ::stat(newFile.constData(), &fresh) != 0)
        return;
    const auto milliseconds = [](const timespec &time) { return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000; };
    const qint64 after = milliseconds(old.st_mtim) + 1;
    if (milliseconds(fresh.st_mtim) >= after)
        return;
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(after / 1000), long(after % 1000) * 1000000}};
    ::utimensat(AT_FDCWD, newFile.constData(), times, 0);
}

// Callers must test the result: null is logged here and means that there is nothing to pass a
// setting to.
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
        // The initialiser of a local static runs once, even when several threads arrive together,
        // and the others wait until the store is ready.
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
    // Where the settings object of the user scope keeps its file.
    m_file = ProgramFolder::settingsPath() + QLatin1Char('/') + organisation + QLatin1Char('/') + application
        + QStringLiteral(".ini");
    removeLeftovers();
    // On the file's own name: Qt shares what it holds of a file among all settings objects of the
    // process, so whatever one of them changes in the file shows here at once, without a look at
    // the disk at each read. Other processes' changes come in with the next write, which reads the
    // file first.
    m_settings = std::make_unique<QSettings>(m_file, QSettings::IniFormat);
}

SettingsModel::~SettingsModel() = default;

// Qt's INI writer takes a file whose last bytes could not be flushed (a full disk) for whole: it
// renames the short or empty file over the old one and reports no error. So no settings object
// ever writes the settings file itself. Each change is written by a settings object on a new file
// beside it, that file is read back by another one and compared, and only then renamed over the
// old file, and the settings object that answers the getters reads it in. Every other settings
// object is made on a name no other has had: Qt keeps what it read of a file name and trusts it
// while the file's size and time (in milliseconds) look unchanged.
QString SettingsModel::nameBeside(const char *purpose) const
{
    const QFileInfo info(m_file);
    return info.path() + QStringLiteral("/.") + info.fileName() + QLatin1Char('.') + QLatin1String(purpose)
        + QLatin1Char('-') + QString::number(QRandomGenerator::global()->generate64(), 36);
}

void SettingsModel::removeLeftovers() const
{
    // Files of a write that a crash cut short; one of another process may be under way now.
    const QFileInfo info(m_file);
    const QFileInfoList entries = QDir(info.path()).entryInfoList(
        {QStringLiteral(".") + info.fileName() + QStringLiteral(".*-*")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        if (entry.lastModified().secsTo(QDateTime::currentDateTime()) > leftoverAgeSeconds)
            QFile::remove(entry.absoluteFilePath());
    }
}

std::unique_ptr<QSettings> SettingsModel::readFile() const
{
    // Read through a second name of the same file, which costs no room on the disk.
    const QString link = nameBeside("read");
    if (::link(QFile::encodeName(m_file).constData(), QFile::encodeName(link).constData()) == 0) {
        auto settings = std::make_unique<QSettings>(link, QSettings::IniFormat);
        ::unlink(QFile::encodeName(link).constData());
        return settings;
    }
    if (errno == ENOENT && !QFileInfo::exists(m_file))
        return std::make_unique<QSettings>(link, QSettings::IniFormat);
    // A file system without hard links: read the file under its own name.
    return std::make_unique<QSettings>(m_file, QSettings::IniFormat);
}

QString SettingsModel::writeFailure(const QString &what) const
{
    // The settings object tells only that a write failed; the system's reason is learnt from a
    // write of the same kind beside the file.
    const QString reason = WriteProbe::failure(QFileInfo(m_file).path(), probeBytes, true);
    return reason.isEmpty() ? what : reason;
}

QString SettingsModel::writeThrough(const QString &key, const QVariant &value, bool *rewritten)
{
    if (!ProgramFolder::makePath(QFileInfo(m_file).path()))
        return QStringLiteral("its folder cannot be created");
    // What is in the file now, so that changes made to it from outside are kept as a settings
    // object keeps them.
    const std::unique_ptr<QSettings> current = readFile();
    // What the file must hold afterwards, in the keys as the settings object stores them: it drops
    // a leading or trailing "/" and makes one of "//" ("A//B/checked" is stored as "A/B/checked").
    QMap<QString, QVariant> expected;
    const QString staging = nameBeside("new");
    {
        QSettings next(staging, QSettings::IniFormat);
        for (const QString &name : current->allKeys()) {
            // A line "=value" gives a key that no settings object can store.
            if (!name.isEmpty())
                next.setValue(name, current->value(name));
        }
        next.setValue(key, value);
        for (const QString &name : next.allKeys())
            expected.insert(name, next.value(name));
        next.sync();
        if (next.status() != QSettings::NoError) {
            QFile::remove(staging);
            return writeFailure(QStringLiteral("the new file could not be written"));
        }
    }
    const QString check = nameBeside("check");
    if (std::rename(QFile::encodeName(staging).constData(), QFile::encodeName(check).constData()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(staging);
        return reason;
    }
    auto written = std::make_unique<QSettings>(check, QSettings::IniFormat);
    // A file cut short lacks keys at its end or holds the last one cut. Keys with control
    // characters, which only a damaged file gives, do not come back as they went in and are not
    // compared.
    bool whole = written->status() == QSettings::NoError && written->allKeys().size() >= comparable(expected);
    for (auto it = expected.cbegin(); whole && it != expected.cend(); ++it) {
        if (isComparable(it.key()))
            whole = written->contains(it.key()) && settingText(written->value(it.key())) == settingText(it.value());
    }
    // The settings file holds launch parameters and paths: its owner's alone, whatever the umask.
    if (!whole || !QFile::setPermissions(check, ProgramFolder::filePermissions)) {
        QFile::remove(check);
        return writeFailure(QStringLiteral("the new file did not read back whole"));
    }
    datedAfter(QFile::encodeName(check), QFile::encodeName(m_file));
    if (std::rename(QFile::encodeName(check).constData(), QFile::encodeName(m_file).constData()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(check);
        return reason;
    }
    *rewritten = current->status() == QSettings::FormatError;
    m_settings->sync();
    return {};
}

QVariant SettingsModel::value(const QString &key, const QVariant &defaultValue) const
{
    QMutexLocker locker(&m_mutex);
    return m_settings->value(key, defaultValue);
}

void SettingsModel::setValue(const QString &key, const QVariant &value)
{
    QString failure;
    bool rewritten = false;
    {
        QMutexLocker locker(&m_mutex);
        failure = writeThrough(key, value, &rewritten);
    }
    if (!failure.isEmpty())
        LOG_ERROR << "Failed to write settings file " << m_file << " for " << key << ": " << failure
                  << "; the old file is kept";
    else if (rewritten)
        LOG_WARNING << "Settings file " << m_file << " was not a valid settings file; it has been written anew "
                    << "with the settings that could be read";
}

QString SettingsModel::fileName() const
{
    return m_file;
}

QString SettingsModel::storedOrDefault(const QString &key, const std::function<QString()> &defaultValue)
{
    // An empty stored text counts as missing, and the default is written back. When a discovery
    // finds nothing, the program folder is stored this way too, so later calls do not look again
    // until a reset or a new choice.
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
    // Only the returned text is converted; the file keeps the spelling it had.
    return fromNativePath(storedOrDefault(SettingsKeys::arma3Dir, findArma3Path));
}

QString SettingsModel::teamSpeak3Path()
{
    return fromNativePath(storedOrDefault(SettingsKeys::teamSpeak3Path, findTeamSpeak3Path));
}

QString SettingsModel::steamPath() const
{
    // Unlike arma3Path() and teamSpeak3Path(), this does not store what it discovers, so while no
    // value is stored each call looks again.
    const QString stored = value(SettingsKeys::steamPath).toString();
    return fromNativePath(stored.isEmpty() ? findSteamPath() : stored);
}

QString SettingsModel::modDownloadPath() const
{
    // The fallback is a fresh Arma 3 discovery, not the stored arma3Dir, so the two can differ
    // when that folder was chosen by hand.
    const QString stored = value(SettingsKeys::modDownloadPath).toString();
    return fromNativePath(stored.isEmpty() ? findArma3Path() : stored);
}

QString SettingsModel::launchParameters() const
{
    return value(SettingsKeys::launchParameters, SettingsKeys::defaultLaunchParameters).toString();
}

QString SettingsModel::maxDownload() const
{
    // Empty when never set, which limitToPass() takes as no limit.
    return value(SettingsKeys::maxDownload).toString();
}

QString SettingsModel::maxUpload() const
{
    return value(SettingsKeys::maxUpload).toString();
}

QString SettingsModel::port() const
{
    // This is the stored port even while portEnabled() is false; setPort() then gives the engine
    // defaultPort instead.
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
    // An empty mod name selects the repository's own key: "Main" gives "Main/checked". With the
    // mod "@cba" it is "@cba/Mainticked", as the ticked suffix carries no slash. Ticks already in
    // users' files are found only while these forms stay the same.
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
    // Derived on each call, so it changes as soon as the mod download folder does.
    return modDownloadPath() + QStringLiteral("/morvane_patches");
}

QString SettingsModel::syncDataPath()
{
    return ProgramFolder::settingsPath() + QStringLiteral("/sync");
}

// Returns true only when a new folder was stored. False covers an empty path, the folder already
// stored and one that fails the writable check, and the caller cannot tell these apart.
bool SettingsModel::setFolder(const QString &key, const QString &path)
{
    if (path.isEmpty())
        return false;
    // With nothing stored the comparison is skipped, so picking the folder that a discovery would
    // give anyway still records it.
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
    // Stored as given, without the checks of setFolder().
    setValue(SettingsKeys::steamPath, path);
}

void SettingsModel::setModDownloadPath(QString path, bool moveFiles)
{
    LOG_INFO << "path = " << path;
    path = fromNativePath(path);
    // The new folder is stored before the mover runs, so modDownloadPath() already names it during
    // the move. An unchanged or refused folder stops here and moves nothing.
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
        // On a collision nothing is stored or moved; the caller gets the names and can decide.
        // Going ahead regardless takes a direct call of setModDownloadPath().
        const QStringList collisions = mover->collidingModDirs(fromNativePath(path));
        if (!collisions.isEmpty()) {
            LOG_INFO << "Mod collisions noticed: " << collisions;
            return collisions;
        }
    }
    setModDownloadPath(path, true);
    // An empty list means no collision, not success: setModDownloadPath() may have refused the
    // folder, which only the log tells.
    return {};
}

void SettingsModel::resetArma3Path()
{
    // Written directly, without the comparison and the writable check of setFolder(), so the old
    // value is replaced even when the discovery falls back to the program folder.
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
    // Goes through the setter, unlike the other resets, so the mods are told to move as well. The
    // collision check of checkAndSetModDownloadPath() is not run.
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
    // Blank text passes and is stored, as it stands for no limit. The number parsed here serves
    // only as a check: the text is stored as typed, and limitToPass() parses it again.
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
    // The limit text is kept while the switch is off: with 500 stored, switching off passes 0 and
    // switching on again passes 500.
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
    // Zero is what the engine gets for no limit, so a disabled, blank or unusable limit and a
    // stored "0" all end the same way.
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
    // Reads the stored values back rather than taking a parameter, so the text setter, the switch
    // and applyBandwidthLimits() all apply the same state. The setters must therefore store before
    // they call this.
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
    // Limits set while there was no engine were only stored; this call passes them on once one
    // exists.
    applyDownloadLimit();
    applyUploadLimit();
}

void SettingsModel::setPort(const QString &port, bool enabled)
{
    int number = 0;
    // A refused port leaves both keys as they were, so the enabled flag does not change either.
    // Blank text is refused too, unlike in the limit setters.
    if (!parseNumber(port, minPort, maxPort, &number)) {
        LOG_WARNING << "Refused port " << port << ": not a number from " << minPort << " to " << maxPort;
        return;
    }
    setValue(SettingsKeys::port, port);
    setValue(SettingsKeys::portEnabled, enabled);
    // A disabled port is remembered but not used: an accepted "50000" with enabled false stays in
    // the file, while the engine gets 41000.
    if (!enabled)
        number = defaultPort.toInt();
    if (ISync *sync = engine())
        sync->setPort(number);
}

void SettingsModel::setDeltaPatchingEnabled(bool enabled)
{
    // Stored whether or not an engine exists; without one, only the switch-over below is skipped.
    setValue(SettingsKeys::deltaPatchingEnabled, enabled);
    if (ISync *sync = engine()) {
        if (enabled)
            sync->enableDeltaUpdates();
        else
            sync->disableDeltaUpdates();
    }
}
