#include "sync/DeltaDownloader.h"

#include <algorithm>
#include <utility>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "foundation/LogStatement.h"
#include "foundation/SettingsModel.h"
#include "foundation/UrlMask.h"
#include "sync/DeltaHash.h"
#include "sync/DeltaPatchName.h"
#include "sync/FetchLimits.h"
#include "sync/LibTorrentApi.h"

namespace {

QString shown(const QString &url)
{
    return UrlMask::maskedUrl(url);
}

struct Selection
{
    QList<QString> urls;
    // Whether a URL carries the version's hash, i.e. whether a patch applies to it at all.
    bool hashFound = false;
};

Selection selectPatches(const QString &modName, const QString &hash, const QList<QString> &deltaUrls)
{
    struct Candidate
    {
        QString url;
        int index;
    };
    QList<Candidate> candidates;
    Selection selection;
    int start = -1;
    for (const QString &url : deltaUrls) {
        const DeltaPatchName name = DeltaPatchName::fromUrl(url);
        if (name.status == DeltaPatchName::Status::IndexTooLarge && name.modName == modName) {
            LOG_WARNING << "Could not parse delta patch index! " << shown(url);
            return {};
        }
        if (!name.belongsTo(modName))
            continue;
        candidates.append({url, name.index});
        // The highest index that starts from this version leaves the shortest chain; the patcher
        // makes the same choice.
        if (name.hash == hash) {
            selection.hashFound = true;
            start = std::max(start, name.index);
        }
    }
    // Numeric order; URLs of one index keep their order in the list.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &left, const Candidate &right) { return left.index < right.index; });
    for (const Candidate &candidate : std::as_const(candidates)) {
        if (candidate.index >= start)
            selection.urls.append(candidate.url);
    }
    return selection;
}


// A mod folder name must stay one folder below the download folder.
bool isPlainFolderName(const QString &modName)
{
    return !modName.isEmpty() && modName != QLatin1String(".") && modName != QLatin1String("..")
        && !modName.contains(QLatin1Char('/')) && !modName.contains(QLatin1Char('\\'));
}

} // namespace

QList<QString> Morvane::getDeltaUrlsForMod(const QString &modName, const QString &hash,
                                           const QList<QString> &deltaUrls)
{
    return selectPatches(modName, hash, deltaUrls).urls;
}

DeltaDownloader::DeltaDownloader(QObject *parent) : QObject(parent) {}

DeltaDownloader::~DeltaDownloader()
{
    // Replies still running are children of the network manager and go with it; their finished
    // signals must not reach this half-destroyed object.
    for (QNetworkReply *reply : networkManager.findChildren<QNetworkReply *>())
        reply->disconnect(this);
}

QString DeltaDownloader::localDeltaHash(const QString &modName) const
{
    return computeDeltaHash(SettingsModel::instance()->modDownloadPath() + QLatin1Char('/') + modName);
}

bool DeltaDownloader::patchAvailable(const QString &modName)
{
    if (!isPlainFolderName(modName))
        return false;
    // The folder is walked only when some URL names the mod.
    const bool named = std::any_of(deltaUrlList.cbegin(), deltaUrlList.cend(), [&](const QString &url) {
        return DeltaPatchName::fromUrl(url).modName == modName;
    });
    if (!named)
        return false;
    const Selection selection = selectPatches(modName, localDeltaHash(modName), deltaUrlList);
    return selection.hashFound && !selection.urls.isEmpty();
}

bool DeltaDownloader::downloadPatches(const QString &modName, const QString &key)
{
    failedKeys.remove(key);
    const Selection selection = isPlainFolderName(modName)
        ? selectPatches(modName, localDeltaHash(modName), deltaUrlList)
        : Selection();
    if (!selection.hashFound || selection.urls.isEmpty()) {
        LOG_WARNING << "No delta patch applies to " << modName << " (" << key << ")";
        urlsByKey.remove(key);
        failedKeys.insert(key);
        // From the event loop, so the caller has finished queueing the key first.
        QMetaObject::invokeMethod(this, [this, key] { emit patchDlFailed(key); }, Qt::QueuedConnection);
        return false;
    }

    urlsByKey.insert(key, selection.urls);
    for (const QString &url : selection.urls) {
        const lt::torrent_handle handle = handleByUrl.value(url);
        if (handle.is_valid())
            continue; // added before, for another mod or by mirroring: nothing to fetch
        if (!fetchingUrls.contains(url))
            fetch(url);
    }
    return true;
}

