// Torrents whose files failed them: a full disk, a read-only download folder, a file that became a
// folder or cannot be read.
//
// libtorrent 2.0.8 reports every failed file operation with a file_error_alert, reads and opens
// as well as writes. A write that fails for lack of space or permission puts the torrent into
// upload mode; any other failure (a mapped page the file system could not back shows as "Bad
// address") puts it into an error and pauses it. Neither ends by itself: the torrent would stay
// there for good, and upload mode even goes into its resume data.
//
// Only a failure for lack of space, quota or a read-only file system is cured by room on the disk.
// Such torrents wait per folder (the torrents of one save path share its file system, its tries
// and their interval) until the folder has room for a piece and takes a write. Any other failure
// keeps its reason until the torrent is checked again, the program starts anew or the failing file
// changes (the folder that replaced it is gone, the file is back). Both are looked at on the alert
// tick at an interval that grows while nothing changes.

#include "sync/LibTorrentApi.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"
#include "foundation/SettingsModel.h"
#include "platform/WriteProbe.h"
#include "sync/AlertHandler.h"
#include "sync/DeltaManager.h"

namespace {

// The interval between two tries doubles up to this while they change nothing.
constexpr qint64 longestRetryMs = 160000;
// Room beyond the piece a torrent writes next: libtorrent has blocks of several pieces in flight
// at once (one piece per peer or so), and the file system takes blocks of its own for them.
constexpr qint64 roomMarginBytes = 4 * 1024 * 1024;
// What a try writes: more than one block of a piece, so that a disk with a few pages left does
// not pass for one with room.
constexpr qsizetype probeBytes = 64 * 1024;

// How much a reason says. "Bad address" (libtorrent's SIGBUS on a mapped page) says least; the
// file system's own lack of space or of write access says most, and names what cures it.
constexpr int unplacedRank = 1;
constexpr int otherRank = 2;
constexpr int roomRank = 3;

QString escaped(const std::string &text)
{
    return QString::fromStdString(AlertHandler::escapeControls(text));
}

QString errnoText(int code)
{
    return QString::fromStdString(std::generic_category().message(code));
}

bool isErrno(const lt::error_code &error, int code)
{
    return (error.category() == boost::system::system_category()
            || error.category() == boost::system::generic_category())
        && error.value() == code;
}

// What the failed operation did to the file, for the log.
QString operationText(lt::operation_t op)
{
    switch (op) {
    case lt::operation_t::file_read:
    case lt::operation_t::partfile_read:
        return QStringLiteral("Reading");
    case lt::operation_t::file_write:
    case lt::operation_t::partfile_write:
    case lt::operation_t::partfile_move:
    case lt::operation_t::file_fallocate:
    case lt::operation_t::file_truncate:
    case lt::operation_t::file_copy:
    case lt::operation_t::file_hard_link:
    case lt::operation_t::file_rename:
    case lt::operation_t::file_remove:
    case lt::operation_t::mkdir:
    case lt::operation_t::symlink:
        return QStringLiteral("Writing");
    default:
        // Opening, mapping, looking at the file's size.
        return QStringLiteral("Opening");
    }
}

// How the file looked: when this changes, the failure may be gone.
QString fileMark(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("absent");
    return QStringLiteral("%1 %2 %3 %4")
        .arg(info.isDir() ? QLatin1Char('d') : QLatin1Char('f'))
        .arg(info.size())
        .arg(info.lastModified().toMSecsSinceEpoch())
        .arg(info.metadataChangeTime().toMSecsSinceEpoch());
}

// Whether a new file in the folder takes a few blocks and goes again.
bool takesWrites(const QString &folder)
{
    return WriteProbe::failure(folder, probeBytes, false).isEmpty();
}

bool cannotWrite(const lt::torrent_status &status)
{
    return status.errc || (status.flags & lt::torrent_flags::upload_mode);
}

// The room the torrent needs before it writes again: its next piece (or what is left, when less
// is) and the margin.
qint64 roomNeeded(const lt::torrent_handle &handle, const lt::torrent_status &status)
{
    qint64 piece = 0;
    if (const std::shared_ptr<const lt::torrent_info> info = LibTorrentApi::torrentFileWithRetry(handle))
        piece = info->piece_length();
    const qint64 left = std::max<qint64>(0, status.total_wanted - status.total_wanted_done);
    return std::min(piece, left) + roomMarginBytes;
}

QString savePathOf(const lt::torrent_status &status)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(QString::fromStdString(status.save_path)));
}

} // namespace

