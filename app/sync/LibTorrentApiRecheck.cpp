// Rechecks the engine asks for (after a PBO check, after a move onto files that were there, for a
// finished torrent whose folder has vanished) and the repair that follows a recheck which found
// pieces missing.
//
// libtorrent 2.0.8 keeps a torrent that was complete from calling the seeds it already knows once
// a recheck has found pieces missing: they stay out of its connect candidates, and neither pause
// and resume, nor connect_peer, nor re-announces bring them back, so the damage would stay until
// a new peer calls in. A torrent added again from its own resume data starts with a fresh peer
// list (the peers it knew come with the resume data, and it announces anew) and calls them at
// once.

#include "sync/LibTorrentApi.h"

#include <algorithm>
#include <exception>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>

#include <QDir>
#include <QFileInfo>

#include "foundation/LogStatement.h"
#include "sync/StorageMoveManager.h"

void LibTorrentApi::recheck(const lt::torrent_handle &handle)
{
    dropDiskError(handle);
    handle.force_recheck();
    // A patch torrent too: what the check finds is flushed anew once it is finished again.
    m_flushes.erase(handle);
    const QString key = keyForHandle(handle);
    if (key.isEmpty())
        return;
    invalidateStatus(key);
    m_rechecking.insert(key);
    m_reAdding.remove(key);
}

void LibTorrentApi::handleTorrentChecked(const lt::torrent_handle &handle)
{
    const QString key = keyForHandle(handle);
    if (key.isEmpty())
        return;
    invalidateStatus(key);
    if (!m_rechecking.remove(key) || m_handles.value(key) != handle)
        return;
    try {
        const lt::torrent_status status = handle.status({});
        if (status.is_finished || status.errc)
            return;
        // save_info_dict: the data must add the torrent on its own.
        handle.save_resume_data(lt::torrent_handle::save_info_dict);
        m_reAdding.insert(key, {status.queue_position});
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
}

void LibTorrentApi::reAddFromResumeData(const lt::save_resume_data_alert &alert)
{
    const QString key = keyForHandle(alert.handle);
    const auto waiting = m_reAdding.constFind(key);
    if (key.isEmpty() || waiting == m_reAdding.cend())
        return;
    const ReAdd reAdd = waiting.value();
    m_reAdding.erase(waiting);
    if (!m_session)
        return;
    const lt::torrent_handle handle = m_handles.value(key);
    // Another job has the torrent now; it must not lose it half-way.
    if (handle != alert.handle || !handle.is_valid() || !alert.params.ti || m_checking.contains(key)
        || m_rechecking.contains(key) || (m_storageMoves && m_storageMoves->contains(key)))
        return;

    lt::add_torrent_params params = alert.params;
    params.flags |= lt::torrent_flags::update_subscribe;
    // A torrent that could not write is let out of upload mode by the retry of its disk error,
    // not kept in it by its own resume data.
    params.flags &= ~lt::torrent_flags::upload_mode;
    if (reAdd.unban)
        params.banned_peers.clear();
    LOG_INFO << "Adding " << key << " again from its resume data, so that its peers serve the missing pieces";
    lt::torrent_handle fresh;
    lt::error_code error;
    try {
        // Both calls go to libtorrent's network thread in this order: the torrent has left the
        // session when it is added again.
        m_session->remove_torrent(handle);
        fresh = m_session->add_torrent(std::move(params), error);
    } catch (const std::exception &e) {
        LOG_ERROR << "Adding " << key << " again failed: " << e.what();
    }
    if (!error && !fresh.is_valid())
        error = lt::errors::invalid_torrent_handle;
    m_keysByHandle.erase(handle);
    m_flushes.erase(handle);
    invalidateStatus(key);
    if (error) {
        LOG_ERROR << "Adding " << key << " again failed: " << error.message();
        m_handles.remove(key);
        return;
    }
    m_handles.insert(key, fresh);
    m_keysByHandle[fresh] = key;
    // Back to its place in the queue, not behind every other download.
    try {
        if (reAdd.position >= lt::queue_position_t{0})
            fresh.queue_position_set(reAdd.position);
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
}

void LibTorrentApi::recheckVanishedFolders()
{
    if (!m_session || m_handles.isEmpty())
        return;
    // libtorrent notices missing files of a finished torrent only when a peer asks for a piece:
    // until then it goes on reporting the torrent complete, and the mod "Ready" with nothing on
    // disk. One round trip for all torrents; those the engine paused itself (inactive mods, PBO
    // checks) are left until they run again.
    std::vector<lt::torrent_status> finished;
    try {
        finished = m_session->get_torrent_status(
            [](const lt::torrent_status &status) {
                const bool pausedByUs = (status.flags & lt::torrent_flags::paused)
                    && !(status.flags & lt::torrent_flags::auto_managed);
                // Once checked it is not finished again before its files are back: no loop.
                return status.has_metadata && status.is_finished && status.total_wanted > 0 && !pausedByUs;
            },
            lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
        return;
    }
    for (const lt::torrent_status &status : finished) {
        const QString key = keyForHandle(status.handle);
        if (key.isEmpty() || m_handles.value(key) != status.handle || status.name.empty())
            continue;
        // Their files are being checked, moved or added again: the folder may be away for now.
        const bool checking = std::any_of(m_checking.cbegin(), m_checking.cend(),
                                          [&](const QString &checked) { return checked.toLower() == key; });
        if (checking || m_rechecking.contains(key) || m_reAdding.contains(key) || m_moveFollowUps.contains(key)
            || m_movesAfterCheck.contains(key) || (m_storageMoves && m_storageMoves->contains(key)))
            continue;
        QString folder = QDir::fromNativeSeparators(QString::fromStdString(status.save_path));
        if (!folder.endsWith(QLatin1Char('/')))
            folder += QLatin1Char('/');
        folder += QString::fromStdString(status.name);
        if (QFileInfo::exists(folder))
            continue;
        LOG_WARNING << "The folder " << folder << " of " << key
                    << " has vanished; the torrent is checked again and downloads what is missing";
        try {
            recheck(status.handle);
        } catch (const std::exception &e) {
            LOG_WARNING << "Caught exception in: " << e.what();
        }
    }
}
