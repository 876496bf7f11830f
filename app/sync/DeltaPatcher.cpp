#include "sync/DeltaPatcher.h"

#include <algorithm>
#include <limits>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>
#include <QProcess>
#include <QScopeGuard>

#include "foundation/ArchiveEntryCheck.h"
#include "foundation/Console.h"
#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"
#include "foundation/ToolCommands.h"
#include "platform/ToolPaths.h"
#include "sync/DeltaArchiveCheck.h"
#include "sync/DeltaFileWalk.h"
#include "sync/DeltaHash.h"
#include "sync/DeltaPatchName.h"
#include "sync/DeltaStaging.h"

namespace {

// How often a blocking tool run looks whether the patch was asked to stop.
constexpr int abortPollMs = 100;

const QString vcdiffSuffix = QStringLiteral(".vcdiff");

std::int64_t folderSize(const QString &folder)
{
    std::int64_t total = 0;
    for (const DeltaFileWalk::Entry &entry : DeltaFileWalk::entries(folder))
        total += entry.size;
    return total;
}

QString modNameOf(const QString &modPath)
{
    return QFileInfo(QDir::cleanPath(modPath)).fileName();
}

} // namespace

DeltaPatcher::DeltaPatcher(const QString &patchesDirectory, QObject *parent)
    : QObject(parent), patchesDir(patchesDirectory), console(new Console(this))
{
}

DeltaPatcher::DeltaPatcher() : DeltaPatcher(QString()) {}

DeltaPatcher::~DeltaPatcher() = default;

std::int64_t DeltaPatcher::roomOnDisk(const QString &folder) const
{
    const std::int64_t free = FileUtils::availableBytes(folder);
    if (free < 0)
        return std::numeric_limits<std::int64_t>::max();
    return std::max<std::int64_t>(0, free - freeSpaceMargin);
}

QString DeltaPatcher::diskNote(std::int64_t room, const QString &folder) const
{
    const std::int64_t free = FileUtils::availableBytes(folder);
    if (free < 0 || std::max<std::int64_t>(0, free - freeSpaceMargin) > room)
        return {};
    return QStringLiteral(" (the disk has ") + QString::number(free) + QStringLiteral(" bytes free, and ")
        + QString::number(freeSpaceMargin) + QStringLiteral(" of them are kept free)");
}

void DeltaPatcher::setCurrentMod(const QString &modName)
{
    QMutexLocker lock(&mutex);
    currentMod = modName;
}

bool DeltaPatcher::isBusy() const
{
    QMutexLocker lock(&mutex);
    return !currentMod.isEmpty();
}

bool DeltaPatcher::isPatching(const QString &modName) const
{
    QMutexLocker lock(&mutex);
    return !currentMod.isEmpty() && currentMod == modName;
}

std::int64_t DeltaPatcher::patchedBytes(const QString &modName) const
{
    return isPatching(modName) ? bytesProcessed.load() : 0;
}

QList<QString> DeltaPatcher::patchFileNames() const
{
    return QDir(patchesDir.absoluteFilePath())
        .entryList(QDir::Files, QDir::Name | QDir::IgnoreCase);
}

void DeltaPatcher::patchDirSync(QString modPath)
{
    const QList<QString> fileNames = patchFileNames();
    const QString modName = modNameOf(modPath);
    setCurrentMod(modName);

    const QList<QString> chain = filterPatches(modPath, fileNames);
    bool success = false;
    if (chain.isEmpty()) {
        LOG_ERROR << "No patches found for " << modName << " from " << QStringList(fileNames)
                  << " hash = " << computeDeltaHash(modPath);
    } else {
        LOG_INFO << "Patching " << modName << " with " << QStringList(chain) << " ...";
        QStringList archives;
        for (const QString &name : chain)
            archives << patchesDir.absoluteFilePath() + QLatin1Char('/') + name;
        success = applyChain(archives, modPath);
    }
    bytesProcessed.store(0);
    // Idle before the result goes out, so the manager may hand over the next mod at once.
    setCurrentMod(QString());
    emit patched(modPath, success);
}

int DeltaPatcher::latestPatchIndex(const QString &modName, const QList<QString> &fileNames)
{
    int latest = -1;
    for (const QString &fileName : fileNames) {
        const DeltaPatchName name = DeltaPatchName::parse(fileName);
        if (name.belongsTo(modName))
            latest = std::max(latest, name.index);
    }
    return latest;
}