void LibTorrentApi::recordDiskError(const lt::file_error_alert &alert)
{
    const lt::torrent_handle &handle = alert.handle;
    const QString key = keyForHandle(handle);
    const bool ownTorrent = !key.isEmpty() && m_handles.value(key) == handle;
    const bool patchTorrent = !ownTorrent && m_deltaManager && !m_deltaManager->urlForHandle(handle).isEmpty();
    if (!ownTorrent && !patchTorrent)
        return;
    if (ownTorrent)
        invalidateStatus(key);

    const auto found = m_diskErrors.find(handle);
    // A burst of alerts follows one failure: the torrent is asked once, at the first.
    lt::torrent_status status;
    if (found == m_diskErrors.end()) {
        try {
            status = handle.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
        } catch (const std::exception &) {
            return;
        }
    }
    const QString folder = found != m_diskErrors.end() ? found->second.folder
        : !status.save_path.empty()                   ? savePathOf(status)
        : m_settings                                  ? m_settings->modDownloadPath()
                                                      : QString();

    DiskError error;
    error.file = QString::fromUtf8(alert.filename());
    error.folder = folder;
    error.reason = QString::fromStdString(alert.error.message());
    const lt::error_code &code = alert.error;
    if (code == boost::system::errc::no_space_on_device || code == boost::system::errc::read_only_file_system
        || code == boost::system::errc::file_too_large || isErrno(code, EDQUOT)) {
        error.rank = roomRank;
        error.curedByRoom = true;
    } else if (code == boost::system::errc::bad_address) {
        // SIGBUS on a mapped page, with no file named: on a disk without room for the next
        // piece that is a write the file system could not back.
        error.rank = unplacedRank;
        if (found == m_diskErrors.end()) {
            const qint64 room = FileUtils::availableBytes(folder);
            error.curedByRoom = room < 0 || room < roomNeeded(handle, status);
            if (room >= 0 && error.curedByRoom) {
                error.reason = errnoText(ENOSPC);
                error.rank = roomRank;
            }
        }
    } else {
        error.rank = otherRank;
    }

    if (found != m_diskErrors.end()) {
        // The first failure names the cause; what follows from it (a file that could not be
        // created is then missing) must not hide it.
        DiskError &kept = found->second;
        if (error.rank <= kept.rank)
            return;
        kept.reason = error.reason;
        kept.rank = error.rank;
        kept.file = error.file;
        kept.fileMark = fileMark(error.file);
        if (error.curedByRoom && !kept.curedByRoom) {
            kept.curedByRoom = true;
            waitForRoom(kept.folder);
        }
        return;
    }

    error.fileMark = error.file.isEmpty() ? QString() : fileMark(error.file);
    error.lookIntervalMs = m_diskRetryMs;
    error.nextLook.setRemainingTime(m_diskRetryMs);
    const QString name = escaped(status.name);
    const QString what = error.file.isEmpty() ? name : escaped(error.file.toStdString());
    if (error.curedByRoom) {
        waitForRoom(folder);
        LOG_WARNING << operationText(alert.op) << " " << what << " failed: " << error.reason << "; " << name
                    << " downloads again once its folder takes writes";
    } else {
        LOG_WARNING << operationText(alert.op) << " " << what << " failed: " << error.reason << "; " << name
                    << " stays stopped until it is checked again or the file changes";
    }
    m_diskErrors.emplace(handle, std::move(error));
}

void LibTorrentApi::waitForRoom(const QString &folder)
{
    DiskFolder &state = m_diskFolders[folder];
    if (state.intervalMs == 0)
        state.intervalMs = m_diskRetryMs;
    state.forgetAt = QDeadlineTimer(QDeadlineTimer::Forever);
    if (state.nextTry.isForever())
        state.nextTry.setRemainingTime(state.intervalMs);
}

const LibTorrentApi::DiskError *LibTorrentApi::diskError(const lt::torrent_status &status) const
{
    if (!cannotWrite(status))
        return nullptr;
    const auto found = m_diskErrors.find(status.handle);
    return found == m_diskErrors.end() ? nullptr : &found->second;
}

