// What the mods and the settings store make a torrent do: pause and resume, the recheck with its
// PBO signature check, storage moves, truncation, rate limits and the listen port.

#include "sync/LibTorrentApi.h"

#include <exception>

#include <libtorrent/session.hpp>
#include <libtorrent/storage_defs.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/truncate.hpp>

#include <QFileInfo>

#include "foundation/FileUtils.h"
#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/SettingsModel.h"
#include "pbo/PboChecker.h"
#include "sync/AlertHandler.h"
#include "sync/DeltaManager.h"
#include "sync/StorageMoveManager.h"

namespace {

QString escaped(const std::string &text)
{
    return QString::fromStdString(AlertHandler::escapeControls(text));
}

// The name is read as UTF-8 and exactly one slash separates the parts: "D:/Mods" and "D:/Mods/"
// with "@ace" both give "D:/Mods/@ace".
QString joined(const QString &parent, const std::string &name)
{
    QString path = QDir::fromNativeSeparators(parent);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path + QString::fromStdString(name);
}

// Compares cleaned absolute paths as text, case-sensitively and without resolving links. With
// folder "/mods/@a", the path "/mods/@a/../@b/x.pbo" becomes "/mods/@b/x.pbo" and is refused. The
// appended slash keeps "/mods/@ab/x.pbo" from matching too, and the folder itself does not count
// as below itself.
bool isBelow(const QString &path, const QString &folder)
{
    const QString child = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString parent = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    return child.startsWith(parent + QLatin1Char('/'));
}

} // namespace

// The mod's own torrent wins over a patch torrent of the same key. For an unknown key the result
// is a default handle, which fails is_valid(), so callers have to test it before use.
lt::torrent_handle LibTorrentApi::findHandle(const QString &key) const
{
    const auto it = m_handles.constFind(key.toLower());
    if (it != m_handles.cend())
        return it.value();
    if (m_deltaManager && m_deltaManager->isPatching(key))
        return m_deltaManager->handleForKey(key);
    return {};
}

lt::torrent_handle LibTorrentApi::getHandle(const QString &key) const
{
    const lt::torrent_handle handle = findHandle(key);
    if (!handle.is_valid())
        LOG_ERROR << "Key " << key << " not found";
    return handle;
}

bool LibTorrentApi::isPatching(const QString &key) const
{
    return m_deltaManager && m_deltaManager->isPatching(key);
}