void DeltaDownloader::mirrorDeltaPatches()
{
    for (const QString &url : std::as_const(deltaUrlList)) {
        if (handleByUrl.value(url).is_valid())
            continue;
        mirroredUrls.insert(url);
        if (!fetchingUrls.contains(url))
            fetch(url);
    }
}

void DeltaDownloader::fetch(const QString &url)
{
    const QUrl address(url);
    const QString scheme = address.scheme().toLower();
    fetchingUrls.insert(url);
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        LOG_WARNING << "Unable to download torrent: only http and https are fetched: " << shown(url);
        // Reported from the event loop, as a network failure would be.
        QMetaObject::invokeMethod(this, [this, url] {
            fetchingUrls.remove(url);
            failUrl(url);
        }, Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(address);
    request.setTransferTimeout(fetchTimeoutMs);
    LOG_INFO << "Downloading " << shown(url) << " ...";
    QNetworkReply *reply = networkManager.get(request);
    // The same bounds as the engine's own torrent-file fetch: a body no larger than libtorrent
    // takes, and one overall limit, since the transfer time-out alone never ends a server that
    // trickles.
    FetchLimits::apply(reply, LibTorrentApi::maxTorrentFileBytes, fetchTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, [this, url, reply] { handleFetched(url, reply); });
}

void DeltaDownloader::handleFetched(const QString &url, QNetworkReply *reply)
{
    reply->deleteLater();
    fetchingUrls.remove(url);
    if (FetchLimits::tooLarge(reply)) {
        LOG_WARNING << "Unable to download torrent: " << shown(url) << " is larger than "
                    << LibTorrentApi::maxTorrentFileBytes << " bytes";
        failUrl(url);
        return;
    }
    if (FetchLimits::timedOut(reply)) {
        LOG_WARNING << "Unable to download torrent: no complete answer for " << shown(url) << " within "
                    << fetchTimeoutMs << " ms";
        failUrl(url);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        LOG_WARNING << "Unable to download torrent: " << UrlMask::maskedUrls(reply->errorString());
        failUrl(url);
        return;
    }
    const lt::torrent_handle handle =
        addPatchTorrent(url, reply->read(LibTorrentApi::maxTorrentFileBytes + 1), mirroredUrls.contains(url));
    if (!handle.is_valid()) {
        failUrl(url);
        return;
    }
    LOG_INFO << "Downloaded " << shown(url);
    handleByUrl.insert(url, handle);
}

void DeltaDownloader::failUrl(const QString &url)
{
    // Collected first: a receiver may drop a key from the table while it is told.
    QStringList keys;
    for (auto it = urlsByKey.cbegin(); it != urlsByKey.cend(); ++it) {
        if (it.value().contains(url) && !failedKeys.contains(it.key()))
            keys << it.key();
    }
    for (const QString &key : std::as_const(keys)) {
        failedKeys.insert(key);
        emit patchDlFailed(key);
    }
}

lt::torrent_handle DeltaDownloader::addPatchTorrent(const QString &url, const QByteArray &data, bool mirror)
{
    if (!session) {
        LOG_ERROR << "session is null.";
        return {};
    }
    auto [error, params] = LibTorrentApi::paramsFromTorrentData(data);
    if (error) {
        LOG_WARNING << "Could not convert " << shown(url) << " to torrrent params: " << error.message();
        return {};
    }
    const std::shared_ptr<const lt::torrent_info> info = params.ti;
    // The patcher finds the archive by the name the URL gives; a torrent holding anything else
    // would leave the mod waiting for an archive that never arrives.
    const QString expected = DeltaPatchName::archiveNameOfUrl(url);
    if (info->num_files() != 1
        || QString::fromStdString(info->files().file_path(lt::file_index_t(0))) != expected) {
        LOG_WARNING << "Patch torrent " << shown(url) << " does not hold the single file " << expected;
        return {};
    }

    const QString patchesPath = SettingsModel::instance()->patchesPath();
    QDir().mkpath(patchesPath);
    params.save_path = QDir::cleanPath(QFileInfo(patchesPath).absoluteFilePath()).toStdString();
    // Queued like every torrent; mirroring seeds every patch at once, outside the queue.
    params.flags |= lt::torrent_flags::paused;
    if (mirror)
        params.flags &= ~lt::torrent_flags::auto_managed;
    else
        params.flags |= lt::torrent_flags::auto_managed;

    lt::torrent_handle handle = session->add_torrent(params, error);
    if (error == lt::errors::duplicate_torrent) {
        // Already in the session (another URL for the same archive): share it.
        handle = session->find_torrent(info->info_hashes().get_best());
        error.clear();
    }
    if (error || !handle.is_valid()) {
        LOG_WARNING << "Adding torrent failed: " << error.message();
        return {};
    }
    if (mirror)
        handle.resume();
    return handle;
}

bool DeltaDownloader::patchesDownloaded(const QString &key) const
{
    if (failedKeys.contains(key))
        return false;
    const auto urls = urlsByKey.constFind(key);
    if (urls == urlsByKey.cend() || urls->isEmpty())
        return false;
    for (const QString &url : *urls) {
        const lt::torrent_handle handle = handleByUrl.value(url);
        if (!handle.is_valid())
            return false; // still being fetched
        const lt::torrent_status status = handle.status({});
        // libtorrent may call a torrent finished before its last blocks are in the file, and the
        // patcher reads the archive from the disk.
        const bool onDisk = writesOnDisk ? writesOnDisk(status) : status.is_finished;
        if (!status.is_finished) {
            LOG_INFO << "Still downloading ...";
            return false;
        }
        if (!onDisk)
            return false;
    }
    return true;
}

std::int64_t DeltaDownloader::totalWantedDone(const QString &key) const
{
    std::int64_t done = 0;
    for (const QString &url : urlsByKey.value(key)) {
        const lt::torrent_handle handle = handleByUrl.value(url);
        if (handle.is_valid())
            done += handle.status({}).total_wanted_done;
    }
    return done;
}

lt::torrent_handle DeltaDownloader::handleForKey(const QString &key) const
{
    for (const QString &url : urlsByKey.value(key)) {
        const lt::torrent_handle handle = handleByUrl.value(url);
        if (handle.is_valid())
            return handle;
    }
    return {};
}

QList<lt::torrent_handle> DeltaDownloader::handlesForKey(const QString &key) const
{
    QList<lt::torrent_handle> handles;
    for (const QString &url : urlsByKey.value(key)) {
        const lt::torrent_handle handle = handleByUrl.value(url);
        if (handle.is_valid())
            handles.append(handle);
    }
    return handles;
}

QString DeltaDownloader::urlForHandle(const lt::torrent_handle &handle) const
{
    for (auto it = handleByUrl.cbegin(); it != handleByUrl.cend(); ++it) {
        if (it.value() == handle)
            return it.key();
    }
    return {};
}

QList<lt::torrent_handle> DeltaDownloader::patchHandles() const
{
    QList<lt::torrent_handle> handles;
    for (const lt::torrent_handle &handle : handleByUrl) {
        if (handle.is_valid())
            handles.append(handle);
    }
    return handles;
}

void DeltaDownloader::setDeltaUrls(const QList<QString> &deltaUrls)
{
    deltaUrlList = deltaUrls;
}

void DeltaDownloader::setSession(lt::session *newSession)
{
    session = newSession;
}

void DeltaDownloader::setFetchTimeout(int milliseconds)
{
    fetchTimeoutMs = milliseconds;
}

void DeltaDownloader::setWritesOnDisk(std::function<bool(const lt::torrent_status &)> function)
{
    writesOnDisk = std::move(function);
}

void DeltaDownloader::forgetKey(const QString &key)
{
    urlsByKey.remove(key);
    failedKeys.remove(key);
}
