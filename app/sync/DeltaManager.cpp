/*
 * Carries each mod through a queue: its patch torrents are fetched, a one-second timer finds the
 * first queued mod whose archives are complete, and that mod goes to a patcher on its own thread.
 * The result returns as a queued call and leaves as patched(), after the key has left the tables.
 * A failed fetch ends the same way, with false; a cancelled mod ends without a signal. The tables
 * are touched only on the manager's own thread, so they need no lock; the patcher's state is read
 * through its thread-safe getters.
 */
#include "sync/DeltaManager.h"

#include <utility>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFileInfo>

#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"
#include "foundation/SettingsModel.h"
#include "sync/DeltaPatchName.h"
#include "sync/DeltaPatcher.h"
#include "sync/DeltaStaging.h"

namespace {

// How long the destructor lets a running patch finish before it stops it.
constexpr int patcherStopWaitMs = 10000;

// Gives two spellings of one folder the same string: "/p/x/../patches/" and "/p/patches" both
// become "/p/patches". Symbolic links are not resolved.
QString cleanAbsolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

DeltaManager::DeltaManager(const QList<QString> &deltaUrls, lt::session *s, QObject *parent)
    : QObject(parent), session(s)
{
    // Created without a parent, since Qt refuses to move an object that has one to another thread;
    // the destructor therefore deletes it by hand.
    patcher = new DeltaPatcher(SettingsModel::instance()->patchesPath());
    patcher->moveToThread(&patcherThread);
    // The patcher lives on the Patcher Thread: its result arrives here as a queued call.
    connect(patcher, &DeltaPatcher::patched, this, &DeltaManager::handlePatched);
    connect(&downloader, &DeltaDownloader::patchDlFailed, this, &DeltaManager::handleDownloadFailed);
    patcherThread.setObjectName(QStringLiteral("Patcher Thread"));
    patcherThread.start(QThread::InheritPriority);

    // Only the interval is set here. patch() starts the timer and dropKey() stops it once the
    // queue is empty, so an idle manager does no polling.
    updateTimer.setInterval(1000);
    connect(&updateTimer, &QTimer::timeout, this, &DeltaManager::update);

    // The session member is already set by the initializer list, so archives of patch torrents
    // that are in the session at startup are spared.
    removeStalePatches(deltaUrls, patchFilesInSession());
    DeltaStaging::removeLeftovers(SettingsModel::instance()->modDownloadPath());
    downloader.setSession(s);
    downloader.setDeltaUrls(deltaUrls);
}

DeltaManager::~DeltaManager()
{
    updateTimer.stop();
    // quit() takes effect only when the patcher's current slot returns, hence the bounded wait
    // that follows.
    patcherThread.quit();
    if (!patcherThread.wait(patcherStopWaitMs)) {
        // A patch still runs. It works on a staging copy, so stopping it leaves the mod folder as
        // it was; the patcher must not go before its thread has ended, and the engine re-adds the
        // queued mods only after this returns.
        LOG_WARNING << "Patcher Thread still busy after " << patcherStopWaitMs
                    << " ms, stopping the running patch";
        // Called directly, not queued: the patcher's event loop is blocked by the running patch
        // and would not deliver a queued call.
        patcher->requestAbort();
        patcherThread.wait();
    }
    delete patcher;
}

bool DeltaManager::patchAvailable(const QString &modName)
{
    return downloader.patchAvailable(modName);
}

// A false return does not take the key off the queue. The downloader's patchDlFailed follows from
// the event loop, and handleDownloadFailed() then reports the mod through patched() with false.
bool DeltaManager::patch(const QString &modName, const QString &key)
{
    LOG_INFO << "Patching " << modName << " ...";
    if (queuedMods.contains(key)) {
        // Already on its way; a second request must not restart or duplicate it.
        LOG_INFO << key << " is already queued for patching";
        return true;
    }
    queuedMods.insert(key, modName);
    queueOrder.append(key);
    downloadingKeys.insert(key);
    updateTimer.start();
    return downloader.downloadPatches(modName, key);
}

bool DeltaManager::cancel(const QString &key)
{
    if (!queuedMods.contains(key))
        return false;
    LOG_INFO << "Delta patching of " << key << " cancelled";
    // The patcher already has this mod, so its key must stay in the tables until handlePatched()
    // takes it out; only the flag is set here.
    if (key == patchingKey) {
        patchingCancelled = true;
        return true;
    }
    dropKey(key);
    return true;
}

void DeltaManager::setDeltaUrls(const QList<QString> &deltaUrls)
{
    removeStalePatches(deltaUrls, patchFilesInSession());
    downloader.setDeltaUrls(deltaUrls);
}

// With an empty URL list, only the files in inUse survive. Names are compared case-sensitively,
// and sub-folders are not touched.
void DeltaManager::removeStalePatches(const QList<QString> &deltaUrls, const QSet<QString> &inUse)
{
    const QString folder = SettingsModel::instance()->patchesPath();
    // A URL names its archive in the last segment of its path, percent-encoded; compared decoded,
    // whole, so an archive whose name has a blank in it is kept.
    QSet<QString> named;
    for (const QString &url : deltaUrls)
        named.insert(DeltaPatchName::archiveNameOfUrl(url));
    for (const QString &name : QDir(folder).entryList(QDir::Files, QDir::Name | QDir::IgnoreCase)) {
        if (named.contains(name) || inUse.contains(name))
            continue;
        FileUtils::safeRemoveResolved(folder + QLatin1Char('/') + name);
    }
}

QSet<QString> DeltaManager::patchFilesInSession() const
{
    QSet<QString> names;
    if (!session)
        return names;
    const QString folder = cleanAbsolute(SettingsModel::instance()->patchesPath());
    for (const lt::torrent_handle &handle : session->get_torrents()) {
        const lt::torrent_status status = handle.status(lt::torrent_handle::query_save_path);
        const auto info = handle.torrent_file();
        // A torrent without metadata has no file list yet, and one saved elsewhere says nothing
        // about the patches folder.
        if (!info || cleanAbsolute(QString::fromStdString(status.save_path)) != folder)
            continue;
        for (const lt::file_index_t index : info->files().file_range()) {
            const QString path = QString::fromStdString(info->files().file_path(index));
            // Only the first path segment can match an entry of the patches folder: "a/b.7z"
            // yields "a", a single-file torrent its archive name.
            names.insert(path.section(QLatin1Char('/'), 0, 0));
        }
    }
    return names;
}

void DeltaManager::update()
{
    // Both checks are needed: patchingKey covers the time before the patcher's slot starts and
    // after it ends, when isBusy() is still or again false.
    if (!patchingKey.isEmpty() || patcher->isBusy())
        return;
    const QString key = nextDownloadedKey();
    if (key.isEmpty())
        return;
    const QString modPath = SettingsModel::instance()->modDownloadPath() + QLatin1Char('/') + queuedMods.value(key);
    patchingKey = key;
    // From here on a late download failure for this key is ignored; the key stays in queuedMods
    // until the result arrives.
    downloadingKeys.remove(key);
    // One mod at a time; the key is remembered here, so two keys with one folder name are never
    // mixed up when the result comes back.
    QMetaObject::invokeMethod(patcher, "patchDirSync", Qt::QueuedConnection, Q_ARG(QString, modPath));
}

QString DeltaManager::nextDownloadedKey() const
{
    // First come, first served.
    for (const QString &key : queueOrder) {
        // A mod still downloading does not hold up the ones behind it: with A and B queued and
        // only B complete, B is returned.
        if (downloadingKeys.contains(key) && downloader.patchesDownloaded(key))
            return key;
    }
    return {};
}

void DeltaManager::handlePatched(QString modPath, bool success)
{
    const QString key = patchingKey;
    // Reset before any return, so that a cancellation cannot swallow the result of the next mod.
    const bool cancelled = std::exchange(patchingCancelled, false);
    patchingKey.clear();
    LOG_INFO << QFileInfo(modPath).fileName() << " patched";
    if (key.isEmpty() || !queuedMods.contains(key)) {
        LOG_WARNING << "A patch result for " << modPath << " that no queued mod waits for";
        return;
    }
    if (cancelled) {
        dropKey(key);
        return;
    }
    finish(key, success);
}

void DeltaManager::handleDownloadFailed(const QString &key)
{
    // Only a mod still waiting for its patches is handed back; one already with the patcher
    // keeps the archives it has.
    if (!downloadingKeys.contains(key))
        return;
    LOG_WARNING << "Delta patches for " << key << " could not be downloaded; adding its torrent";
    finish(key, false);
}

void DeltaManager::finish(QString key, bool success)
{
    // Dropped before the signal, so a directly connected slot already sees the key as gone and may
    // queue it again.
    const QString modName = dropKey(key);
    emit patched(key, modName, success);
}

QString DeltaManager::dropKey(const QString &key)
{
    // take() yields an empty name for a key that is not queued.
    const QString modName = queuedMods.take(key);
    downloadingKeys.remove(key);
    queueOrder.removeAll(key);
    downloader.forgetKey(key);
    if (queuedMods.isEmpty())
        updateTimer.stop();
    return modName;
}

bool DeltaManager::isPatching(const QString &key) const
{
    return queuedMods.contains(key) || downloadingKeys.contains(key);
}

bool DeltaManager::isDownloadingPatches(const QString &key) const
{
    return downloadingKeys.contains(key);
}

// Covers two waits: archives complete but the mod not handed over yet, and handed over while the
// patcher is not working on it.
bool DeltaManager::isWaitingToPatch(const QString &key) const
{
    if (!queuedMods.contains(key))
        return false;
    if (key == patchingKey)
        return !patcher->isPatching(queuedMods.value(key));
    return downloader.patchesDownloaded(key);
}

bool DeltaManager::isExtractingPatch(const QString &key) const
{
    // The extracting flag belongs to whatever the patcher is running, so the key is matched first.
    return isApplyingPatch(key) && patcher->isExtracting();
}

bool DeltaManager::isApplyingPatch(const QString &key) const
{
    const QString modName = queuedMods.value(key);
    // The key is compared as well as the name, because two keys may share one folder name and only
    // one of them is being patched.
    return !modName.isEmpty() && key == patchingKey && patcher->isPatching(modName);
}

std::int64_t DeltaManager::totalWantedDone(const QString &key) const
{
    const auto modName = queuedMods.constFind(key);
    if (modName == queuedMods.cend()) {
        LOG_ERROR << "Key " << key << " not found!";
        return -1;
    }
    // The count restarts between phases: it grows while torrents download, is 0 once they are
    // complete, then grows again with the patch files applied.
    if (key == patchingKey)
        return patcher->patchedBytes(*modName);
    if (downloader.patchesDownloaded(key))
        return 0;
    return downloader.totalWantedDone(key);
}

QString DeltaManager::modNameForKey(const QString &key) const
{
    return queuedMods.value(key);
}

QHash<QString, QString> DeltaManager::pendingPatches() const
{
    return queuedMods;
}

lt::torrent_handle DeltaManager::handleForKey(const QString &key) const
{
    return downloader.handleForKey(key);
}

QList<lt::torrent_handle> DeltaManager::handlesForKey(const QString &key) const
{
    return downloader.handlesForKey(key);
}

QString DeltaManager::urlForHandle(const lt::torrent_handle &handle) const
{
    return downloader.urlForHandle(handle);
}

QList<lt::torrent_handle> DeltaManager::patchHandles() const
{
    return downloader.patchHandles();
}

void DeltaManager::setFetchTimeout(int milliseconds)
{
    downloader.setFetchTimeout(milliseconds);
}

// Influences when a mod is handed over, since nextDownloadedKey() relies on patchesDownloaded().
void DeltaManager::setWritesOnDisk(std::function<bool(const lt::torrent_status &)> writesOnDisk)
{
    downloader.setWritesOnDisk(std::move(writesOnDisk));
}

// Queues no mod, so no patched() results from it.
void DeltaManager::mirrorDeltaPatches()
{
    downloader.mirrorDeltaPatches();
}