// True means only that the check has begun; its result arrives in the callback below. The torrent
// is paused and its files truncated first, then the PBO checker runs, failed files are deleted,
// and libtorrent rechecks the rest before the torrent resumes.
bool LibTorrentApi::checkFolder(const QString &key)
{
    LOG_INFO << "Checking torrent with key " << key;
    if (isPatching(key)) {
        LOG_ERROR << "Torrent is being delta patched. Recheck refused.";
        return false;
    }
    if (m_checking.contains(key)) {
        LOG_WARNING << "Torrent is being checked already. Recheck refused.";
        return false;
    }
    if (m_storageMoves && m_storageMoves->contains(key)) {
        LOG_WARNING << "Files of the torrent are being moved. Recheck refused.";
        return false;
    }
    const lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid() || !m_pboChecker)
        return false;

    QString folder;
    try {
        // Where the files are now: after a move that is no longer the download folder.
        const lt::torrent_status status = handle.status(lt::torrent_handle::query_name
                                                        | lt::torrent_handle::query_save_path);
        // Only the name and save path are asked for, so other fields of this status are not to be
        // relied on. The query throws when the torrent has left the session; nothing has been
        // paused or marked by then, so returning needs no undo.
        folder = joined(QString::fromStdString(status.save_path), status.name);
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
        return false;
    }

    // From the insert below until the callback, m_checking makes the key-based setFolderPaused
    // ignore a resume and moveFolder postpone a move. An early return added between here and the
    // callback would leave the key stuck in that state and the torrent paused.
    setFolderPaused(handle, true);
    m_checking.insert(key);
    truncateOvergrownFiles(handle);
    // The key is captured rather than the handle, which could be stale by the time the check ends.
    // The folder stays right meanwhile because moves asked for during the check are put off. The
    // bool is ignored: the failed paths alone decide what is deleted.
    m_pboChecker->checkModAsync(folder, this, [this, key, folder](bool, const QStringList &failedPaths) {
        for (const QString &path : failedPaths) {
            // Deleting a failed file makes the later recheck find its pieces missing, so that they
            // are downloaded again.
            if (isBelow(path, folder))
                FileUtils::safeRemove(path);
            else
                LOG_WARNING << "Not deleting " << path << ": outside " << folder;
        }
        // The torrent as it is now: it may have been removed (or added anew) meanwhile.
        m_checking.remove(key);
        // The key has to be out of m_checking by now: otherwise the moveFolder call below would
        // merely postpone the move once more.
        invalidateStatus(key);
        const QString lowerKey = key.toLower();
        const lt::torrent_handle current = m_handles.value(lowerKey);
        const auto deferred = m_movesAfterCheck.constFind(lowerKey);
        if (deferred != m_movesAfterCheck.cend()) {
            // Binds to a copy of the pair, so parent and replace stay usable after the entry is
            // erased on the next line.
            const auto [parent, replace] = *deferred;
            m_movesAfterCheck.erase(deferred);
            if (current.is_valid()) {
                // The files move first; the recheck then hashes them where they are, whether the
                // move works or not, and the torrent is resumed after it.
                moveFolder(key, parent, replace);
                // Tells whether the move really started. When the files are at the destination
                // already, or the request failed, no move is listed and the code falls through to
                // recheck and resume at once.
                if (m_storageMoves && m_storageMoves->contains(key)) {
                    // Built on the stored entry, because moveFolder may just have put its own
                    // flags there.
                    MoveFollowUp followUp = m_moveFollowUps.value(lowerKey);
                    followUp.recheck = followUp.recheckAlways = followUp.resume = true;
                    m_moveFollowUps.insert(lowerKey, followUp);
                    return;
                }
            }
        }
        if (!current.is_valid())
            return;
        // Rechecked before it is resumed: resumed first, it would seed for a moment with the
        // pieces it had before the check, including those of the archives just deleted.
        try {
            // Has its own try block, so that a recheck that throws still lets the torrent resume
            // below.
            recheck(current);
        } catch (const std::exception &e) {
            LOG_WARNING << "Caught exception in: " << e.what();
        }
        setFolderPaused(current, false);
    });
    return true;
}

void LibTorrentApi::setFolderPaused(const QString &key, bool paused)
{
    // While the key is patched the handle behind it is a patch torrent, which patching needs.
    const lt::torrent_handle handle = isPatching(key) ? m_handles.value(key.toLower()) : getHandle(key);
    if (!handle.is_valid())
        return;
    // The check resumes the torrent when it is done; resuming it earlier would have libtorrent
    // write into the files that are being verified.
    if (!paused && m_checking.contains(key))
        return;
    setFolderPaused(handle, paused);
}

