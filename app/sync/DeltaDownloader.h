#pragma once

#include <cstdint>
#include <functional>

#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QString>

class QNetworkReply;

namespace Morvane {

// The delta URLs that bring the mod from the version with the given delta hash to its newest
// version, in the order of application (by patch index). Only URLs whose archive name is exactly
// <modName>.<index>.<hash>.7z take part; see DeltaPatchName.
QList<QString> getDeltaUrlsForMod(const QString &modName, const QString &hash,
                                  const QList<QString> &deltaUrls);

} // namespace Morvane

// Fetches the torrent files of a mod's delta patches and adds the patch torrents to the engine's
// session, saving the archives into the patches folder. Lives on the worker thread, as a member of
// DeltaManager; every call and every fetch completion runs there.
class DeltaDownloader final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeltaDownloader)

public:
    explicit DeltaDownloader(QObject *parent = nullptr);
    ~DeltaDownloader() override;

    // Selects the mod's patches and starts fetching their torrent files. False when there is
    // nothing to fetch for the mod (no patch leads from its current version); patchDlFailed is then
    // emitted for the key from the event loop.
    bool downloadPatches(const QString &modName, const QString &key);
    // Fetches the torrent of every delta URL that is not in the session yet (mirror mode).
    void mirrorDeltaPatches();

    // True once every patch torrent of the key's latest request is in the session, finished and
    // (with setWritesOnDisk) known to have its writes on disk, and none of its fetches is pending
    // or failed.
    bool patchesDownloaded(const QString &key) const;
    // Whether any patch of the delta URL list applies to the mod's current folder.
    bool patchAvailable(const QString &modName);
    std::int64_t totalWantedDone(const QString &key) const;

    lt::torrent_handle handleForKey(const QString &key) const;
    // Every patch torrent of the key's latest request that is in the session.
    QList<lt::torrent_handle> handlesForKey(const QString &key) const;
    QString urlForHandle(const lt::torrent_handle &handle) const;
    QList<lt::torrent_handle> patchHandles() const;

    // Delta hash of the mod's folder below the download path.
    QString localDeltaHash(const QString &modName) const;

    void setDeltaUrls(const QList<QString> &deltaUrls);
    void setSession(lt::session *session);
    // Time limit of one torrent-file fetch.
    void setFetchTimeout(int milliseconds);
    // Asked with the status of each patch torrent, finished or not: whether the archive holds
    // what libtorrent reports finished. The engine answers from its flushes of the torrent;
    // without it, finished alone counts.
    void setWritesOnDisk(std::function<bool(const lt::torrent_status &)> writesOnDisk);

    // Forgets the key's request (its mod left the patch queue).
    void forgetKey(const QString &key);

signals:
    // A fetch, conversion or add for the key's patches failed; the key will never be complete.
    void patchDlFailed(const QString &key);

private:
    void fetch(const QString &url);
    void handleFetched(const QString &url, QNetworkReply *reply);
    void failUrl(const QString &url);
    // Adds the downloaded torrent; an invalid handle when it cannot be used.
    lt::torrent_handle addPatchTorrent(const QString &url, const QByteArray &data, bool mirror);

    // Per key, the delta URLs of its latest request, in the order of application.
    QHash<QString, QList<QString>> urlsByKey;
    // Per delta URL, the patch torrent added from it.
    QHash<QString, lt::torrent_handle> handleByUrl;
    // Keys of which a fetch failed since their latest request.
    QSet<QString> failedKeys;
    // URLs whose torrent file is being fetched: one fetch per URL, shared by every key waiting.
    QSet<QString> fetchingUrls;
    // URLs fetched for mirroring: their torrents run at once, outside the session's queue.
    QSet<QString> mirroredUrls;
    QNetworkAccessManager networkManager;
    QList<QString> deltaUrlList;
    lt::session *session = nullptr;
    std::function<bool(const lt::torrent_status &)> writesOnDisk;
    int fetchTimeoutMs = 30000;
};
