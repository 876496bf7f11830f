#pragma once

#include <cstdint>

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

// The synchronisation engine as the rest of the program sees it. Every mod folder is identified by
// its key, the URL of its torrent file. Callers on the worker thread may use every operation;
// callers on other threads use only the posted operations and the atomic reads (downloadSpeed,
// uploadSpeed, ready).
class ISync
{
public:
    virtual ~ISync() = default;

    virtual void mirrorDeltaPatches() = 0;
    virtual QList<QString> deltaUrls() = 0;
    virtual void disableDeltaUpdates() = 0;
    virtual void enableDeltaUpdates() = 0;
    virtual bool checkFolder(const QString &key) = 0;
    virtual QList<QString> folderKeys() = 0;
    virtual bool folderNoPeers(const QString &key) = 0;
    virtual bool folderMovingFiles(const QString &key) = 0;
    virtual bool folderReady(const QString &key) = 0;
    virtual bool folderQueued(const QString &key) = 0;
    virtual bool folderChecking(const QString &key) = 0;
    virtual bool folderDownloading(const QString &key) = 0;
    virtual void setDeltaUrls(const QList<QString> &deltaUrls) = 0;
    virtual void moveFolder(const QString &key, const QString &path, bool replace) = 0;
    virtual void setFolderPaused(const QString &key, bool paused) = 0;
    virtual bool folderPatching(const QString &key) = 0;
    virtual bool folderDownloadingPatches(const QString &key) = 0;
    virtual bool folderExtractingPatch(const QString &key) = 0;
    virtual void removeFolder(const QString &key) = 0;
    virtual QSet<QString> folderFilesUpper(const QString &key) = 0;
    virtual bool folderExists(const QString &key) = 0;
    virtual bool folderPaused(const QString &key) = 0;
    virtual QString folderError(const QString &key) = 0;
    virtual QString folderPath(const QString &key) = 0;
    virtual std::int64_t downloadSpeed() const = 0;
    virtual std::int64_t uploadSpeed() const = 0;
    virtual void setMaxUpload(int limitKiBs) = 0;
    virtual void setMaxDownload(int limitKiBs) = 0;
    virtual bool ready() const = 0;
    virtual void setPort(int port) = 0;
    virtual bool addFolder(const QString &key, const QString &name) = 0;
    virtual void forceStartFolder(const QString &key) = 0;
    virtual std::int64_t folderTotalSize(const QString &key) = 0;
    virtual std::int64_t folderTotalWanted(const QString &key) = 0;
    virtual std::int64_t folderTotalWantedDone(const QString &key) = 0;
    virtual void removeUnusedFolders(const QSet<QString> &keysInUse) = 0;
    virtual bool folderCheckingPatches(const QString &key) = 0;
    // The torrent is complete and its last writes are not yet confirmed to be in the files: it
    // is not ready, and nothing else is going on either.
    virtual bool folderFlushing(const QString &key) = 0;
};

Q_DECLARE_INTERFACE(ISync, "ISync")
