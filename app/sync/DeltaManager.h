#pragma once

#include <cstdint>
#include <functional>

#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThread>
#include <QTimer>

#include "sync/DeltaDownloader.h"

class DeltaPatcher;

// Runs delta patching for the engine: queues the mods the engine hands over, has the downloader
// fetch their patch torrents, hands each mod whose patches are complete to the DeltaPatcher on the
// "Patcher Thread", one at a time, and reports the result with patched(). Lives on the worker
// thread; the engine creates it as its child and deletes it there.
class DeltaManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeltaManager)

public:
    DeltaManager(const QList<QString> &deltaUrls, lt::session *session, QObject *parent = nullptr);
    // Stops the Patcher Thread; returns only after any running patch has ended.
    ~DeltaManager() override;

    bool patchAvailable(const QString &modName);
    bool patch(const QString &modName, const QString &key);
    // Takes the key off the queue without a result (its mod left the repositories). A patch that
    // already runs finishes, but its result is dropped. False when the key is not queued.
    bool cancel(const QString &key);
    void setDeltaUrls(const QList<QString> &deltaUrls);
    // Deletes the files of the patches folder that no delta URL names, except the files of
    // torrents still in the session (inUse: file names).
    static void removeStalePatches(const QList<QString> &deltaUrls,
                                   const QSet<QString> &inUse = {});

    bool isPatching(const QString &key) const;
    bool isDownloadingPatches(const QString &key) const;
    bool isWaitingToPatch(const QString &key) const;
    bool isExtractingPatch(const QString &key) const;
    bool isApplyingPatch(const QString &key) const;
    // Bytes done of the key's patch torrents, or of the patch being applied; -1 when not queued.
    std::int64_t totalWantedDone(const QString &key) const;
    QString modNameForKey(const QString &key) const;
    // The mods waiting for or in delta patching: key -> mod folder name.
    QHash<QString, QString> pendingPatches() const;

    lt::torrent_handle handleForKey(const QString &key) const;
    QList<lt::torrent_handle> handlesForKey(const QString &key) const;
    QString urlForHandle(const lt::torrent_handle &handle) const;
    QList<lt::torrent_handle> patchHandles() const;

    // Time limit of one patch torrent-file fetch (tests shorten it).
    void setFetchTimeout(int milliseconds);
    // See DeltaDownloader::setWritesOnDisk.
    void setWritesOnDisk(std::function<bool(const lt::torrent_status &)> writesOnDisk);

public slots:
    void mirrorDeltaPatches();

signals:
    void patched(QString key, QString modName, bool success);

private slots:
    void handlePatched(QString modPath, bool success);
    void update();

private:
    void handleDownloadFailed(const QString &key);
    // By value: the key is dropped from the tables that a caller's reference may point into.
    void finish(QString key, bool success);
    // Takes the key off every table; returns its mod name.
    QString dropKey(const QString &key);
    QString nextDownloadedKey() const;
    QSet<QString> patchFilesInSession() const;

    // The patch queue: mod key -> mod folder name, from patch() until the result is reported.
    QHash<QString, QString> queuedMods;
    DeltaDownloader downloader;
    DeltaPatcher *patcher = nullptr;
    // Keys whose patches are being fetched, until their mod is handed to the patcher.
    QSet<QString> downloadingKeys;
    // Keys in the order they were queued, so mods are patched first come, first served.
    QList<QString> queueOrder;
    // The key whose mod the patcher has been given, until its result arrives.
    QString patchingKey;
    // Set when patchingKey was cancelled: its result is dropped.
    bool patchingCancelled = false;
    QThread patcherThread;
    QTimer updateTimer;
    lt::session *session = nullptr;
};
