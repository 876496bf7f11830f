// The questions the mods ask about their folders once a second. Each mod asks about fifteen of
// them, and every status libtorrent gives on request is a round trip to its network thread:
// they are answered from a status per torrent that each alert tick brings up to date with the
// state updates libtorrent posts for the torrents that changed. A torrent the engine has just
// changed itself (paused, resumed, rechecked, moved, added) is asked anew once.

#include "sync/LibTorrentApi.h"

#include <exception>
#include <utility>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QFileInfo>

#include "foundation/LogStatement.h"
#include "sync/DeltaManager.h"
#include "sync/StorageMoveManager.h"

namespace {

// Checking the saved resume data counts as checking as well, not just hashing the files.
bool isChecking(lt::torrent_status::state_t state)
{
    return state == lt::torrent_status::checking_files || state == lt::torrent_status::checking_resume_data;
}

// Fetching the metadata counts as downloading. Finished and seeding torrents do not, which is why
// folderNoPeers stays false for them even with no peer connected.
bool isDownloading(lt::torrent_status::state_t state)
{
    return state == lt::torrent_status::downloading_metadata || state == lt::torrent_status::downloading;
}

// A flush not reported within this is asked for again.
constexpr int flushAgainMs = 5000;

// Patch torrents are asked about rarely (while their mod waits for them) and not cached.
thread_local lt::torrent_status uncachedStatus;

} // namespace

// Dropping the cached status makes the next query ask libtorrent. Marking the key as touched
// guards against an update that was posted before the engine's change and arrives after it:
// applyStateUpdates will not store it.
void LibTorrentApi::invalidateStatus(const QString &key) const
{
    const QString lowerKey = key.toLower();
    m_statusCache.remove(lowerKey);
    m_touchedKeys.insert(lowerKey);
}

// Files the posted updates under their keys. Torrents without a key, such as patch torrents, are
// skipped. The statuses are moved into the cache, so the caller must not use the vector's contents
// afterwards.
void LibTorrentApi::applyStateUpdates(std::vector<lt::torrent_status> &statuses)
{
    for (lt::torrent_status &status : statuses) {
        const auto found = m_keysByHandle.find(status.handle);
        if (found == m_keysByHandle.end())
            continue;
        const QString &key = found->second;
        // An update for a touched key may describe the torrent as it was before the change. It is
        // discarded along with the cached status, and the next query gets a current one.
        if (m_touchedKeys.contains(key) || m_touchedBefore.contains(key))
            m_statusCache.remove(key);
        else
            m_statusCache.insert(key, std::move(status));
    }
}

// Gives the cached status, or a fresh one if none is cached, or null if the handle is invalid or
// libtorrent throws. The pointer leads into the cache or to the shared uncached slot, so it should
// be read at once and not kept across another query or cache change.
const lt::torrent_status *LibTorrentApi::status(const QString &key, const lt::torrent_handle &handle,
                                                bool logUnknown) const
{
    if (!handle.is_valid()) {
        if (logUnknown)
            LOG_ERROR << "Key " << key << " not found";
        return nullptr;
    }
    const QString lowerKey = key.toLower();
    const auto own = m_handles.constFind(lowerKey);
    // Just the handle registered for the key may use the cache. While a mod is patched, the handle
    // can be that of a patch torrent; stored under the mod's key, its progress would later pass
    // for the mod's own.
    const bool cacheable = own != m_handles.cend() && own.value() == handle;
    if (cacheable) {
        const auto cached = m_statusCache.constFind(lowerKey);
        if (cached != m_statusCache.cend())
            return &cached.value();
    }
    try {
        // No flags: state, progress, byte counts, peers, queue position and errors come with
        // every status; bitfields, name and path are left out.
        lt::torrent_status fresh = handle.status({});
        if (!cacheable) {
            // There is one slot per thread, so the next uncached query on this thread overwrites
            // what the returned pointer shows.
            uncachedStatus = std::move(fresh);
            return &uncachedStatus;
        }
        // The key stays marked as touched, so an older update that still comes in removes this
        // entry instead of replacing it with outdated values.
        return &m_statusCache.insert(lowerKey, std::move(fresh)).value();
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
        return nullptr;
    }
}

