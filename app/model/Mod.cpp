#include "model/Mod.h"

#include <algorithm>
#include <chrono>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>
#include <QThread>
#include <QTimer>

#include "foundation/FileUtils.h"
#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/OwnFolders.h"
#include "foundation/SettingsModel.h"
#include "model/Installer.h"
#include "model/ModAdapter.h"
#include "model/ModName.h"
#include "model/Repository.h"
#include "model/SyncStatus.h"
#include "sync/LibTorrentApi.h"

namespace {

constexpr int updateIntervalMs = 1000;
constexpr std::int64_t mebibyte = 1048576;

// A download without a byte for this long no longer holds back a change of the document: a
// torrent nobody seeds would otherwise keep the corrected document out for good.
std::atomic<std::int64_t> stallLimitMs{5 * 60 * 1000};

std::int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t wholeMebibytes(std::int64_t bytes)
{
    return bytes == 0 ? 0 : (bytes - 1) / mebibyte + 1;
}

bool runsOn(const QObject *object)
{
    return object->thread() == QThread::currentThread();
}

} // namespace

Mod::Mod(const QString &name, const QString &key, LibTorrentApi *engine)
    : SyncItem(name)
    , m_engine(engine)
    , m_key(key)
    , m_settings(SettingsModel::instance())
{
    setStatus(SyncStatus::STARTING);
    noteProgress();
    if (QThread *worker = workerThread.load())
        moveToThread(worker);
    QMetaObject::invokeMethod(this, &Mod::threadConstructor, Qt::QueuedConnection);
}

Mod::~Mod()
{
    releaseSafeRoot();
    LOG_INFO << name() << " destructed";
}

void Mod::threadConstructor()
{
    m_filesFolder = m_settings->modDownloadPath();
    refreshActive();
    m_updateTimer = new QTimer(this);
    m_updateTimer->setTimerType(Qt::VeryCoarseTimer);
    m_updateTimer->setInterval(updateIntervalMs);
    connect(m_updateTimer, &QTimer::timeout, this, &Mod::update);
    connect(m_engine, &LibTorrentApi::initCompleted, this, &Mod::repositoryChanged);
    connect(m_engine, &LibTorrentApi::folderAdded, this, &Mod::onFolderAdded);
    LOG_INFO << name() << " created";
}

QString Mod::key() const
{
    return m_key;
}

std::int64_t Mod::totalWanted() const
{
    return m_totalWanted.load();
}

std::int64_t Mod::totalWantedDone() const
{
    return m_totalWantedDone.load();
}

QList<ModAdapter *> Mod::adapters() const
{
    QMutexLocker lock(&m_adaptersMutex);
    return m_adapters;
}

bool Mod::optional() const
{
    const QList<ModAdapter *> list = adapters();
    return std::any_of(list.cbegin(), list.cend(), [](const ModAdapter *adapter) { return adapter->optional(); });
}

bool Mod::ticked() const
{
    return m_active.load();
}

bool Mod::isActive() const
{
    const QList<ModAdapter *> list = adapters();
    return std::any_of(list.cbegin(), list.cend(), [](const ModAdapter *adapter) { return adapter->isActive(); });
}

void Mod::checkboxClicked()
{
    QMetaObject::invokeMethod(this, &Mod::checkboxClickedSlot, Qt::QueuedConnection);
}

void Mod::appendModAdapter(ModAdapter *adapter)
{
    qsizetype count = 0;
    {
        QMutexLocker lock(&m_adaptersMutex);
        m_adapters.append(adapter);
        count = m_adapters.size();
    }
    if (count == 1) {
        if (m_engine->ready())
            QMetaObject::invokeMethod(this, &Mod::init, Qt::QueuedConnection);
        else
            connect(m_engine, &LibTorrentApi::initCompleted, this, &Mod::init, Qt::UniqueConnection);
    } else {
        QMetaObject::invokeMethod(this, &Mod::repositoryChanged, Qt::QueuedConnection);
    }
}