// Works on whatever torrent the handle names, without looking at m_checking; that lets
// checkFolder's callback use it directly. Exceptions from a removed torrent are logged here and do
// not reach the caller.
void LibTorrentApi::setFolderPaused(const lt::torrent_handle &handle, bool paused)
{
    invalidateStatus(keyForHandle(handle));
    try {
        if (paused) {
            // Cleared before the pause, since libtorrent's queue may start an auto-managed torrent
            // again by itself.
            handle.unset_flags(lt::torrent_flags::auto_managed);
            handle.pause();
            // Paused on purpose: the retry after a disk error must not start it.
            const auto diskError = m_diskErrors.find(handle);
            if (diskError != m_diskErrors.end())
                diskError->second.resume = false;
            return;
        }
        const std::string name = handle.status(lt::torrent_handle::query_name).name;
        LOG_INFO << "Starting torrent " << escaped(name);
        handle.resume();
        // Without auto management libtorrent's queue limits do not pause the torrent, so in mirror
        // mode it keeps running; otherwise the queue decides when it runs.
        if (mirrorMode.load()) {
            handle.unset_flags(lt::torrent_flags::auto_managed);
            LOG_INFO << "Auto management disabled for " << escaped(name) << " in mirror mode.";
        } else {
            handle.set_flags(lt::torrent_flags::auto_managed);
        }
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
}

// The path is the new parent folder, not the mod folder: "D:/Mods" for a torrent named "@ace"
// means "D:/Mods/@ace". The call only starts or postpones the move; its outcome comes later
// through libtorrent's alerts.
void LibTorrentApi::moveFolder(const QString &key, const QString &path, bool replace)
{
    // The mod's own torrent only; a patch torrent's files belong in the patches folder.
    const QString lowerKey = key.toLower();
    const lt::torrent_handle handle = m_handles.value(lowerKey);
    if (!handle.is_valid() && isPatching(key)) {
        LOG_INFO << "Waiting for mod patching to finish before moving files ... " << key;
        // A later request for the same key overwrites this one, so the last destination wins; the
        // same holds for moves postponed by a check.
        m_movesAfterPatching.insert(lowerKey, {path, replace});
        return;
    }
    if (!handle.is_valid()) {
        LOG_ERROR << "Key " << key << " not found";
        return;
    }
    if (!m_storageMoves)
        return;
    if (m_checking.contains(key)) {
        // The PBO checker reads the files now; they move once the check is over.
        LOG_INFO << "Waiting for the check to end before moving files ... " << key;
        m_movesAfterCheck.insert(lowerKey, {path, replace});
        return;
    }
    // A relative path is resolved against the working directory here, so that libtorrent and the
    // comparison below see the same absolute folder.
    const QString parent = QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(path)).absoluteFilePath());
    invalidateStatus(key);
    try {
        const lt::torrent_status status = handle.status(lt::torrent_handle::query_name
                                                        | lt::torrent_handle::query_save_path);
        const QString source = joined(QString::fromStdString(status.save_path), status.name);
        const QString destination = joined(parent, status.name);
        // Leaves before any follow-up or move is recorded, as no alert would come to clear them.
        if (QDir::cleanPath(source) == QDir::cleanPath(destination)) {
            LOG_INFO << escaped(status.name) << " is in " << parent << " already";
            return;
        }

        // Starts from flags already stored for the key, so a second move does not forget that an
        // earlier one owes a recheck or a resume.
        MoveFollowUp followUp = m_moveFollowUps.value(lowerKey);
        if (!replace && QFileInfo::exists(destination)) {
            // Files already there are kept: they must be verified, paused or not.
            followUp.recheck = true;
            // A running torrent gets recheck and resume; one that was paused already gets recheck
            // alone and so is not marked for starting afterwards.
            if (!(status.flags & lt::torrent_flags::paused)) {
                handle.unset_flags(lt::torrent_flags::auto_managed);
                handle.pause();
                followUp.resume = true;
            }
        }
        if (followUp.recheck || followUp.resume)
            m_moveFollowUps.insert(lowerKey, followUp);

        // Recorded, like the follow-up, before libtorrent is asked, so that the entries exist when
        // its answer is handled and the catch block can tell whether a move was listed.
        m_storageMoves->addMove(key, source, destination, status.total_wanted_done);
        LOG_INFO << "Moving " << source << " to " << destination << (replace ? " replacing files" : "");
        // libtorrent takes the parent as the new save path and appends the torrent's name itself.
        // With dont_replace, files present at the destination stay and are used, hence the recheck
        // above.
        handle.move_storage(parent.toStdString(),
                            replace ? lt::move_flags_t::always_replace_files : lt::move_flags_t::dont_replace);
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
        // The exception may come from the status query, before this move was listed, so the entry
        // is looked up first. The follow-up is ended as failed here because no alert will do it
        // for a move that was never started.
        if (m_storageMoves->contains(key))
            m_storageMoves->failMove(key, QString::fromStdString(e.what()));
        finishMoveFollowUp(lowerKey, false);
    }
}