QList<QString> DeltaPatcher::filterPatches(const QString &modPath, const QList<QString> &fileNames)
{
    const QString modName = modNameOf(modPath);
    QList<DeltaPatchName> names;
    for (const QString &fileName : fileNames) {
        const DeltaPatchName name = DeltaPatchName::parse(fileName);
        if (name.belongsTo(modName))
            names.append(name);
        else if (name.status == DeltaPatchName::Status::IndexTooLarge && name.modName == modName)
            LOG_WARNING << "Could not parse delta patch index! " << fileName;
    }
    const int latest = latestPatchIndex(modName, fileNames);
    if (latest == -1)
        return {};

    const QString hash = computeDeltaHash(modPath);
    LOG_INFO << "Calculated hash for " << modPath << ". Result: " << hash;

    // Several archives may start from this version (a mod that returned to an older state): the
    // one with the highest index leaves the shortest chain, and the downloader picks it as well.
    int start = -1;
    for (const DeltaPatchName &name : std::as_const(names)) {
        if (name.hash == hash)
            start = std::max(start, name.index);
    }
    if (start == -1)
        return {};

    QList<QString> chain;
    for (int index = start; index <= latest; ++index) {
        QList<QString> matches;
        for (const DeltaPatchName &name : std::as_const(names)) {
            if (name.index == index && (index != start || name.hash == hash))
                matches.append(name.parsedName);
        }
        if (matches.size() != 1) {
            LOG_ERROR << "Incorrect number (" << matches.size()
                      << ") of suitable patches. Aborting...2";
            return {};
        }
        chain.append(matches.first());
    }
    return chain;
}

bool DeltaPatcher::patch(const QString &patchFileName, const QString &modPath)
{
    return applyChain({patchesDir.absoluteFilePath() + QLatin1Char('/') + patchFileName}, modPath);
}

bool DeltaPatcher::patchAbsolutePath(const QString &patchPath, const QString &modPath)
{
    return applyChain({QFileInfo(patchPath).absoluteFilePath()}, modPath);
}

bool DeltaPatcher::applyChain(const QStringList &archives, const QString &modPath)
{
    const QFileInfo mod(QDir::cleanPath(modPath));
    if (!mod.isDir() || mod.isSymLink() || mod.fileName().isEmpty()) {
        LOG_ERROR << "Delta patching failed: " << modPath << " is not a mod folder";
        return false;
    }
    DeltaStaging::removeLeftovers(mod.absolutePath());

    DeltaStaging staging(mod.absoluteFilePath());
    QString error;
    if (!staging.create(&error)) {
        LOG_ERROR << error;
        return false;
    }
    const std::int64_t modSize = folderSize(mod.absoluteFilePath());
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const std::int64_t sizeLimit = modSize > (most - sizeAllowance) / 4 ? most : 4 * modSize + sizeAllowance;
    for (const QString &archive : archives) {
        if (!applyArchive(archive, staging, mod.absoluteFilePath(), sizeLimit)) {
            LOG_ERROR << "Delta patching failed. " << mod.absoluteFilePath()
                      << " is left as it was.";
            return false;
        }
    }
    if (abortRequested.load() || !staging.commit(&error)) {
        LOG_ERROR << "Delta patching failed. targetPath = " << mod.absoluteFilePath() << " "
                  << (abortRequested.load() ? QStringLiteral("(stopped)") : error);
        return false;
    }
    LOG_INFO << "Delta patching successful! targetPath = " << mod.absoluteFilePath();
    return true;
}