void Mod::removeModAdapter(ModAdapter *modAdapter)
{
    {
        QMutexLocker lock(&m_adaptersMutex);
        m_adapters.removeOne(modAdapter);
    }
    repositoryChanged();
}

void Mod::init()
{
    refreshActive();
    repositoryChanged();
}

void Mod::checkboxClickedSlot()
{
    init();
}

bool Mod::allRepositoriesInactive() const
{
    QSet<const Repository *> seen;
    for (const ModAdapter *adapter : adapters()) {
        const Repository *repository = adapter->repository();
        if (!repository || seen.contains(repository))
            continue;
        seen.insert(repository);
        if (repository->status() != SyncStatus::INACTIVE)
            return false;
    }
    return true;
}

void Mod::refreshActive()
{
    m_active = activeNow();
    m_activeKnown = true;
}

bool Mod::activeNow() const
{
    // A mirror serves every mod of every repository, whatever is ticked and whenever the
    // repositories' ticks arrive.
    if (mirrorMode.load())
        return true;
    if (!optional() && !allRepositoriesInactive())
        return true;
    const QList<ModAdapter *> list = adapters();
    return std::any_of(list.cbegin(), list.cend(), [](const ModAdapter *adapter) {
        return adapter->ticked() && adapter->repository() && adapter->repository()->ticked();
    });
}

bool Mod::wanted() const
{
    if (mirrorMode.load())
        return m_active.load();
    return m_active.load() && !allRepositoriesInactive();
}

QString Mod::repositoryNames() const
{
    QStringList names;
    for (const ModAdapter *adapter : adapters()) {
        const Repository *repository = adapter->repository();
        const QString printable = repository ? ModName::printable(repository->name()) : QString();
        if (repository && !names.contains(printable))
            names.append(printable);
    }
    return names.join(QStringLiteral(", "));
}

bool Mod::refreshRefusal()
{
    const QString folder = path();
    const QString conflict =
        OwnFolders::conflict(folder, OwnFolders::Use::ModFolder, {m_settings->patchesPath()}).text();
    if (!conflict.isEmpty() && conflict != m_refusal) {
        LOG_ERROR << "Refusing mod " << name() << " of repository " << repositoryNames() << " with key "
                  << ModName::printable(m_key) << ": its folder " << folder << " " << conflict;
    }
    m_refusal = conflict;
    return !m_refusal.isEmpty();
}

void Mod::repositoryChanged()
{
    if (!m_engine->ready())
        return;
    refreshActive();
    if (wanted() && (refreshRefusal() || !folderHeldBy().isEmpty())) {
        // Never synchronised. A torrent the engine still holds for it from an earlier run goes;
        // its files stay where they are.
        if (m_engine->folderExists(m_key))
            m_engine->removeFolder(m_key);
        updateStatus();
        return;
    }
    if (wanted()) {
        if (!m_engine->folderExists(m_key)) {
            if (!ModName::isValid(name())) {
                LOG_ERROR << "Mod name " << ModName::printable(name()) << " of " << ModName::printable(m_key)
                          << " is no usable folder name. Not added.";
            } else if (removeConflicting()) {
                // The engine removes the other torrent by a posted call and waits there for
                // libtorrent to confirm. An add made now would still find a torrent with the
                // same info hash in the session and be refused, so it follows the removal.
                QMetaObject::invokeMethod(this, &Mod::addOwnTorrent, Qt::QueuedConnection);
            } else {
                addOwnTorrent();
            }
        } else if (m_engine->folderPaused(m_key)) {
            m_engine->setFolderPaused(m_key, false);
        }
        // Stopping took the update timer down with the torrent; nothing else brings it back
        // when only the mod's own tick changed.
        if (m_stopped) {
            m_stopped = false;
            startUpdatesSlot();
        }
        refreshActive();
        return;
    }
    if (m_engine->folderExists(m_key)) {
        LOG_INFO << "All repositories inactive or mod unchecked. Stopping " << name();
        stop();
    }
}

