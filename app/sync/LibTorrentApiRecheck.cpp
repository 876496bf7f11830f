// Rechecks the engine asks for (after a PBO check, after a move onto files that were there) and
// the repair that follows a recheck which found pieces missing.
//
// libtorrent 2.0.8 keeps a torrent that was complete from calling the seeds it already knows once
// a recheck has found pieces missing: they stay out of its connect candidates, and neither pause
// and resume, nor connect_peer, nor re-announces bring them back, so the damage would stay until
// a new peer calls in. A torrent added again from its own resume data starts with a fresh peer
// list (the peers it knew come with the resume data, and it announces anew) and calls them at
// once.

#include "sync/LibTorrentApi.h"

#include <exception>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>

#include "foundation/LogStatement.h"
#include "sync/StorageMoveManager.h"

void LibTorrentApi::recheck(const lt::torrent_handle &handle)
{
    handle.force_recheck();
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
        m_reAdding.insert(key, status.queue_position);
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
    const lt::queue_position_t position = waiting.value();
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
        if (position >= lt::queue_position_t{0})
            fresh.queue_position_set(position);
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
}
