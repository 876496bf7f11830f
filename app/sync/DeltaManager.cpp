#include "sync/DeltaManager.h"

DeltaManager::DeltaManager(const QList<QString> &deltaUrls, lt::session *s, QObject *parent)
    : QObject(parent), session(s)
{
    patcherThread.setObjectName(QStringLiteral("Patcher Thread"));
    downloader.setSession(s);
    downloader.setDeltaUrls(deltaUrls);
}

DeltaManager::~DeltaManager()
{
    patcherThread.quit();
    patcherThread.wait();
}

bool DeltaManager::patchAvailable(const QString &modName) { return downloader.patchAvailable(modName); }
bool DeltaManager::patch(const QString &, const QString &) { return false; }
void DeltaManager::setDeltaUrls(const QList<QString> &deltaUrls) { downloader.setDeltaUrls(deltaUrls); }
void DeltaManager::removeStalePatches(const QList<QString> &, const QSet<QString> &) {}
bool DeltaManager::isPatching(const QString &key) const { return queuedMods.contains(key); }
bool DeltaManager::isDownloadingPatches(const QString &key) const { return downloadingKeys.contains(key); }
bool DeltaManager::isWaitingToPatch(const QString &) const { return false; }
bool DeltaManager::isExtractingPatch(const QString &) const { return false; }
bool DeltaManager::isApplyingPatch(const QString &) const { return false; }
std::int64_t DeltaManager::totalWantedDone(const QString &) const { return -1; }
QString DeltaManager::modNameForKey(const QString &key) const { return queuedMods.value(key); }
QHash<QString, QString> DeltaManager::pendingPatches() const { return queuedMods; }
lt::torrent_handle DeltaManager::handleForKey(const QString &key) const { return downloader.handleForKey(key); }
QString DeltaManager::urlForHandle(const lt::torrent_handle &h) const { return downloader.urlForHandle(h); }
QList<lt::torrent_handle> DeltaManager::patchHandles() const { return downloader.patchHandles(); }
void DeltaManager::setFetchTimeout(int milliseconds) { downloader.setFetchTimeout(milliseconds); }
void DeltaManager::mirrorDeltaPatches() { downloader.mirrorDeltaPatches(); }
void DeltaManager::handlePatched(QString, bool) {}
void DeltaManager::update() {}
void DeltaManager::handleDownloadFailed(const QString &) {}
void DeltaManager::finish(const QString &, bool) {}
QString DeltaManager::nextDownloadedKey() const { return {}; }
QSet<QString> DeltaManager::patchFilesInSession() const { return {}; }
