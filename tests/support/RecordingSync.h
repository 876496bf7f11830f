/*
 * Both doubles append one formatted string per recorded call to a public list, so a test can check
 * order, count and arguments with a single list comparison. The sync double records settings
 * changes and answers its queries with fixed values, whatever was called before. The mover also
 * hands back data that the test fills in beforehand. Nothing here locks, so recording and reading
 * a list must not overlap on different threads.
 */
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include "foundation/IModFolderMover.h"
#include "sync/ISync.h"

// Records what the store passes to the engine; every other operation is inert.
class RecordingSync final : public ISync
{
public:
    QStringList calls;

    // The exact text matters to whoever compares the list: a limit of 50 gives "up 50", and a
    // second call adds a second entry instead of replacing the first.
    void setMaxUpload(int limit) override { calls << QStringLiteral("up %1").arg(limit); }
    void setMaxDownload(int limit) override { calls << QStringLiteral("down %1").arg(limit); }
    void setPort(int port) override { calls << QStringLiteral("port %1").arg(port); }
    void enableDeltaUpdates() override { calls << QStringLiteral("delta on"); }
    void disableDeltaUpdates() override { calls << QStringLiteral("delta off"); }

    void mirrorDeltaPatches() override {}
    // Stays empty even after setDeltaUrls(), which drops its argument.
    QList<QString> deltaUrls() override { return {}; }
    bool checkFolder(const QString &) override { return false; }
    QList<QString> folderKeys() override { return {}; }
    bool folderNoPeers(const QString &) override { return false; }
    bool folderMovingFiles(const QString &) override { return false; }
    bool folderReady(const QString &) override { return false; }
    bool folderQueued(const QString &) override { return false; }
    bool folderChecking(const QString &) override { return false; }
    bool folderDownloading(const QString &) override { return false; }
    void setDeltaUrls(const QList<QString> &) override {}
    void moveFolder(const QString &, const QString &, bool) override {}
    void setFolderPaused(const QString &, bool) override {}
    bool folderPatching(const QString &) override { return false; }
    bool folderDownloadingPatches(const QString &) override { return false; }
    bool folderExtractingPatch(const QString &) override { return false; }
    void removeFolder(const QString &) override {}
    QSet<QString> folderFilesUpper(const QString &) override { return {}; }
    bool folderExists(const QString &) override { return false; }
    bool folderPaused(const QString &) override { return false; }
    QString folderError(const QString &) override { return {}; }
    QString folderPath(const QString &) override { return {}; }
    std::int64_t downloadSpeed() const override { return 0; }
    std::int64_t uploadSpeed() const override { return 0; }
    // The one query that answers true, so a caller that asks for readiness first takes its ready
    // path at once.
    bool ready() const override { return true; }
    bool addFolder(const QString &, const QString &) override { return false; }
    void forceStartFolder(const QString &) override {}
    std::int64_t folderTotalSize(const QString &) override { return 0; }
    std::int64_t folderTotalWanted(const QString &) override { return 0; }
    std::int64_t folderTotalWantedDone(const QString &) override { return 0; }
    void removeUnusedFolders(const QSet<QString> &) override {}
    bool folderCheckingPatches(const QString &) override { return false; }
    bool folderFlushing(const QString &) override { return false; }
};

// Stands in for the tree model when the download folder changes: reports the collisions it is
// given and records the moves asked for.
class RecordingMover final : public IModFolderMover
{
public:
    // Filled by the test before the call; the same list is returned for whatever path is asked.
    QStringList collisions;
    QStringList calls;

    // The flag is formatted as a number: true gives "move 1", false "move 0".
    void moveFiles(bool moveFiles) override { calls << QStringLiteral("move %1").arg(moveFiles); }
    QStringList collidingModDirs(const QString &path) override
    {
        // The query goes into the same list as the moves, so a test can tell whether it came
        // before them.
        calls << QStringLiteral("collisions ") + path;
        return collisions;
    }
};