// logUnknown chooses between the two lookups and is not passed on, so status() adds no line of its
// own about an unknown key.
const lt::torrent_status *LibTorrentApi::statusOf(const QString &key, bool logUnknown) const
{
    return status(key, logUnknown ? getHandle(key) : findHandle(key), false);
}

// Returns a copy that the caller may keep, with the name and save path that the cached statuses
// leave out. It goes past the cache, so each call with a valid handle is a round trip to
// libtorrent.
std::optional<lt::torrent_status> LibTorrentApi::folderStatus(const QString &key) const
{
    const lt::torrent_handle handle = findHandle(key);
    if (!handle.is_valid())
        return std::nullopt;
    try {
        return handle.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The keys are in lower case, as announceAdded stores them. Folders that are postponed or whose
// torrent file is still being fetched are not among them.
QList<QString> LibTorrentApi::folderKeys()
{
    return m_handles.keys();
}

bool LibTorrentApi::folderNoPeers(const QString &key)
{
    const lt::torrent_status *st = statusOf(key, true);
    // Without a status there is no torrent that could have peers, so the answer is true.
    if (!st)
        return true;
    return st->num_peers == 0 && isDownloading(st->state);
}

bool LibTorrentApi::folderMovingFiles(const QString &key)
{
    return m_storageMoves && m_storageMoves->contains(key);
}

bool LibTorrentApi::folderReady(const QString &key)
{
    if (isPatching(key))
        return false;
    const lt::torrent_status *st = statusOf(key, true);
    if (!st)
        return false;
    if (st->progress != 1.0f) {
        // Pieces are missing (again): the next finish is flushed anew.
        if (!m_flushes.empty())
            m_flushes.erase(st->handle);
        return false;
    }
    return writesOnDisk(*st);
}

bool LibTorrentApi::folderFlushing(const QString &key)
{
    if (isPatching(key))
        return false;
    const lt::torrent_status *st = statusOf(key, false);
    if (!st || st->progress != 1.0f)
        return false;
    // Asks nothing of libtorrent: folderReady has asked for the flush already.
    const auto flush = m_flushes.find(st->handle);
    return flush == m_flushes.end() || !flush->second.done;
}

bool LibTorrentApi::patchWritesOnDisk(const lt::torrent_status &status)
{
    if (!status.is_finished) {
        // As for a mod: a patch torrent that lacks pieces again is flushed anew once it finishes.
        if (!m_flushes.empty())
            m_flushes.erase(status.handle);
        return false;
    }
    return writesOnDisk(status);
}

void LibTorrentApi::flushWrites(const lt::torrent_finished_alert &alert)
{
    const QString key = keyForHandle(alert.handle);
    const bool ownTorrent = !key.isEmpty() && m_handles.value(key) == alert.handle;
    const bool patchTorrent = !ownTorrent && m_deltaManager
        && !m_deltaManager->urlForHandle(alert.handle).isEmpty();
    if (!ownTorrent && !patchTorrent)
        return;
    // libtorrent flushes a finished torrent itself, after this alert: that flush counts too.
    askFlush(alert.handle, alert.timestamp());
}

void LibTorrentApi::askFlush(const lt::torrent_handle &handle, lt::time_point since)
{
    Flush &flush = m_flushes[handle];
    flush.since = since;
    flush.askedAt = lt::clock_type::now();
    flush.done = false;
    flush.askAgain.setRemainingTime(flushAgainMs);
    try {
        handle.flush_cache();
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
}

void LibTorrentApi::handleCacheFlushed(const lt::torrent_handle &handle, lt::time_point flushedAt)
{
    if (m_heldFlushes) {
        m_heldFlushes->emplace_back(handle, flushedAt);
        return;
    }
    const auto flush = m_flushes.find(handle);
    if (flush == m_flushes.end())
        return;
    // libtorrent guarantees what it had cached when the flush was asked for: a flush that ended
    // before the torrent finished says nothing about its last blocks.
    if (flushedAt >= flush->second.since)
        flush->second.done = true;
}

void LibTorrentApi::holdFlushConfirmations(bool hold)
{
    if (hold) {
        if (!m_heldFlushes)
            m_heldFlushes.emplace();
        return;
    }
    if (!m_heldFlushes)
        return;
    const auto held = std::exchange(m_heldFlushes, std::nullopt);
    for (const auto &[handle, flushedAt] : *held)
        handleCacheFlushed(handle, flushedAt);
}

void LibTorrentApi::flushAlertsLost(lt::time_point droppedBy)
{
    // A flush asked for before the alerts were dropped has had its time; its alert may be one
    // of them. Without this a mod would wait for an alert that never comes.
    for (auto &[handle, flush] : m_flushes) {
        if (!flush.done && flush.askedAt < droppedBy)
            flush.done = true;
    }
}

bool LibTorrentApi::writesOnDisk(const lt::torrent_status &status)
{
    // Nothing received since the torrent was added or resumed (complete from its saved state, or
    // found complete by its check): no write of its own can be pending, and a pause puts what it
    // had received into its files. A start with hundreds of mods waits for no flush.
    if (status.total_payload_download == 0)
        return true;
    const auto flush = m_flushes.find(status.handle);
    if (flush != m_flushes.end()) {
        if (flush->second.done)
            return true;
        if (!flush->second.askAgain.hasExpired())
            return false;
    }
    // Complete without a finish seen yet (its alert still queued): the flush asked for now
    // covers whatever libtorrent still has to write.
    askFlush(status.handle, lt::clock_type::now());
    return false;
}

bool LibTorrentApi::folderQueued(const QString &key)
{
    if (isPatching(key))
        return m_deltaManager->isWaitingToPatch(key);
    const auto own = m_handles.constFind(key.toLower());
    if (own == m_handles.cend())
        return false;
    const lt::torrent_status *st = status(key, own.value(), false);
    if (!st || st->is_finished || !(st->flags & lt::torrent_flags::auto_managed) || diskError(*st))
        return false;
    const int position = static_cast<int>(st->queue_position);
    if (isChecking(st->state))
        return position >= 1;
    if (st->state == lt::torrent_status::downloading)
        return position >= 3;
    return false;
}

bool LibTorrentApi::folderChecking(const QString &key)
{
    if (m_checking.contains(key))
        return true;
    const lt::torrent_status *st = statusOf(key, false);
    // A check that could not set up the files (a read-only folder) stops in its state.
    return st && isChecking(st->state) && !diskError(*st);
}

bool LibTorrentApi::folderDownloading(const QString &key)
{
    if (m_fetching.contains(key))
        return true;
    if (isPatching(key))
        return false;
    const lt::torrent_status *st = statusOf(key, true);
    // A torrent that cannot write downloads nothing, whatever its state: its error shows.
    return st && isDownloading(st->state) && !diskError(*st);
}

bool LibTorrentApi::folderPatching(const QString &key)
{
    return m_deltaManager && m_deltaManager->isApplyingPatch(key);
}

bool LibTorrentApi::folderDownloadingPatches(const QString &key)
{
    return m_deltaManager && m_deltaManager->isDownloadingPatches(key);
}

bool LibTorrentApi::folderExtractingPatch(const QString &key)
{
    return m_deltaManager && m_deltaManager->isExtractingPatch(key);
}

bool LibTorrentApi::folderCheckingPatches(const QString &key)
{
    // While the key is patched, the lookup in folderChecking can lead to the patch torrent, so its
    // checking state is what is reported here.
    return isPatching(key) && folderChecking(key);
}

// Upper case lets paths be compared regardless of case. With the folder "/mods/@ace", the file
// "addons/a.pbo" becomes "/MODS/@ACE/ADDONS/A.PBO".
QSet<QString> LibTorrentApi::folderFilesUpper(const QString &key)
{
    QSet<QString> files;
    const QSet<QString> relative = folderFiles(key);
    if (relative.isEmpty())
        return files;
    const QString folder = QFileInfo(folderPath(key)).absoluteFilePath();
    files.reserve(relative.size());
    for (const QString &file : relative)
        files.insert((folder + QLatin1Char('/') + file).toUpper());
    return files;
}

// Paths relative to the mod folder, with forward slashes. The handle comes straight from
// m_handles, so a patch torrent's files are not listed for the mod. An empty set can mean an
// unknown key or an error, not just a torrent without files.
QSet<QString> LibTorrentApi::folderFiles(const QString &key)
{
    QSet<QString> files;
    const lt::torrent_handle handle = m_handles.value(key.toLower());
    if (!handle.is_valid())
        return files;
    const std::shared_ptr<const lt::torrent_info> info = torrentFileWithRetry(handle);
    if (!info) {
        LOG_ERROR << "torrent_file is null";
        return files;
    }
    const lt::file_storage &storage = info->files();
    // Every path of a mod's torrent starts with the torrent's name, the folder folderPath names.
    const QString prefix = QString::fromStdString(info->name()) + QLatin1Char('/');
    files.reserve(storage.num_files());
    for (const lt::file_index_t index : storage.file_range()) {
        // Pad files align the pieces and hold no content of the mod.
        if (storage.pad_file_at(index))
            continue;
        const QString path = QDir::fromNativeSeparators(QString::fromStdString(storage.file_path(index)));
        // For a torrent named "@ace" the prefix is "@ace/", and "@ace/addons/a.pbo" is stored as
        // "addons/a.pbo". A single-file torrent has no folder part and ends up here. The whole set
        // is given up, since a partial list would pass for a complete one.
        if (!path.startsWith(prefix) || path.size() == prefix.size()) {
            LOG_ERROR << "Torrent of " << key << " lists " << path << " outside its folder";
            return {};
        }
        files.insert(path.mid(prefix.size()));
    }
    return files;
}

// True from the moment an add is pending, not just once the torrent is in the session.
// addFolderGenericAsync relies on this to avoid a second download for the same key.
bool LibTorrentApi::folderExists(const QString &key)
{
    for (const auto &entry : std::as_const(m_postponed)) {
        if (entry.first == key)
            return true;
    }
    return m_fetching.contains(key) || isPatching(key) || findHandle(key).is_valid();
}

bool LibTorrentApi::folderPaused(const QString &key)
{
    const lt::torrent_status *st = statusOf(key, false);
    // libtorrent also sets this flag on torrents that its queue holds back, so true does not have
    // to mean that the user paused the folder. A key without a status counts as not paused.
    return st && (st->flags & lt::torrent_flags::paused);
}

QString LibTorrentApi::folderError(const QString &key)
{
    // A refused add leaves no torrent: the reason is all the mod can show.
    const auto refused = m_refusals.constFind(key.toLower());
    if (refused != m_refusals.cend())
        return refused->reason;
    // A failed move leaves the files where they were; the user has to know.
    if (m_storageMoves) {
        const QString moveError = m_storageMoves->lastError(key);
        if (!moveError.isEmpty())
            return moveError;
    }
    // Asked every second for each mod, also while its torrent file is on its way: a key without
    // a torrent has no error of its own, and asking writes nothing to the log.
    const lt::torrent_status *st = statusOf(key, false);
    if (!st)
        return {};
    // While the mod waits for its patches, a patch torrent that cannot write stops it.
    if (isPatching(key) && !m_handles.contains(key.toLower())) {
        const QString patchError = patchDiskError(key);
        if (!patchError.isEmpty())
            return patchError;
    }
    // The file system's reason: libtorrent's own error of a full disk is "Bad address", and
    // upload mode has none at all.
    if (const DiskError *disk = diskError(*st))
        return disk->reason;
    if (!st->errc)
        return {};
    return QString::fromStdString(st->errc.message());
}

QString LibTorrentApi::folderPath(const QString &key)
{
    const lt::torrent_handle handle = m_handles.value(key.toLower());
    // While a mod is patched without a torrent of its own, the result is the bare mod name and not
    // a path.
    if (!handle.is_valid() && isPatching(key))
        return m_deltaManager->modNameForKey(key);
    const lt::torrent_handle resolved = handle.is_valid() ? handle : getHandle(key);
    if (!resolved.is_valid())
        return {};
    try {
        // The cached statuses lack the name and the save path, so they are requested here on each
        // call.
        const lt::torrent_status st = resolved.status(lt::torrent_handle::query_name
                                                      | lt::torrent_handle::query_save_path);
        QString path = QDir::fromNativeSeparators(QString::fromStdString(st.save_path));
        // "/mods" and "/mods/" both lead to "/mods/@ace".
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        return path + QString::fromStdString(st.name);
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
        return {};
    }
}

QList<QPair<QString, QString>> LibTorrentApi::foldersNamed(const QString &name)
{
    QList<QPair<QString, QString>> result;
    if (!m_session)
        return result;
    std::vector<lt::torrent_status> statuses;
    try {
        const std::string wanted = name.toStdString();
        // One request covers the whole session. The filter reads st.name, so query_name has to be
        // among the flags. It compares exactly, including case.
        statuses = m_session->get_torrent_status(
            [&wanted](const lt::torrent_status &st) { return st.name == wanted; },
            lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
        return result;
    }
    for (const lt::torrent_status &st : statuses) {
        // Finds the key that belongs to the handle. A torrent with the right name but no key in
        // m_handles is left out of the result.
        for (auto it = m_handles.cbegin(); it != m_handles.cend(); ++it) {
            if (it.value() != st.handle)
                continue;
            QString path = QDir::fromNativeSeparators(QString::fromStdString(st.save_path));
            if (!path.endsWith(QLatin1Char('/')))
                path += QLatin1Char('/');
            result.append({it.key(), path + QString::fromStdString(st.name)});
            break;
        }
    }
    return result;
}

// The size of the whole torrent from its metadata, whatever part of it is wanted. 0 stands for an
// unknown key or missing metadata.
std::int64_t LibTorrentApi::folderTotalSize(const QString &key)
{
    const lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid())
        return 0;
    const std::shared_ptr<const lt::torrent_info> info = torrentFileWithRetry(handle);
    return info ? info->total_size() : 0;
}

// -1 means that the size is not known yet, because the torrent file or its metadata is still on
// the way. During a move the total is that of the move, on the same scale as the moved bytes from
// folderTotalWantedDone.
std::int64_t LibTorrentApi::folderTotalWanted(const QString &key)
{
    if (m_fetching.contains(key))
        return -1;
    if (isPatching(key))
        return m_deltaManager->totalWantedDone(key);
    if (m_storageMoves && m_storageMoves->contains(key))
        return m_storageMoves->totalBytes(key);
    const lt::torrent_status *st = statusOf(key, true);
    if (!st || st->state == lt::torrent_status::downloading_metadata)
        return -1;
    return st->total_wanted;
}

std::int64_t LibTorrentApi::folderTotalWantedDone(const QString &key)
{
    if (m_fetching.contains(key))
        return -1;
    // A check starts from 0, so the byte count from before it is not shown as progress.
    if (m_checking.contains(key))
        return 0;
    if (m_storageMoves && m_storageMoves->contains(key))
        return m_storageMoves->movedBytes(key);
    if (isPatching(key))
        return m_deltaManager->totalWantedDone(key);
    const lt::torrent_status *st = statusOf(key, true);
    // As in folderTotalWanted, -1 stands for unknown, so a caller must sort it out before working
    // out a percentage.
    if (!st || st->state == lt::torrent_status::downloading_metadata)
        return -1;
    return st->total_wanted_done;
}