void LibTorrentApi::truncateOvergrownFiles(const QString &key)
{
    const lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid()) {
        LOG_ERROR << "Invalid handle";
        return;
    }
    truncateOvergrownFiles(handle);
}

// Cuts files longer than the torrent lists: one listed with 1000 bytes but holding 1200 ends at
// 1000. Piece hashes cover only the listed bytes and would miss such a tail, while the PBO checker
// reads the files themselves. Shorter or missing files are not extended or created. Needs the
// torrent's metadata.
void LibTorrentApi::truncateOvergrownFiles(const lt::torrent_handle &handle)
{
    const std::shared_ptr<const lt::torrent_info> info = torrentFileWithRetry(handle);
    if (!info) {
        LOG_ERROR << "Unable to get torrentFile";
        return;
    }
    try {
        const std::string savePath = handle.status(lt::torrent_handle::query_save_path).save_path;
        // File system failures are reported through this object, whereas a vanished torrent makes
        // the status call throw; both end in the log only.
        lt::storage_error error;
        lt::truncate_files(info->files(), savePath, error);
        if (error)
            LOG_ERROR << "Truncate failed: " << error.ec.message();
    } catch (const std::exception &e) {
        LOG_ERROR << "Truncate failed: " << e.what();
    }
}

// Posted to the worker thread, which alone touches m_session, so the call returns before the limit
// applies. Posted changes run in the order they were made.
void LibTorrentApi::setMaxUpload(int limitKiBs)
{
    QMetaObject::invokeMethod(this, [this, limitKiBs] { setMaxUploadPriv(limitKiBs); }, Qt::QueuedConnection);
}

void LibTorrentApi::setMaxDownload(int limitKiBs)
{
    QMetaObject::invokeMethod(this, [this, limitKiBs] { setMaxDownloadPriv(limitKiBs); }, Qt::QueuedConnection);
}

// Returns at once as well; a port out of range is dropped later on the worker thread, with a log
// entry but no word to the caller.
void LibTorrentApi::setPort(int port)
{
    QMetaObject::invokeMethod(this, [this, port] { setPortPriv(port); }, Qt::QueuedConnection);
}

void LibTorrentApi::setMaxUploadPriv(int limitKiBs)
{
    applyRateLimit(lt::settings_pack::upload_rate_limit, limitKiBs);
}

void LibTorrentApi::setMaxDownloadPriv(int limitKiBs)
{
    applyRateLimit(lt::settings_pack::download_rate_limit, limitKiBs);
}

// The pack holds this one setting, so the session's others stay as they are. libtorrent counts in
// bytes per second, hence the conversion. Before the session exists the value is dropped, not kept
// for later.
void LibTorrentApi::applyRateLimit(int setting, int limitKiBs)
{
    if (!m_session) {
        LOG_ERROR << "session is null";
        return;
    }
    lt::settings_pack pack;
    pack.set_int(setting, rateLimitBytes(limitKiBs));
    m_session->apply_settings(std::move(pack));
}

void LibTorrentApi::setPortPriv(int port)
{
    if (!m_session) {
        LOG_ERROR << "session is null";
        return;
    }
    LOG_INFO << "port = " << port;
    // Port 0 is refused too: libtorrent would take it as leave to let the system choose a port.
    if (port < 1 || port > 65535) {
        LOG_INFO << "Incorrect port " << port << " given";
        return;
    }
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces,
                 (sessionOptions().listenHost + QLatin1Char(':') + QString::number(port)).toStdString());
    m_session->apply_settings(std::move(pack));
}