void Mod::addOwnTorrent()
{
    if (!m_engine->ready() || !wanted() || m_engine->folderExists(m_key) || !folderHeldBy().isEmpty())
        return;
    const bool added = m_engine->addFolder(m_key, name());
    setProcessed(!added);
}

bool Mod::stop()
{
    if (m_engine->folderExists(m_key)) {
        m_engine->setFolderPaused(m_key, true);
        if (m_updateTimer)
            m_updateTimer->stop();
        m_stopped = true;
        update();
        LOG_INFO << "Torrent paused for " << name();
        return true;
    }
    LOG_ERROR << "Folder" << name() << "does not exist.";
    return false;
}

Mod::StatusDecision Mod::decideStatus(ISync &engine, const QString &key, const QString &currentStatus, bool wanted)
{
    using SA = StatusAction;
    if (!wanted)
        return {SyncStatus::INACTIVE, SA::Set};
    if (!engine.folderExists(key)) {
        // The engine keeps why it could not add the torrent.
        const QString reason = engine.folderError(key);
        return {SyncStatus::ERRORED + (reason.isEmpty() ? QStringLiteral("Failed to load torrent") : reason), SA::Set};
    }
    if (engine.folderMovingFiles(key))
        return {SyncStatus::MOVING_FILES, SA::Set};
    // A torrent in error (a file deleted or unreadable, a full disk) transfers nothing, whatever
    // state libtorrent left it in: a finished mod must not keep showing "Ready".
    const QString error = engine.folderError(key);
    if (!error.isEmpty())
        return {SyncStatus::ERRORED + error, SA::Set};
    if (engine.folderQueued(key))
        return {SyncStatus::QUEUED, SA::Set};
    if (engine.folderCheckingPatches(key))
        return {SyncStatus::CHECKING_PATCHES, SA::Set};
    if (engine.folderChecking(key))
        return {SyncStatus::CHECKING, SA::Set};
    if (engine.folderDownloadingPatches(key))
        return {SyncStatus::DOWNLOADING_PATCHES, SA::Set};
    if (engine.folderDownloading(key)) {
        if (currentStatus == SyncStatus::DOWNLOADING)
            return {SyncStatus::DOWNLOADING, SA::Set};
        return {SyncStatus::DOWNLOADING, SA::ResetProcessed};
    }
    if (currentStatus == SyncStatus::WAITING)
        return {SyncStatus::READY, SA::Complete};
    if (currentStatus == SyncStatus::READY)
        return {SyncStatus::READY, SA::Set};
    if (engine.folderReady(key))
        return {SyncStatus::WAITING, SA::Set};
    // Complete, but libtorrent has not yet confirmed that its last blocks are in the files: the
    // mod goes on showing what it showed. "Waiting..." would have the completion run at the next
    // tick over files that may still lack them, and "Downloading..." would empty the marker.
    if (engine.folderFlushing(key))
        return {currentStatus, SA::Set};
    if (engine.folderPaused(key))
        return {SyncStatus::PAUSED, SA::Set};
    if (engine.folderExtractingPatch(key))
        return {SyncStatus::EXTRACTING_PATCH, SA::Set};
    if (engine.folderPatching(key))
        return {SyncStatus::PATCHING, SA::Set};
    if (engine.folderNoPeers(key))
        return {SyncStatus::NO_PEERS, SA::Set};
    return {SyncStatus::ERRORED, SA::Undetermined};
}

