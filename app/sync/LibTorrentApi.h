#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/time.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include "foundation/FileUtils.h"
#include "sync/ISync.h"
#include "sync/SessionOptions.h"

class AlertHandler;
class DeltaManager;
class PboChecker;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class SettingsModel;
class StorageMoveManager;

// The synchronisation engine: one libtorrent session in which every mod folder is one torrent,
// known by the mod's key (the URL of its torrent file). Built on the main thread, it moves itself
// to the worker thread and lives there: every table below is touched on that thread only, and
// callers on other threads use just the posted operations and the atomic reads.
//
// The implementation is split by concern: LibTorrentApi.cpp (construction, session,
// alert tick, shutdown), LibTorrentApiStateFiles.cpp (the .torrent/.link/.fastresume files),
// LibTorrentApiFolders.cpp (adding and removing folders, delta patching hand-offs),
// LibTorrentApiControl.cpp (pause, check, move, limits, port), LibTorrentApiRecheck.cpp (the
// engine's rechecks and the repair after them) and LibTorrentApiQueries.cpp.
class LibTorrentApi final : public QObject, public virtual ISync
{
    Q_OBJECT
    Q_INTERFACES(ISync)
    Q_DISABLE_COPY_MOVE(LibTorrentApi)

public:
    LibTorrentApi();
    explicit LibTorrentApi(const QList<QString> &deltaUrls);
    ~LibTorrentApi() override;

    // ISync
    void mirrorDeltaPatches() override;
    QList<QString> deltaUrls() override;
    void disableDeltaUpdates() override;
    void enableDeltaUpdates() override;
    bool checkFolder(const QString &key) override;
    QList<QString> folderKeys() override;
    bool folderNoPeers(const QString &key) override;
    bool folderMovingFiles(const QString &key) override;
    bool folderReady(const QString &key) override;
    bool folderQueued(const QString &key) override;
    bool folderChecking(const QString &key) override;
    bool folderDownloading(const QString &key) override;
    void setDeltaUrls(const QList<QString> &deltaUrls) override;
    void moveFolder(const QString &key, const QString &path, bool replace) override;
    void setFolderPaused(const QString &key, bool paused) override;
    bool folderPatching(const QString &key) override;
    bool folderDownloadingPatches(const QString &key) override;
    bool folderExtractingPatch(const QString &key) override;
    void removeFolder(const QString &key) override;
    // Removes the key's torrent as removeFolder does and keeps the reason for folderError, so that
    // a mod left without its torrent says why.
    void removeFolderFor(const QString &key, const QString &reason);
    QSet<QString> folderFilesUpper(const QString &key) override;
    bool folderExists(const QString &key) override;
    bool folderPaused(const QString &key) override;
    QString folderError(const QString &key) override;
    QString folderPath(const QString &key) override;
    std::int64_t downloadSpeed() const override;
    std::int64_t uploadSpeed() const override;
    void setMaxUpload(int limitKiBs) override;
    void setMaxDownload(int limitKiBs) override;
    bool ready() const override;
    void setPort(int port) override;
    bool addFolder(const QString &key, const QString &name) override;
    void forceStartFolder(const QString &key) override;
    std::int64_t folderTotalSize(const QString &key) override;
    std::int64_t folderTotalWanted(const QString &key) override;
    std::int64_t folderTotalWantedDone(const QString &key) override;
    void removeUnusedFolders(const QSet<QString> &keysInUse) override;
    bool folderCheckingPatches(const QString &key) override;
    bool folderFlushing(const QString &key) override;

    // Called by the mods on the worker thread.
    // Whether the key has no torrent because its torrent file could not be fetched: no answer in
    // time, or an error for an answer (a 404, a refused connection), as a server that is
    // restarting gives. Another fetch may bring it; the key's other refusals stay what they are.
    bool fetchFailed(const QString &key) const;
    void removeParams(const QString &key);
    void truncateOvergrownFiles(const QString &key);
    // The files of the key's own torrent as it lists them, relative to its folder (folderPath),
    // with "/" separators and in their exact letter case; padding files left out. Empty for an
    // unknown key, without metadata, and for a torrent that lists a file outside its folder.
    QSet<QString> folderFiles(const QString &key);
    // The keys whose torrent is named so, with the folder each torrent lies in (as folderPath
    // gives it). One round trip to libtorrent for all torrents: a mod asks before every add.
    QList<QPair<QString, QString>> foldersNamed(const QString &name);

    // The converted bytes of a torrent file: an error, or parameters that add it paused with the
    // mod download folder as its save path.
    static std::pair<lt::error_code, lt::add_torrent_params> paramsFromTorrentData(const QByteArray &data);
    static QString infoHashHex(const lt::torrent_handle &handle);
    static std::shared_ptr<const lt::torrent_info> torrentFileWithRetry(const lt::torrent_handle &handle);
    static void removeStateFiles(const QString &stem);

