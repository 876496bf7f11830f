#pragma once

#include <atomic>
#include <cstdint>

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include "model/IMod.h"
#include "model/SyncItem.h"

class ISync;
class LibTorrentApi;
class ModAdapter;
class QTimer;
class SettingsModel;

// One mod folder kept identical to its published torrent. There is one Mod per key in the whole
// model, shared by the adapters of every repository that lists the key. Built on the main thread,
// it moves itself to the worker thread and lives there beside the engine, whose operations it
// calls directly: it decides whether its torrent runs, derives its status and byte counts once a
// second, runs the completion work after a finished download and moves its files when the
// download folder changes. The main thread only reads it and posts requests to it.
class Mod final : public SyncItem, public virtual IMod
{
    Q_OBJECT
    Q_INTERFACES(IMod)

public:
    Mod(const QString &name, const QString &key, LibTorrentApi *engine);
    ~Mod() override;

    // ISyncItem / IMod
    bool optional() const override;
    bool ticked() const override;
    void checkboxClicked() override;
    void check() override;
    QString progressText() override;
    bool isActive() const override;
    void processCompletion() override;

    QString key() const;
    std::int64_t totalWanted() const;
    std::int64_t totalWantedDone() const;

    // Posted to the worker thread; returns at once.
    void moveFiles(bool replace);
    void startUpdates();
    // Waits for the worker thread; never call it there.
    void stopUpdates();
    // Posted to the worker thread; returns at once. A later startUpdates runs after it.
    void postStopUpdates();
    // Posted to the worker thread: a wanted mod the engine could not add because its torrent file
    // could not be fetched is added again.
    void retryFailedAdd();

    // Whether the mod's work should hold back a change of the repository document (any thread).
    bool holdsBackUpdates() const;
    // The rule: checks, patching, extraction and moves always hold it back; a download and the
    // pending states before it ("Starting...", "Queued", "Waiting...", "No Peers") only while the
    // mod made progress (its torrent added, bytes done changed) within the stall limit; errors
    // and settled states never do.
    static bool holdsBackUpdates(const QString &status, std::int64_t msWithoutProgress);
    // Five minutes; tests shorten it.
    static void setStallLimit(std::int64_t milliseconds);

    // The mod's folder below the current download folder; empty when the name is no usable
    // folder name or no download folder is set, so it never names the download folder itself.
    QString path() const;

    // Why the mod's folder is another mod's for this run (a mod with another key listed before it
    // under the same folder holds it), as its status shows it; empty while the folder is its own.
    // A mod whose folder is held never reaches the engine. Any thread.
    QString folderHeldBy() const;
    // Set by the model build at every build, for a new mod before its adapters are made; a change
    // re-evaluates the mod on its thread. True when the text changed.
    bool setFolderHeldBy(const QString &holder);

    // Worker thread.
    void updateStatus();
    // Deletes what the torrent does not list, inside the torrent's own folder only, which must
    // lie directly in the given download folder, carry the mod's name and keep clear of the
    // program's own folders.
    void deleteExtraFiles(const QString &downloadFolder);
    // Has the engine remove another torrent that occupies this mod's folder; true when it did.
    bool removeConflicting();
    void moveFilesNow(bool replace);
    bool stop();
    void refreshActive();
    bool activeNow() const;
    bool allRepositoriesInactive() const;
    void setProcessed(bool reset);

    // "done / total" in whole MiB, rounded up; "???" when either count is unknown (negative).
    static QString formatProgress(std::int64_t totalWanted, std::int64_t totalWantedDone);

    // What one evaluation of the status rules decides.
    enum class StatusAction {
        Set,            // set the status
        ResetProcessed, // set the status and empty the processed marker (a download began)
        Complete,       // the completion step: work due unless done for this key, then "Ready"
        Undetermined,   // no rule applies
    };
    struct StatusDecision
    {
        QString status;
        StatusAction action = StatusAction::Set;
    };
    // The status rules, asking the engine only as far as the first rule that holds. An error
    // the engine reports wins over every state but a running move.
    static StatusDecision decideStatus(ISync &engine, const QString &key, const QString &currentStatus,
                                       bool wanted);

signals:
    void fileSizeInitialized(int64_t newSize);

public slots:
    void appendModAdapter(ModAdapter *adapter);
    void forceCheck();
    void repositoryChanged();
    void removeModAdapter(ModAdapter *modAdapter);

private slots:
    void update();
    void init();
    void threadConstructor();
    void onFolderAdded(QString key);
    void stopUpdatesSlot();
    void startUpdatesSlot();
    void checkboxClickedSlot();

private:
    Q_DISABLE_COPY_MOVE(Mod)

    QList<ModAdapter *> adapters() const;
    bool wanted() const;
    // Judges the mod's folder under the current download folder against the folders the program
    // owns; true when the mod is refused. A new refusal is logged with the repositories and key.
    bool refreshRefusal();
    // The names of the repositories that list the mod, for log lines.
    QString repositoryNames() const;
    // Keeps the folder a safe root while the torrent's files lie there; one root at a time.
    void holdSafeRoot(const QString &folder);
    void releaseSafeRoot();
    // Adds the torrent unless the mod stopped being wanted meanwhile.
    void addOwnTorrent();
    void noteProgress();

    LibTorrentApi *const m_engine;
    std::atomic<std::int64_t> m_totalWantedDone{-1};
    std::atomic<std::int64_t> m_totalWanted{-1};
    QList<ModAdapter *> m_adapters;
    mutable QMutex m_adaptersMutex;
    const QString m_key;
    QTimer *m_updateTimer = nullptr;
    bool m_movePending = false;
    bool m_pendingReplace = true;
    // stop() paused the torrent and its updates.
    bool m_stopped = false;
    std::atomic<bool> m_active{false};
    SettingsModel *const m_settings;
    // The download folder that holds the torrent's files as far as the mod knows: the setting
    // when the mod was built, the destination after each move. The setting itself changes before
    // the mods move, so it cannot tell where the files still are.
    QString m_filesFolder;
    // Why the mod's folder may not be synchronised (it is, holds or lies in a folder of the
    // program's own); empty while it may. Worker thread only.
    QString m_refusal;
    // The old folder this mod added to the deletion guard's roots, while its files lie there.
    QString m_heldRoot;
    // When the mod last made progress (monotonic clock, ms), and the bytes done it last saw (-1
    // before the first figure; worker thread only).
    std::atomic<std::int64_t> m_lastProgressMs{0};
    // Whether m_active has been worked out once (worker thread writes, any thread reads).
    std::atomic<bool> m_activeKnown{false};
    std::int64_t m_lastDoneSeen = -1;
    mutable QMutex m_heldByMutex;
    QString m_heldBy;
};