void Mod::updateStatus()
{
    if (!m_refusal.isEmpty() && wanted()) {
        setStatus(SyncStatus::ERRORED + QStringLiteral("Mod folder ") + m_refusal);
        return;
    }
    const QString heldBy = folderHeldBy();
    if (!heldBy.isEmpty() && wanted()) {
        setStatus(SyncStatus::ERRORED + heldBy);
        return;
    }
    if (!ModName::isValid(name()) && wanted()) {
        setStatus(SyncStatus::ERRORED + QStringLiteral("Mod name is no usable folder name"));
        return;
    }
    const StatusDecision decision = decideStatus(*m_engine, m_key, status(), wanted());
    switch (decision.action) {
    case StatusAction::Set:
        setStatus(decision.status);
        break;
    case StatusAction::ResetProcessed:
        setStatus(decision.status);
        setProcessed(true);
        break;
    case StatusAction::Complete:
        if (m_settings->processed(name()) != m_key) {
            processCompletion();
            setProcessed(false);
        }
        setStatus(decision.status);
        break;
    case StatusAction::Undetermined:
        LOG_ERROR << "Unable to determine mod state. name = " << name();
        setStatus(decision.status);
        break;
    }
}

void Mod::update()
{
    // The old folder stays a root only while the torrent's files are still there.
    if (!m_heldRoot.isEmpty() && !FileUtils::isInside(m_engine->folderPath(m_key), m_heldRoot))
        releaseSafeRoot();
    updateStatus();
    // The rules give a running or ready status only after the engine has said, in this very
    // evaluation, that it knows the folder: no need to ask it again.
    if (isActiveState()) {
        m_totalWanted = m_engine->folderTotalWanted(m_key);
        m_totalWantedDone = m_engine->folderTotalWantedDone(m_key);
    } else {
        m_totalWanted = -1;
        m_totalWantedDone = -1;
    }
    // A figure that comes and goes with the status is no progress; one that moved is.
    const std::int64_t done = m_totalWantedDone.load();
    if (done >= 0) {
        if (m_lastDoneSeen >= 0 && done != m_lastDoneSeen)
            noteProgress();
        m_lastDoneSeen = done;
    }
}

void Mod::noteProgress()
{
    m_lastProgressMs = monotonicMs();
}

bool Mod::holdsBackUpdates() const
{
    // A mod nobody wants has no work pending, whatever it showed before its first evaluation.
    // Until that evaluation it is not known to be unwanted: its adapters register by posted calls,
    // so a freshly built or ticked mod counts as the "Starting..." it shows.
    if (m_activeKnown.load() && !m_active.load())
        return false;
    return holdsBackUpdates(status(), monotonicMs() - m_lastProgressMs.load());
}

bool Mod::holdsBackUpdates(const QString &status, std::int64_t msWithoutProgress)
{
    // Work that ends by itself.
    static const QSet<QString> working{SyncStatus::CHECKING, SyncStatus::CHECKING_PATCHES, SyncStatus::PATCHING,
                                       SyncStatus::EXTRACTING_PATCH, SyncStatus::MOVING_FILES};
    // Work that ends only when peers give the bytes.
    static const QSet<QString> waitingForBytes{SyncStatus::DOWNLOADING, SyncStatus::DOWNLOADING_PATCHES,
                                               SyncStatus::STARTING, SyncStatus::QUEUED, SyncStatus::WAITING,
                                               SyncStatus::NO_PEERS};
    if (working.contains(status))
        return true;
    if (waitingForBytes.contains(status))
        return msWithoutProgress < stallLimitMs.load();
    return false;
}

void Mod::setStallLimit(std::int64_t milliseconds)
{
    stallLimitMs = milliseconds;
}

void Mod::retryFailedAdd()
{
    QMetaObject::invokeMethod(this, [this] {
        // Only a torrent file that could not be fetched may come with a later fetch; the engine's
        // other refusals (the key, the torrent's name, a torrent of another key, a folder another
        // mod took) would only come back with the same error. A mod the model refuses itself (a
        // folder of the program's own, one another mod holds) stays out whatever the engine said.
        if (!m_engine->ready() || !wanted() || m_engine->folderExists(m_key) || !m_refusal.isEmpty()
            || !folderHeldBy().isEmpty() || !m_engine->fetchFailed(m_key))
            return;
        LOG_INFO << "Adding " << name() << " again after: " << m_engine->folderError(m_key);
        repositoryChanged();
    }, Qt::QueuedConnection);
}