    // What the next session binds to (process-wide; set before the engine is built).
    static void setSessionOptions(const SessionOptions &options);
    static SessionOptions sessionOptions();
    // The whole settings pack of a new session.
    static lt::settings_pack settingsPack(const SessionOptions &options, SettingsModel *settings,
                                          bool mirror);
    // The listen port in the settings when it is a number 1-65535, else the default port.
    static int portFromText(const QString &text);
    // A rate limit text in KiB/s as bytes per second; 0 (no limit) for anything that is no
    // number of 1 or more.
    static int rateLimitFromText(const QString &text);
    static int rateLimitBytes(std::int64_t kibPerSecond);

    // Largest torrent file taken from a key; libtorrent refuses bigger ones anyway.
    static constexpr std::int64_t maxTorrentFileBytes = 10000000;

    // Worker thread only.
    void setFetchTimeout(int milliseconds) { m_fetchTimeoutMs = milliseconds; }
    // The first wait before a torrent whose files failed is tried again; it doubles while the
    // tries change nothing.
    void setDiskRetryInterval(int milliseconds) { m_diskRetryMs = milliseconds; }
    // The longest the shutdown waits, resume data and the session's end together.
    void setShutdownDeadline(int milliseconds) { m_shutdownDeadlineMs = milliseconds; }
    // For tests: while held, libtorrent's confirmations that a torrent's writes are on disk are
    // kept back, as a slow disk would delay them; released, they take effect in their order.
    void holdFlushConfirmations(bool hold);
    int heldFlushConfirmations() const { return m_heldFlushes ? int(m_heldFlushes->size()) : 0; }
    // The port the session listens on now; 0 before it listens.
    int listenPort() const;
    // The torrent's status as libtorrent reports it now, for tests and diagnostics.
    std::optional<lt::torrent_status> folderStatus(const QString &key) const;

signals:
    void initCompleted();
    void shutdownCompleted();
    void folderAdded(QString key);

private slots:
    void disableDeltaUpdatesSlot();
    void handleAlerts();
    void handlePatched(QString key, QString modName, bool success);
    void init();
    void initDelta();

private:
    // Life cycle
    void initialise(bool withDelta);
    void createSession();
    void createDeltaManager();
    void replayPostponed();
    void shutdown();
    void dispatchAlerts(const std::vector<lt::alert *> &alerts);
    void refreshStatus(const lt::torrent_handle &handle);
    void handleStorageMoved(const lt::torrent_handle &handle);
    void handleStorageMoveFailed(const lt::torrent_handle &handle, const QString &error);
    void finishMoveFollowUp(const QString &key, bool moved);
    // Ends the moves that libtorrent's save path shows as done; with stalledOnly, only those
    // without progress for a while, and these also when the save path is still the old one.
    void settleMoves(bool stalledOnly);

    // Rechecks and the repair that follows them
    void recheck(const lt::torrent_handle &handle);
    void handleTorrentChecked(const lt::torrent_handle &handle);
    void reAddFromResumeData(const lt::save_resume_data_alert &alert);
    // Finished torrents whose folder is gone are checked again, so that they download it anew.
    void recheckVanishedFolders();

    // State files
    void loadTorrentFiles(const QDir &dir);
    static std::shared_ptr<lt::torrent_info> loadFromFile(const QString &path);
    bool saveTorrentFile(const lt::torrent_handle &handle);
    // Deletes the older stems of the saved keys, unless a torrent of this run still uses them.
    void removeReplacedStems(const QSet<QString> &savedKeys);
    void generateResumeData();
    // Resume data that claims no piece: added from it, the torrent hashes every file it finds.
    static void claimNoPieces(lt::add_torrent_params &params);
    // Writes the torrent's resume data file from params. False, logged, when it is not written.
    static bool writeResumeData(const lt::add_torrent_params &params);
    static bool writeStateFile(const QString &path, const QByteArray &bytes,
                               FileUtils::WriteLogging logging = FileUtils::WriteLogging::EveryWrite);
    static bool ensureSyncFolder();

    // Adding and removing
    bool addFolderGenericAsync(const QString &key, const QString &name);
    // From the state saved in an earlier run. Given distrusted, its pieces are not taken on trust,
    // and distrusted tells whether the saved state says so too.
    lt::torrent_handle addFolderFromParams(const QString &key, const QString &name, bool *distrusted = nullptr);
    void startTorrentFileDownload(const QString &key, const QString &name);
    void handleTorrentFileDownloaded(const QString &key, const QString &name, QNetworkReply *reply);
    // Refuses a torrent that would write outside the mod's own folder or that is in the
    // session under another key already. Logs why.
    bool acceptTorrent(const QString &key, const QString &name, const lt::torrent_info &info);
    // Keeps why the key's add was refused, for folderError, and whether the torrent file could not
    // be fetched, for fetchFailed.
    enum class RefusalKind { Other, FetchFailed };
    void refuse(const QString &key, const QString &reason, RefusalKind kind = RefusalKind::Other);
    void announceAdded(const QString &key, const lt::torrent_handle &handle);
    bool removeFolderPriv(const QString &key);
    // Drops every state the engine keeps for the key besides its torrent.
    void forgetKey(const QString &key);
    void enableDeltaUpdatesPriv();
    void disableDeltaUpdatesNoTorrents();