QString LibTorrentApi::patchDiskError(const QString &key) const
{
    if (!m_deltaManager || m_diskErrors.empty())
        return {};
    for (const lt::torrent_handle &handle : m_deltaManager->handlesForKey(key)) {
        const auto found = m_diskErrors.find(handle);
        if (found == m_diskErrors.end())
            continue;
        try {
            if (cannotWrite(handle.status({})))
                return found->second.reason;
        } catch (const std::exception &) {
        }
    }
    return {};
}

void LibTorrentApi::dropDiskError(const lt::torrent_handle &handle)
{
    const auto found = m_diskErrors.find(handle);
    if (found == m_diskErrors.end())
        return;
    m_diskErrors.erase(found);
    // The check finds out anew whether the files work; libtorrent clears the error itself.
    handle.unset_flags(lt::torrent_flags::upload_mode);
}

void LibTorrentApi::retryDiskErrors()
{
    QHash<QString, QList<lt::torrent_handle>> due;
    QSet<QString> waitingFolders;
    QList<std::pair<lt::torrent_handle, DiskError>> changed;
    for (auto it = m_diskErrors.begin(); it != m_diskErrors.end();) {
        DiskError &error = it->second;
        if (error.curedByRoom) {
            waitingFolders.insert(error.folder);
            const auto folder = m_diskFolders.constFind(error.folder);
            if (folder == m_diskFolders.cend())
                waitForRoom(error.folder);
            else if (folder->nextTry.hasExpired())
                due[error.folder].append(it->first);
            ++it;
            continue;
        }
        const FileLook look = error.nextLook.hasExpired() ? lookAtFailingFile(it->first, error) : FileLook::Same;
        if (look == FileLook::Same) {
            ++it;
            continue;
        }
        if (look == FileLook::Changed)
            changed.append({it->first, error});
        it = m_diskErrors.erase(it);
    }
    for (auto it = due.cbegin(); it != due.cend(); ++it)
        retryFolder(it.key(), it.value());
    for (const auto &[handle, error] : std::as_const(changed))
        checkChangedFile(handle, error);
    for (auto it = m_diskFolders.begin(); it != m_diskFolders.end();) {
        // Its torrents left or were checked anew: nothing waits in it any more.
        if (!waitingFolders.contains(it.key()) && it->forgetAt.isForever()) {
            it->nextTry = QDeadlineTimer(QDeadlineTimer::Forever);
            it->forgetAt.setRemainingTime(longestRetryMs);
        }
        if (it->forgetAt.hasExpired())
            it = m_diskFolders.erase(it);
        else
            ++it;
    }
}

void LibTorrentApi::retryFolder(const QString &folder, const QList<lt::torrent_handle> &handles)
{
    struct Waiting
    {
        lt::torrent_handle handle;
        lt::torrent_status status;
        qint64 need = 0;
    };
    QList<Waiting> waiting;
    for (const lt::torrent_handle &handle : handles) {
        lt::torrent_status status;
        try {
            if (handle.is_valid())
                status = handle.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
        } catch (const std::exception &e) {
            LOG_WARNING << "Caught exception in: " << e.what();
        }
        if (!handle.is_valid() || !cannotWrite(status)) {
            m_diskErrors.erase(handle);
            continue;
        }
        waiting.append({handle, status, roomNeeded(handle, status)});
    }
    DiskFolder &state = m_diskFolders[folder];
    if (waiting.isEmpty())
        return;

    // Those that fit, one after the other; -1: the file system does not tell, the probe decides.
    const qint64 room = FileUtils::availableBytes(folder);
    QList<Waiting> going;
    qint64 taken = 0;
    qint64 least = std::numeric_limits<qint64>::max();
    for (const Waiting &torrent : std::as_const(waiting)) {
        least = std::min(least, torrent.need);
        if (room < 0 || taken + torrent.need <= room) {
            going.append(torrent);
            taken += torrent.need;
        }
    }
    const bool writes = !going.isEmpty() && takesWrites(folder);
    state.intervalMs = std::min(state.intervalMs * 2, longestRetryMs);
    if (!writes) {
        state.nextTry.setRemainingTime(state.intervalMs);
        if (going.isEmpty())
            LOG_INFO << folder << " has " << room << " bytes free and needs " << least
                     << " before a torrent in it can write; next try in " << state.intervalMs / 1000 << " s";
        else
            LOG_INFO << folder << " takes no writes yet; next try in " << state.intervalMs / 1000 << " s";
        return;
    }
    if (going.size() < waiting.size())
        state.nextTry.setRemainingTime(state.intervalMs);
    else
        state.nextTry = QDeadlineTimer(QDeadlineTimer::Forever);

    for (const Waiting &torrent : std::as_const(going)) {
        const auto found = m_diskErrors.find(torrent.handle);
        const bool resume = found == m_diskErrors.end() || found->second.resume;
        if (found != m_diskErrors.end())
            m_diskErrors.erase(found);
        LOG_INFO << folder << " takes writes again: " << escaped(torrent.status.name) << " downloads again";
        writeAgain(torrent.handle, torrent.status, resume);
        createEmptyFiles(torrent.handle, savePathOf(torrent.status));
        callPeersAgain(torrent.handle, torrent.status);
    }
}