bool DeltaPatcher::applyArchive(const QString &archive, DeltaStaging &staging, const QString &modPath,
                                std::int64_t sizeLimit)
{
    LOG_INFO << "Patching " << modPath << " with " << archive;
    QString error;
    const QString folder = staging.newFolder(QStringLiteral("extract"), &error);
    if (folder.isEmpty()) {
        LOG_ERROR << error;
        return false;
    }
    std::int64_t listed = 0;
    const std::int64_t unpackRoom = std::min<std::int64_t>(sizeLimit - staging.stagedBytes(), roomOnDisk(staging.workFolder()));
    if (!extract(archive, folder, unpackRoom, &listed))
        return false;

    const QString extracted = folder + QLatin1Char('/') + QString::fromLatin1(DeltaArchiveCheck::topFolder);
    LOG_INFO << "extractedPath " << extracted;
    const QList<QFileInfo> files = DeltaFileWalk::files(extracted);
    if (files.isEmpty()) {
        LOG_ERROR << "Nothing to patch in " << extracted;
        return false;
    }

    for (const QFileInfo &file : files) {
        if (abortRequested.load())
            return false;
        QString rel = DeltaFileWalk::relativePath(extracted, file);
        const bool isDelta = rel.endsWith(vcdiffSuffix);
        if (isDelta)
            rel.chop(vcdiffSuffix.size());
        if (rel.isEmpty() || rel.endsWith(QLatin1Char('/'))) {
            LOG_ERROR << "Delta patching failed: no file name in " << file.filePath();
            return false;
        }
        const QString output = staging.newStorePath();
        if (isDelta) {
            QString source = staging.currentPath(rel);
            const QFileInfo sourceInfo(source);
            // A file the old version lacks comes as a delta from an empty file when its own name
            // ends in ".vcdiff": carried whole, it would be taken for the delta of another file.
            // A delta that needs the old bytes fails against the empty file as it would without.
            if (!sourceInfo.exists() && !sourceInfo.isSymLink())
                source = staging.emptyFile(&error);
            if (source.isEmpty() || !QFileInfo(source).isFile()) {
                LOG_WARNING << "Delta patching failed. targetPath = " << modPath << " has no file "
                            << rel << " to patch";
                return false;
            }
            // Room for this file: what the limit leaves beside the staged files and the unpacked
            // archive (which the whole files of the archive are still counted in), and what is
            // free on the disk now, less the margin.
            const auto roomNow = [&] {
                return std::max<std::int64_t>(0, std::min<std::int64_t>(sizeLimit - staging.stagedBytes() - listed,
                                                           roomOnDisk(staging.workFolder())));
            };
            std::int64_t room = roomNow();
            const QString xdelta3 = xdelta3Path(&error);
            bool tooLarge = false;
            bool decoded = runTool(xdelta3, ToolCommands::xdeltaDecodeArguments(source, file.filePath(), output),
                                   room, output, &tooLarge)
                && QFileInfo(output).isFile();
            if (!decoded && !tooLarge && !abortRequested.load() && !xdelta3.isEmpty()) {
                // Published patch sets are often made with the plain "xdelta3 -e" line, which
                // diffs the decompressed content of .gz files; -D -R cannot apply those. The
                // torrent recheck after patching repairs the file if recompressing gave other
                // bytes.
                LOG_INFO << "Decoding " << rel << " once more without -D -R";
                QFile::remove(output);
                room = roomNow();
                decoded = runTool(xdelta3, ToolCommands::xdeltaPlainDecodeArguments(source, file.filePath(), output),
                                  room, output, &tooLarge)
                    && QFileInfo(output).isFile();
            }
            if (tooLarge) {
                LOG_ERROR << "Refusing delta patch " << archive << ": " << rel
                          << " grows past the size limit: " << room << " bytes were left of "
                          << sizeLimit << " and of the free space on the disk"
                          << diskNote(room, staging.workFolder());
                QFile::remove(output);
                return false;
            }
            if (!decoded) {
                LOG_WARNING << "Delta patching failed. targetPath = " << modPath << " file " << rel
                            << (error.isEmpty() ? QString() : QStringLiteral(" ") + error);
                return false;
            }
        } else {
            LOG_INFO << "Moving " << file.filePath() << " to " << output;
            if (!QFile::rename(file.filePath(), output)) {
                LOG_ERROR << "Delta patching failed: unable to move " << file.filePath() << " to "
                          << output;
                return false;
            }
        }
        staging.stage(rel, output);
        bytesProcessed.fetch_add(file.size());
    }
    // What is needed of this archive is in the store now; a long chain need not keep every
    // unpacked archive until the end.
    QDir unpacked(folder);
    FileUtils::safeRemoveRecursively(unpacked);
    return true;
}

bool DeltaPatcher::extract(const QString &archivePath, const QString &folder, std::int64_t room,
                           std::int64_t *listed)
{
    struct ExtractingFlag
    {
        std::atomic<bool> &flag;
        explicit ExtractingFlag(std::atomic<bool> &f) : flag(f) { flag.store(true); }
        ~ExtractingFlag() { flag.store(false); }
    } extractingFlag(extracting);

    LOG_INFO << "Extracting " << archivePath;
    if (!QFileInfo(archivePath).isFile()) {
        LOG_ERROR << "Delta patching failed: no archive " << archivePath;
        return false;
    }
    const QString listing = folder + QStringLiteral(".listing");
    if (!listArchive(archivePath, listing))
        return false;
    QFile listingFile(listing);
    const QByteArray entries = listingFile.open(QIODevice::ReadOnly) ? listingFile.readAll() : QByteArray();
    QString reason = DeltaArchiveCheck::checkListing(entries);
    if (!reason.isEmpty()) {
        LOG_ERROR << "Refusing delta patch " << archivePath << ": " << reason;
        return false;
    }
    *listed = ArchiveEntryCheck::listedUnpackedSize(entries);
    if (*listed < 0 || *listed > room) {
        LOG_ERROR << "Refusing delta patch " << archivePath << ": it unpacks to "
                  << (*listed < 0 ? QStringLiteral("an unknown size") : QString::number(*listed) + QStringLiteral(" bytes"))
                  << ", more than the " << std::max<std::int64_t>(room, 0)
                  << " bytes the size limit and the free space on the disk leave" << diskNote(room, folder);
        return false;
    }

    // 7-Zip reads a '*' in its output path as the archive's name, and no switch turns that off:
    // the output folder is given relative to the working folder, whose name and path are the
    // program's own, and never a path that holds the mod's or the user's folder names.
    QString error;
    const QString program = sevenZipPath(&error);
    const QFileInfo output(folder);
    console->process()->setWorkingDirectory(output.absolutePath());
    const bool unpacked = runTool(program, ToolCommands::extractArguments(archivePath, output.fileName()), room);
    console->process()->setWorkingDirectory(QString());
    // The listing is the archive's word only: what was written is counted once 7-Zip has ended.
    const std::int64_t written = folderSize(folder);
    // A file that reached the cap was cut there, whatever 7-Zip answered.
    if (written > room || (written > 0 && written >= room)) {
        LOG_ERROR << "Refusing delta patch " << archivePath << ": it unpacked to " << written
                  << " bytes or more, more than the " << std::max<std::int64_t>(room, 0)
                  << " bytes the size limit and the free space on the disk leave" << diskNote(room, folder);
        return false;
    }
    if (!unpacked) {
        LOG_ERROR << "Unable to extract " << archivePath << (error.isEmpty() ? QString() : QStringLiteral(": ") + error);
        return false;
    }
    reason = DeltaArchiveCheck::checkUnpackedTree(folder);
    if (!reason.isEmpty()) {
        LOG_ERROR << "Refusing delta patch " << archivePath << ": " << reason;
        return false;
    }
    return true;
}

