// Torrents that could not write their files: a full disk, a read-only download folder.
//
// libtorrent 2.0.8 puts a torrent whose write fails for lack of space or permission into upload
// mode; a failure it cannot place (a mapped page the file system could not back shows as
// "Bad address") puts it into an error and pauses it. Neither ends by itself: the torrent would
// stay there for good, and upload mode even goes into its resume data. The engine keeps the
// file system's reason for the mods' status and, once a second, lets a torrent whose retry is
// due try again as soon as its folder takes writes.

#include "sync/LibTorrentApi.h"

#include <cerrno>
#include <exception>
#include <system_error>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"
#include "foundation/SettingsModel.h"
#include "sync/AlertHandler.h"

namespace {

// Time between two tries of a torrent that cannot write.
constexpr qint64 diskRetryMs = 5000;
// What a try writes: more than one block of a piece, so that a disk with a few pages left does
// not pass for one with room.
constexpr qsizetype probeBytes = 64 * 1024;
// Below this a file system counts as full.
constexpr qint64 fullBelowBytes = 1024 * 1024;

QString escaped(const std::string &text)
{
    return QString::fromStdString(AlertHandler::escapeControls(text));
}

bool nearlyFull(const QString &folder)
{
    const qint64 available = FileUtils::availableBytes(folder);
    return available >= 0 && available < fullBelowBytes;
}

QString noSpaceText()
{
    return QString::fromStdString(std::generic_category().message(ENOSPC));
}

// Whether a new file in the folder takes a few blocks and goes again.
bool takesWrites(const QString &folder)
{
    QTemporaryFile probe(folder + QStringLiteral("/.morvane-write-probe-XXXXXX"));
    if (!probe.open())
        return false;
    const QByteArray block(probeBytes, '\0');
    return probe.write(block) == block.size() && probe.flush();
}

bool cannotWrite(const lt::torrent_status &status)
{
    return status.errc || (status.flags & lt::torrent_flags::upload_mode);
}

} // namespace

void LibTorrentApi::recordDiskError(const lt::file_error_alert &alert)
{
    const QString key = keyForHandle(alert.handle);
    if (key.isEmpty() || m_handles.value(key) != alert.handle)
        return;
    invalidateStatus(key);
    const QString file = QString::fromUtf8(alert.filename());
    QString folder = QFileInfo(file).absolutePath();
    if (file.isEmpty())
        folder = m_settings ? m_settings->modDownloadPath() : QString();
    QString reason = QString::fromStdString(alert.error.message());
    // SIGBUS on a mapped page reaches us as EFAULT with no file: on a full disk the first write
    // failures have named the reason already, or the file system still shows it.
    const bool unplaced = alert.error == boost::system::errc::bad_address;
    if (unplaced && nearlyFull(folder))
        reason = noSpaceText();

    auto found = m_diskErrors.find(key);
    if (found == m_diskErrors.end()) {
        DiskError error;
        error.reason = reason;
        error.nextTry.setRemainingTime(diskRetryMs);
        m_diskErrors.insert(key, error);
        std::string name;
        try {
            name = alert.handle.status(lt::torrent_handle::query_name).name;
        } catch (const std::exception &) {
        }
        LOG_WARNING << "Writing " << escaped(file.isEmpty() ? name : file.toStdString()) << " failed: " << reason
                    << "; " << escaped(name) << " downloads again once its folder takes writes";
        return;
    }
    // Keep the first reason that names the file system's error over a later EFAULT.
    if (!unplaced || found->reason.isEmpty())
        found->reason = reason;
    found->nextTry.setRemainingTime(diskRetryMs);
}

const LibTorrentApi::DiskError *LibTorrentApi::diskError(const QString &key, const lt::torrent_status &status) const
{
    if (!cannotWrite(status))
        return nullptr;
    const auto found = m_diskErrors.constFind(key.toLower());
    return found == m_diskErrors.cend() ? nullptr : &found.value();
}

void LibTorrentApi::retryDiskErrors()
{
    for (auto it = m_diskErrors.begin(); it != m_diskErrors.end();) {
        if (!it->nextTry.hasExpired()) {
            ++it;
            continue;
        }
        const QString key = it.key();
        const lt::torrent_handle handle = m_handles.value(key);
        lt::torrent_status status;
        try {
            if (handle.is_valid())
                status = handle.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
        } catch (const std::exception &e) {
            LOG_WARNING << "Caught exception in: " << e.what();
        }
        if (!handle.is_valid() || !cannotWrite(status)) {
            it = m_diskErrors.erase(it);
            continue;
        }
        const QString savePath = QDir::fromNativeSeparators(QString::fromStdString(status.save_path));
        const QString modFolder = savePath + QLatin1Char('/') + QString::fromStdString(status.name);
        const QString folder = QFileInfo(modFolder).isDir() ? modFolder : savePath;
        if (!takesWrites(folder)) {
            it->nextTry.setRemainingTime(diskRetryMs);
            ++it;
            continue;
        }
        LOG_INFO << folder << " takes writes again: " << escaped(status.name) << " downloads again";
        try {
            handle.unset_flags(lt::torrent_flags::upload_mode);
            if (status.errc) {
                // libtorrent paused the torrent with its error; a pause of the engine's own
                // would have dropped the resume.
                handle.clear_error();
                if (it->resume && (status.flags & lt::torrent_flags::paused))
                    handle.resume();
            }
        } catch (const std::exception &e) {
            LOG_WARNING << "Caught exception in: " << e.what();
        }
        createEmptyFiles(handle, savePath);
        invalidateStatus(key);
        it = m_diskErrors.erase(it);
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
