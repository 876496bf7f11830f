#pragma once

#include <atomic>
#include <cstdint>

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

class Console;
class DeltaStaging;

// Applies and generates delta patches. An archive "<mod>.<index>.<hash>.7z" holds one folder
// "delta_patch" with, for every file that changed, its VCDIFF delta under the file's relative path
// plus ".vcdiff", and every new file whole.
//
// Applying brings a mod folder forward along the chain of archives that starts at the folder's
// delta hash. Every archive is checked and unpacked into a fresh working folder, every changed
// file rebuilt with xdelta3 into a staging store, and only when every archive of the chain has
// succeeded are the files moved into the mod folder; any failure leaves the folder as it was.
//
// In the program the patcher lives on the "Patcher Thread": work arrives only as the queued
// patchDirSync, results leave only by patched. The command line uses patchAbsolutePath and delta on
// the main thread. isBusy, isPatching, isExtracting, patchedBytes and requestAbort may be called
// from any thread.
class DeltaPatcher final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeltaPatcher)

public:
    // The patches folder: where patchDirSync finds archives and delta writes them.
    explicit DeltaPatcher(const QString &patchesDir, QObject *parent = nullptr);
    // No patches folder: for applying one given archive (the command line).
    DeltaPatcher();
    ~DeltaPatcher() override;

    // The chain of archive names that leads from the folder's current version to the mod's newest
    // patch, in the order of application; empty when there is none.
    static QList<QString> filterPatches(const QString &modPath, const QList<QString> &fileNames);
    // The highest patch index of the mod among the names, -1 when there is none.
    static int latestPatchIndex(const QString &modName, const QList<QString> &fileNames);

    // Applies one archive of the patches folder.
    bool patch(const QString &patchFileName, const QString &modPath);
    // Applies one archive given by its path.
    bool patchAbsolutePath(const QString &patchPath, const QString &modPath);

    // Writes the patch from oldPath to newPath into the patches folder. True when an archive was
    // written and kept.
    bool delta(const QString &oldPath, QString newPath);
    // Deletes the archives of the patches folder that start from the version in latestPath, and
    // returns their names.
    static QList<QString> removePatchesFromLatest(const QString &latestPath, const QString &patchesDir);

    bool isBusy() const;
    bool isPatching(const QString &modName) const;
    bool isExtracting() const { return extracting.load(); }
    std::int64_t patchedBytes(const QString &modName) const;

    // What applying a chain may write into its working folder (unpacked archives and rebuilt
    // files together): four times the mod folder's size plus this allowance. An archive that
    // lists more is refused before it is unpacked, and a decode that writes past what is left is
    // stopped, so a small hostile patch cannot fill the disk.
    static constexpr std::int64_t defaultSizeAllowance = std::int64_t(1) << 30;
    void setSizeAllowance(std::int64_t bytes) { sizeAllowance = bytes; }

    // Besides, a run never writes into what is free on the mod folder's disk less this margin, so
    // that a patch that would fill the disk is refused while the settings and the log can still
    // be written. Measured afresh before each archive is unpacked and each file is rebuilt.
    static constexpr std::int64_t defaultFreeSpaceMargin = std::int64_t(256) << 20;
    void setFreeSpaceMargin(std::int64_t bytes) { freeSpaceMargin = bytes; }

    // Ends the running patch at its next step (a running tool is killed); the mod folder is left as
    // it was and the result is a failure. Stays in force for the patcher's life.
    void requestAbort() { abortRequested.store(true); }

signals:
    void patched(QString modPath, bool success);

private slots:
    void patchDirSync(QString modPath);
    bool compress(const QString &archivePath, const QString &folder);

private:
    bool applyChain(const QStringList &archives, const QString &modPath);
    bool applyArchive(const QString &archive, DeltaStaging &staging, const QString &modPath,
                      std::int64_t sizeLimit);
    bool listArchive(const QString &archive, const QString &listingFile);
    // Unpacks into folder when the archive lists at most room bytes; listed gets what it lists.
    bool extract(const QString &archivePath, const QString &folder, std::int64_t room,
                 std::int64_t *listed);
    // fileSizeCap >= 0: no file the tool writes may grow past it (set in the tool before it runs),
    // and watchedFile (when given) is looked at while the tool runs and once it has ended;
    // sizeCapHit tells whether the tool was stopped or refused for it.
    bool runTool(const QString &program, const QStringList &arguments, std::int64_t fileSizeCap = -1,
                 const QString &watchedFile = QString(), bool *sizeCapHit = nullptr);
    // What may still be written into folder's file system: its free space less the margin; the
    // largest value when the file system cannot be asked.
    std::int64_t roomOnDisk(const QString &folder) const;
    // Says how the disk limits a refused run when its free space, less the margin, is the room.
    QString diskNote(std::int64_t room, const QString &folder) const;
    void setCurrentMod(const QString &modName);
    QList<QString> patchFileNames() const;

    std::atomic<std::int64_t> bytesProcessed{0};
    std::atomic<bool> extracting{false};
    std::atomic<bool> abortRequested{false};
    std::int64_t sizeAllowance = defaultSizeAllowance;
    std::int64_t freeSpaceMargin = defaultFreeSpaceMargin;
    QFileInfo patchesDir;
    QString currentMod;
    Console *console;
    mutable QMutex mutex;
};