LibTorrentApi::FileLook LibTorrentApi::lookAtFailingFile(const lt::torrent_handle &handle, DiskError &error)
{
    lt::torrent_status status;
    try {
        if (handle.is_valid())
            status = handle.status({});
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
    // Gone, or working again by other means (a recheck, a move): nothing more to wait for.
    if (!handle.is_valid() || !cannotWrite(status))
        return FileLook::Gone;
    if (!error.file.isEmpty() && fileMark(error.file) != error.fileMark && !QFileInfo(error.file).isDir())
        return FileLook::Changed;
    error.lookIntervalMs = std::min(error.lookIntervalMs * 2, longestRetryMs);
    error.nextLook.setRemainingTime(error.lookIntervalMs);
    return FileLook::Same;
}

void LibTorrentApi::checkChangedFile(const lt::torrent_handle &handle, const DiskError &error)
{
    try {
        const lt::torrent_status status = handle.status(lt::torrent_handle::query_name);
        LOG_INFO << error.file << " has changed: " << escaped(status.name) << " is checked again";
        // Checked, not only let go: libtorrent keeps what it found of the file before (a
        // cleared error alone fails again on it), and what came back may hold other bytes.
        handle.unset_flags(lt::torrent_flags::upload_mode);
        recheck(handle);
        if (error.resume && (status.flags & lt::torrent_flags::paused))
            handle.resume();
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
}

void LibTorrentApi::writeAgain(const lt::torrent_handle &handle, const lt::torrent_status &status, bool resume)
{
    try {
        handle.unset_flags(lt::torrent_flags::upload_mode);
        if (status.errc) {
            // libtorrent paused the torrent with its error; a pause of the engine's own would
            // have dropped the resume.
            handle.clear_error();
            if (resume && (status.flags & lt::torrent_flags::paused))
                handle.resume();
        }
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
    const QString key = keyForHandle(handle);
    if (!key.isEmpty())
        invalidateStatus(key);
}

void LibTorrentApi::callPeersAgain(const lt::torrent_handle &handle, const lt::torrent_status &status)
{
    // Upload mode dropped the seeds, and libtorrent calls a peer it knew again only after its
    // reconnect time (a minute): a mod's torrent added again from its resume data, with the
    // state just set, calls them at once. Pieces that failed their hash because the disk could
    // not hold them got their sender banned; the ban goes too. Patch torrents belong to the
    // delta downloader and wait for their peers.
    const QString key = keyForHandle(handle);
    if (key.isEmpty() || m_handles.value(key) != handle || m_reAdding.contains(key))
        return;
    try {
        handle.save_resume_data(lt::torrent_handle::save_info_dict);
        m_reAdding.insert(key, {status.queue_position, true});
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
}

void LibTorrentApi::createEmptyFiles(const lt::torrent_handle &handle, const QString &savePath)
{
    // libtorrent creates a torrent's empty files once, when it sets up the torrent's storage;
    // when that failed, nothing writes them later, and the mod would stay one file short.
    const std::shared_ptr<const lt::torrent_info> info = torrentFileWithRetry(handle);
    if (!info)
        return;
    const lt::file_storage &storage = info->files();
    for (const lt::file_index_t index : storage.file_range()) {
        if (storage.file_size(index) != 0 || storage.pad_file_at(index))
            continue;
        const QString path = savePath + QLatin1Char('/')
            + QDir::fromNativeSeparators(QString::fromStdString(storage.file_path(index)));
        if (QFileInfo::exists(path))
            continue;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            LOG_WARNING << "Unable to create the empty file " << path << ": " << file.errorString();
    }
}