bool DeltaPatcher::listArchive(const QString &archive, const QString &listingFile)
{
    QString error;
    const QString program = sevenZipPath(&error);
    if (program.isEmpty()) {
        LOG_ERROR << "Unable to list " << archive << ": " << error;
        return false;
    }
    // The listing goes into a file, not into the log: it is read back and checked entry by entry.
    // -t7z refuses any other format behind the .7z name.
    console->process()->setStandardOutputFile(listingFile);
    const bool listed = runTool(program, {QStringLiteral("l"), QStringLiteral("-slt"),
                                          QStringLiteral("-t7z"), QStringLiteral("-spd"),
                                          ToolCommands::operand(archive)});
    console->process()->setStandardOutputFile(QString());
    if (!listed)
        LOG_ERROR << "Refusing delta patch " << archive << ": it is no readable 7z archive";
    return listed;
}

bool DeltaPatcher::runTool(const QString &program, const QStringList &arguments, std::int64_t fileSizeCap,
                           const QString &watchedFile, bool *sizeCapHit)
{
    if (sizeCapHit)
        *sizeCapHit = false;
    if (program.isEmpty())
        return false;
    // The kernel stops a write past the cap (SIGXFSZ ends the tool). It is set in the child before
    // the tool runs: set from here after the start, a tool that is done within milliseconds would
    // have written past it already.
    console->setFileSizeLimit(fileSizeCap);
    const auto noLimit = qScopeGuard([this] { console->setFileSizeLimit(-1); });
    // Started in the background and waited for here, so that a stop request can end the tool
    // instead of waiting for it.
    QProcess *process = console->runCmdAsync(program, arguments);
    if (!process)
        return false;
    if (!process->waitForStarted(-1) && process->state() == QProcess::NotRunning)
        return false;
    const auto watchedSize = [&] { return watchedFile.isEmpty() ? -1 : QFileInfo(watchedFile).size(); };
    const auto pastCap = [&] { return fileSizeCap >= 0 && watchedSize() > fileSizeCap; };
    QElapsedTimer elapsed;
    elapsed.start();
    while (process->state() != QProcess::NotRunning) {
        if (process->waitForFinished(abortPollMs))
            break;
        const bool overdue = elapsed.elapsed() > Console::defaultTimeoutMs;
        const bool tooLarge = pastCap();
        if (abortRequested.load() || overdue || tooLarge) {
            LOG_ERROR << (overdue ? "Command timed out, killing "
                                  : tooLarge ? "Output past the size limit, killing " : "Patching stopped, killing ")
                      << program;
            process->kill();
            process->waitForFinished(5000);
            if (sizeCapHit)
                *sizeCapHit = tooLarge;
            return false;
        }
    }
    const bool ok = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    if (fileSizeCap < 0 || watchedFile.isEmpty())
        return ok;
    // What the tool wrote is looked at once it has ended, whatever it answered: past the cap only
    // when the limit did not take; exactly at it when the kernel stopped the tool there, which a
    // tool that ignores SIGXFSZ may report as success (nothing at all when no room was left).
    const std::int64_t written = watchedSize();
    const bool tooLarge = written > fileSizeCap || (written >= fileSizeCap && (written > 0 || !ok));
    if (sizeCapHit)
        *sizeCapHit = tooLarge;
    return ok && !tooLarge;
}