    // Control
    lt::torrent_handle findHandle(const QString &key) const;
    lt::torrent_handle getHandle(const QString &key) const;
    void setFolderPaused(const lt::torrent_handle &handle, bool paused);
    void truncateOvergrownFiles(const lt::torrent_handle &handle);
    void setMaxUploadPriv(int limitKiBs);
    void setMaxDownloadPriv(int limitKiBs);
    // Applies one of the session's two rate-limit settings, given in KiB/s (0: no limit).
    void applyRateLimit(int setting, int limitKiBs);
    void setPortPriv(int port);

    // Queries: a status per torrent, kept up to date by libtorrent's state updates of each
    // tick and fetched anew only after the engine itself changed the torrent.
    const lt::torrent_status *status(const QString &key, const lt::torrent_handle &handle,
                                     bool logUnknown) const;
    const lt::torrent_status *statusOf(const QString &key, bool logUnknown) const;
    void invalidateStatus(const QString &key) const;
    void applyStateUpdates(std::vector<lt::torrent_status> &statuses);
    bool isPatching(const QString &key) const;
    QString keyForHandle(const lt::torrent_handle &handle) const;

    // Torrents that could not read or write their files (LibTorrentApiDiskErrors.cpp)
    struct DiskError
    {
        // The file system's reason, for folderError.
        QString reason;
        // How much the reason says: a later error of a lower rank does not replace it.
        int rank = 0;
        // Lack of space, quota or a read-only file system: room in the folder cures it.
        bool curedByRoom = false;
        // The failing file as libtorrent names it (may be empty), and how it looked then: any
        // other error lasts until that changes (or a recheck, or the next start).
        QString file;
        QString fileMark;
        // The torrent's save path, whose file system the torrents in it share.
        QString folder;
        QDeadlineTimer nextLook;
        qint64 lookIntervalMs = 0;
        // Resume the torrent libtorrent paused with the error, unless the engine paused it since.
        bool resume = true;
    };
    // The tries of one folder whose torrents wait for room: one probe and one interval for all.
    struct DiskFolder
    {
        qint64 intervalMs = 0;
        QDeadlineTimer nextTry{QDeadlineTimer::Forever};
        // Once its torrents have written again for this long, the folder starts afresh.
        QDeadlineTimer forgetAt{QDeadlineTimer::Forever};
    };
    void recordDiskError(const lt::file_error_alert &alert);
    // Lets the torrents of each folder whose try is due write again when it has room, and those
    // with other errors go on when their failing file has changed.
    void retryDiskErrors();
    void retryFolder(const QString &folder, const QList<lt::torrent_handle> &handles);
    enum class FileLook { Same, Changed, Gone };
    // Whether the file of an error that room does not cure has changed (or the error is gone).
    FileLook lookAtFailingFile(const lt::torrent_handle &handle, DiskError &error);
    void checkChangedFile(const lt::torrent_handle &handle, const DiskError &error);
    void waitForRoom(const QString &folder);
    // Takes the torrent out of upload mode and its error, resuming it unless the engine paused it.
    void writeAgain(const lt::torrent_handle &handle, const lt::torrent_status &status, bool resume);
    void createEmptyFiles(const lt::torrent_handle &handle, const QString &savePath);
    void callPeersAgain(const lt::torrent_handle &handle, const lt::torrent_status &status);
    // The torrent's file failure while its status still shows it, else null.
    const DiskError *diskError(const lt::torrent_status &status) const;
    // The failure of one of the key's patch torrents, for its mod while it waits for them.
    QString patchDiskError(const QString &key) const;
    // A recheck decides anew: the torrent may write and read again.
    void dropDiskError(const lt::torrent_handle &handle);