void Mod::setProcessed(bool reset)
{
    // Every write rewrites the whole settings file: a start that adds hundreds of mods whose
    // markers already hold their keys would rewrite it once per mod for nothing.
    const QString value = reset ? QString() : m_key;
    if (m_settings->processed(name()) != value)
        m_settings->setProcessed(name(), value);
}

void Mod::processCompletion()
{
    // The engine is asked on its own thread only.
    if (!runsOn(this)) {
        QMetaObject::invokeMethod(this, [this] { processCompletion(); }, Qt::QueuedConnection);
        return;
    }
    m_engine->truncateOvergrownFiles(m_key);
    deleteExtraFiles(m_filesFolder);
    if (!mirrorMode.load())
        Installer::installModExtras(name());
    LOG_INFO << name() << " synced";
}

void Mod::deleteExtraFiles(const QString &downloadFolder)
{
    if (!m_active.load()) {
        LOG_INFO << name() << " is inactive, extra file deletion skipped.";
        return;
    }
    // The folder is the torrent's own, as the engine has it: the download folder setting may
    // already name another place while the files still lie here.
    const QString folder = m_engine->folderPath(m_key);
    const QSet<QString> torrentFiles = m_engine->folderFiles(m_key);
    if (torrentFiles.isEmpty()) {
        LOG_WARNING << "Not deleting extra files because torrent contains 0 files.";
        return;
    }
    if (!ModName::isValid(name()) || folder.isEmpty() || downloadFolder.isEmpty()) {
        LOG_ERROR << "Not deleting extra files of " << name() << ": no usable mod folder";
        return;
    }
    const QFileInfo folderInfo(folder);
    if (folderInfo.isSymLink() || !folderInfo.isDir()) {
        LOG_ERROR << "Not deleting extra files of " << name() << ": " << folder << " is no folder of its own";
        return;
    }
    const QString canonical = folderInfo.canonicalFilePath();
    const QFileInfo canonicalInfo(canonical);
    if (canonical.isEmpty() || canonicalInfo.fileName() != name()
        || canonicalInfo.path() != FileUtils::comparablePath(downloadFolder)) {
        LOG_ERROR << "Not deleting extra files of " << name() << ": " << folder << " is not the folder "
                  << name() << " directly in " << downloadFolder;
        return;
    }
    // Whatever let the torrent in, the patches and the program's own files are never a mod's
    // leftovers: neither the patches folder of the current download folder nor that of the
    // folder the files lie in.
    const QString patchesName = QFileInfo(m_settings->patchesPath()).fileName();
    const QString owned = OwnFolders::conflict(canonical, OwnFolders::Use::ModFolder,
                                               {m_settings->patchesPath(), downloadFolder + QLatin1Char('/') + patchesName})
                              .text();
    if (!owned.isEmpty()) {
        LOG_ERROR << "Not deleting extra files of " << name() << ": its folder " << canonical << " " << owned;
        return;
    }
    // Deletions are admitted below the current download folder; a folder the setting has just
    // left is still the torrent's, until its files have moved.
    if (canonicalInfo.path() != FileUtils::comparablePath(m_settings->modDownloadPath()))
        holdSafeRoot(canonical);

    const QDir root(canonical);
    // Hidden and system files stay; links are neither followed nor removed.
    QDirIterator it(canonical, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
    QStringList extra;
    while (it.hasNext()) {
        const QString onDisk = it.next();
        // Exact, case-sensitive: on Linux a name that differs only in case is another file.
        if (!torrentFiles.contains(root.relativeFilePath(onDisk)))
            extra << onDisk;
    }
    for (const QString &path : std::as_const(extra))
        FileUtils::safeRemove(path);
    FileUtils::removeEmptyDirs(canonical);
}

bool Mod::removeConflicting()
{
    const QString own = path();
    if (own.isEmpty())
        return false;
    // Linux file systems are case-sensitive: only the very same folder conflicts.
    const QString ownComparable = FileUtils::comparablePath(own);
    const QString ownKey = m_key.toLower();
    // Only a torrent of the mod's own name can lie in its folder: one question for all of them
    // instead of one per torrent, since every mod asks before its add.
    for (const auto &[otherKey, otherPath] : m_engine->foldersNamed(name())) {
        if (otherKey == ownKey)
            continue;
        if (otherPath.isEmpty() || FileUtils::comparablePath(otherPath) != ownComparable)
            continue;
        LOG_INFO << "Removing conflicting (" << otherKey << ", " << otherPath << ") for (" << m_key << ", " << own
                 << ").";
        // A mod of that key, if one is left, shows why it lost its torrent.
        m_engine->removeFolderFor(otherKey, QStringLiteral("Torrent removed: its folder is taken by mod ") + name()
                                                + QStringLiteral(" of repository ") + repositoryNames());
        return true;
    }
    return false;
}

void Mod::holdSafeRoot(const QString &folder)
{
    if (folder == m_heldRoot)
        return;
    releaseSafeRoot();
    FileUtils::addSafeSubpath(folder);
    m_heldRoot = folder;
}

void Mod::releaseSafeRoot()
{
    if (m_heldRoot.isEmpty())
        return;
    FileUtils::removeSafeSubpath(m_heldRoot);
    m_heldRoot.clear();
}

void Mod::onFolderAdded(QString key)
{
    if (key != m_key)
        return;
    if (refreshRefusal() || !folderHeldBy().isEmpty()) {
        m_engine->removeFolder(key);
        updateStatus();
        return;
    }
    if (m_movePending) {
        m_movePending = false;
        moveFilesNow(m_pendingReplace);
        m_pendingReplace = true;
        LOG_INFO << "Files moved to " << m_settings->modDownloadPath();
    }
    noteProgress();
    if (fileSize() == 0) {
        const std::int64_t size = m_engine->folderTotalSize(key);
        setFileSize(size);
        emit fileSizeInitialized(size);
        LOG_INFO << name() << " size set to " << size;
    }
    // The engine resumes every torrent it adds. One whose mod was unticked while its torrent
    // file was fetched or its patches applied must not download.
    refreshActive();
    if (wanted()) {
        m_engine->setFolderPaused(key, false);
    } else {
        m_engine->setFolderPaused(key, true);
        LOG_INFO << "Torrent of " << name() << " kept paused: the mod is not wanted";
    }
    update();
    QMetaObject::invokeMethod(this, &Mod::startUpdatesSlot, Qt::QueuedConnection);
}

void Mod::moveFiles(bool replace)
{
    QMetaObject::invokeMethod(this, [this, replace] {
        const QString current = status();
        if (current == SyncStatus::PATCHING || current == SyncStatus::DOWNLOADING_PATCHES
            || current == SyncStatus::EXTRACTING_PATCH || current == SyncStatus::STARTING) {
            LOG_INFO << "Waiting for mod patching to finish before moving files ...";
            m_movePending = true;
            m_pendingReplace = replace;
            return;
        }
        moveFilesNow(replace);
        LOG_INFO << name() << " moved to " << m_settings->modDownloadPath();
    }, Qt::QueuedConnection);
}

void Mod::moveFilesNow(bool replace)
{
    const QString destination = m_settings->modDownloadPath();
    const bool wasRefused = !m_refusal.isEmpty();
    if (refreshRefusal()) {
        // Its folder in the new download folder is one of the program's: the torrent is not
        // taken there.
        if (m_engine->folderExists(m_key))
            m_engine->removeFolder(m_key);
        else
            m_engine->removeParams(m_key);
        m_filesFolder = destination;
        return;
    }
    if (wasRefused) {
        // Refused in the old folder, welcome in the new one: it is added as any new mod is.
        m_engine->removeParams(m_key);
        m_filesFolder = destination;
        QMetaObject::invokeMethod(this, &Mod::repositoryChanged, Qt::QueuedConnection);
        return;
    }
    if (m_engine->folderExists(m_key)) {
        // Extra files go while the torrent's files are still in its old folder; the copy in the
        // destination (kept with "Use Destination Files") is never compared against old paths.
        deleteExtraFiles(m_filesFolder);
        m_engine->moveFolder(m_key, destination, replace);
    } else {
        m_engine->removeParams(m_key);
    }
    m_filesFolder = destination;
}

void Mod::check()
{
    if (!runsOn(this)) {
        QMetaObject::invokeMethod(this, [this] { check(); }, Qt::QueuedConnection);
        return;
    }
    // A check ends with the torrent resumed: an unwanted mod would start downloading.
    if (!wanted()) {
        LOG_INFO << "Check of " << name() << " skipped: the mod is not active";
        return;
    }
    if (!m_engine->folderExists(m_key)) {
        // Nothing of it is in the engine to check: its torrent file could not be fetched or the
        // torrent was refused. The recheck asks for it again.
        LOG_INFO << "Check of " << name() << ": its torrent is not in the engine, adding it again";
        repositoryChanged();
        return;
    }
    if (m_engine->folderChecking(m_key))
        return;
    if (m_engine->checkFolder(m_key))
        setProcessed(true);
}

void Mod::forceCheck()
{
    if (!wanted()) {
        LOG_INFO << "Check of " << name() << " skipped: the mod is not active";
        return;
    }
    if (m_engine->folderExists(m_key))
        m_engine->forceStartFolder(m_key);
    check();
}

void Mod::startUpdates()
{
    QMetaObject::invokeMethod(this, &Mod::startUpdatesSlot, Qt::QueuedConnection);
}

void Mod::stopUpdates()
{
    if (runsOn(this))
        stopUpdatesSlot();
    else
        QMetaObject::invokeMethod(this, &Mod::stopUpdatesSlot, Qt::BlockingQueuedConnection);
}

void Mod::postStopUpdates()
{
    QMetaObject::invokeMethod(this, &Mod::stopUpdatesSlot, Qt::QueuedConnection);
}

void Mod::startUpdatesSlot()
{
    if (!m_updateTimer)
        return;
    if (m_engine->ready())
        m_updateTimer->start();
    else
        connect(m_engine, &LibTorrentApi::initCompleted, m_updateTimer, qOverload<>(&QTimer::start));
}

void Mod::stopUpdatesSlot()
{
    if (m_updateTimer)
        m_updateTimer->stop();
}

QString Mod::progressText()
{
    if (!m_active.load() || status() == SyncStatus::STARTING)
        return QStringLiteral("???");
    return formatProgress(totalWanted(), totalWantedDone());
}

QString Mod::formatProgress(std::int64_t totalWanted, std::int64_t totalWantedDone)
{
    if (totalWanted < 0 || totalWantedDone < 0)
        return QStringLiteral("???");
    std::int64_t done = totalWantedDone;
    // While a download is incomplete the done figure stays below the total.
    if (done < totalWanted)
        done = done <= mebibyte ? 0 : done - mebibyte;
    return QStringLiteral("%1 / %2").arg(wholeMebibytes(done)).arg(wholeMebibytes(totalWanted));
}

QString Mod::folderHeldBy() const
{
    QMutexLocker lock(&m_heldByMutex);
    return m_heldBy;
}

bool Mod::setFolderHeldBy(const QString &holder)
{
    {
        QMutexLocker lock(&m_heldByMutex);
        if (m_heldBy == holder)
            return false;
        m_heldBy = holder;
    }
    QMetaObject::invokeMethod(this, &Mod::repositoryChanged, Qt::QueuedConnection);
    return true;
}

QString Mod::path() const
{
    if (!ModName::isValid(name()))
        return {};
    const QString folder = m_settings->modDownloadPath();
    if (folder.isEmpty())
        return {};
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) + QLatin1Char('/') + name();
}
