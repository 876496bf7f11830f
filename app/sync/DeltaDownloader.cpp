#include "sync/DeltaDownloader.h"

#include <QNetworkReply>

QList<QString> Morvane::getDeltaUrlsForMod(const QString &, const QString &, const QList<QString> &)
{
    return {};
}

DeltaDownloader::DeltaDownloader(QObject *parent) : QObject(parent) {}

DeltaDownloader::~DeltaDownloader() = default;

bool DeltaDownloader::downloadPatches(const QString &, const QString &) { return false; }
void DeltaDownloader::mirrorDeltaPatches() {}
bool DeltaDownloader::patchesDownloaded(const QString &) const { return false; }
bool DeltaDownloader::patchAvailable(const QString &) { return false; }
std::int64_t DeltaDownloader::totalWantedDone(const QString &) const { return 0; }
lt::torrent_handle DeltaDownloader::handleForKey(const QString &) const { return {}; }
QString DeltaDownloader::urlForHandle(const lt::torrent_handle &) const { return {}; }
QList<lt::torrent_handle> DeltaDownloader::patchHandles() const { return handleByUrl.values(); }
QString DeltaDownloader::localDeltaHash(const QString &) const { return {}; }
void DeltaDownloader::setDeltaUrls(const QList<QString> &deltaUrls) { deltaUrlList = deltaUrls; }
void DeltaDownloader::setSession(lt::session *s) { session = s; }
void DeltaDownloader::setFetchTimeout(int milliseconds) { fetchTimeoutMs = milliseconds; }
void DeltaDownloader::forgetKey(const QString &) {}
void DeltaDownloader::fetch(const QString &) {}
void DeltaDownloader::handleFetched(const QString &, QNetworkReply *) {}
void DeltaDownloader::failUrl(const QString &) {}
lt::torrent_handle DeltaDownloader::addPatchTorrent(const QString &, const QByteArray &, bool)
{
    return {};
}