    // libtorrent reports a torrent finished once its pieces pass their hashes, which may be
    // before their last blocks are in the files: a flush of the torrent marks the moment they are.
    // Kept for the mods' own torrents and for the patch torrents, whose archives the patcher reads.
    struct Flush
    {
        // A flush that libtorrent reports done before this moment may predate the last writes.
        lt::time_point since;
        lt::time_point askedAt;
        // Alerts are stamped by the wall clock, which may step back: asked again after a while.
        QDeadlineTimer askAgain;
        bool done = false;
    };
    void flushWrites(const lt::torrent_finished_alert &alert);
    void askFlush(const lt::torrent_handle &handle, lt::time_point since);
    void handleCacheFlushed(const lt::torrent_handle &handle, lt::time_point flushedAt);
    // Flush alerts were dropped from a full queue: those asked for before count as done.
    void flushAlertsLost(lt::time_point droppedBy);
    // Whether everything libtorrent wrote for the finished torrent is in its files; asks for a
    // flush when that is not known yet.
    bool writesOnDisk(const lt::torrent_status &status);
    // The same for a patch torrent, finished or not: the delta manager hands its mod to the
    // patcher only once this holds for every patch of the mod.
    bool patchWritesOnDisk(const lt::torrent_status &status);

    QTimer *m_alertTimer = nullptr;
    QNetworkAccessManager *m_networkManager = nullptr;
    lt::session *m_session = nullptr;
    QHash<QString, lt::torrent_handle> m_handles;
    QHash<QString, lt::add_torrent_params> m_storedParams;
    QHash<QString, QString> m_stems;
    QSet<QString> m_fetching;
    std::unique_ptr<PboChecker> m_pboChecker;
    AlertHandler *m_alertHandler = nullptr;
    DeltaManager *m_deltaManager = nullptr;
    SettingsModel *m_settings = nullptr;
    QList<QPair<QString, QString>> m_postponed;
    QList<QString> m_deltaUrls;
    StorageMoveManager *m_storageMoves = nullptr;
    std::atomic<std::int64_t> m_downloadRate{0};
    std::atomic<std::int64_t> m_uploadRate{0};
    QSet<QString> m_checking;
    std::atomic<bool> m_ready{false};

    // Older state-file stems of a key (lower case) that the next save of the key replaces.
    QMultiHash<QString, QString> m_staleStems;
    // Moves that paused a running torrent or land on existing files (lower-cased key): what
    // to do once libtorrent reports the move.
    struct MoveFollowUp
    {
        bool recheck = false;
        // Also after a failed move: a PBO check deleted files before the move.
        bool recheckAlways = false;
        bool resume = false;
    };
    QHash<QString, MoveFollowUp> m_moveFollowUps;
    // Torrent-file downloads in flight (key as passed), so shutdown can drop them.
    QHash<QString, QNetworkReply *> m_replies;
    mutable QHash<QString, lt::torrent_status> m_statusCache;
    // Keys the engine changed during this tick and the one before: a state update popped now
    // may have been gathered before the change, so it only makes the key be asked anew.
    mutable QSet<QString> m_touchedKeys;
    QSet<QString> m_touchedBefore;
    // Lower-cased key of each handle of the handle table, for alerts that carry only a handle.
    std::unordered_map<lt::torrent_handle, QString> m_keysByHandle;
    // Moves asked for while a key was delta patched (lower-cased key -> parent folder, replace):
    // carried out when the mod's own torrent is added.
    QHash<QString, QPair<QString, bool>> m_movesAfterPatching;
    // Moves asked for during a PBO check (lower-cased key -> parent folder, replace): carried out
    // when the check ends.
    QHash<QString, QPair<QString, bool>> m_movesAfterCheck;
    // Why the last add of a key (lower case) was refused; cleared by the next add and by removal.
    struct Refusal
    {
        QString reason;
        RefusalKind kind = RefusalKind::Other;
    };
    QHash<QString, Refusal> m_refusals;
    // Keys (lower case) whose recheck, asked for by the engine, has not ended yet.
    QSet<QString> m_rechecking;
    struct ReAdd
    {
        // The torrent's place in the download queue.
        lt::queue_position_t position;
        // It comes back from a disk failure: its bans go.
        bool unban = false;
    };
    // Keys (lower case) whose torrent is added again once its resume data arrives.
    QHash<QString, ReAdd> m_reAdding;
    // Torrents (mods' and patches') whose files failed, until they work again or the torrent leaves.
    std::unordered_map<lt::torrent_handle, DiskError> m_diskErrors;
    // Save path -> its tries, while torrents in it wait for room or have just gone on.
    QHash<QString, DiskFolder> m_diskFolders;
    qint64 m_diskRetryMs = 5000;
    // Finished torrents (mods' and patches') whose writes are being flushed or are known on disk.
    std::unordered_map<lt::torrent_handle, Flush> m_flushes;
    // Flush confirmations kept back while a test holds them (see holdFlushConfirmations).
    std::optional<std::vector<std::pair<lt::torrent_handle, lt::time_point>>> m_heldFlushes;
    int m_fetchTimeoutMs = 30000;
    int m_shutdownDeadlineMs = 15000;
    QDeadlineTimer m_shutdownDeadline;
    bool m_shutDown = false;
};
