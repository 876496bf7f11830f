// Patch generation: the publisher's side of DeltaPatcher.
#include "sync/DeltaPatcher.h"

#include <limits>

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

// A folder given with a trailing "/" would otherwise have an empty last component, and so an
// empty mod name and a hidden archive ".0.<hash>.7z".
QString cleanAbsolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Lists plain files only, and a missing folder gives an empty list. Which names are patches is for
// the callers to tell.
QStringList archiveNames(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name | QDir::IgnoreCase);
}

} // namespace

bool DeltaPatcher::delta(const QString &oldPath, QString newPath)
{
    const QString out = patchesDir.absoluteFilePath();
    const QString oldFolder = cleanAbsolute(oldPath);
    const QString modName = QFileInfo(oldFolder).fileName();
    if (modName.isEmpty() || !QFileInfo(oldFolder).isDir()) {
        LOG_ERROR << "Path " << oldPath << " is no mod folder.";
        return false;
    }
    const QString oldHash = computeDeltaHash(oldFolder);
    const int latest = latestPatchIndex(modName, archiveNames(out));
    if (latest == std::numeric_limits<int>::max()) {
        LOG_ERROR << "No patch index left for " << modName;
        return false;
    }
    const QString name = DeltaPatchName::fileName(modName, latest + 1, oldHash);
    const QString archive = out + QLatin1Char('/') + name;

    if (!QFileInfo::exists(newPath)) {
        LOG_ERROR << "Path " << newPath << " does not exist.";
        return false;
    }
    newPath = cleanAbsolute(newPath);

    QStringList collisions;
    for (const QString &entry :
         QDir(out).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase)) {
        const DeltaPatchName existing = DeltaPatchName::parse(entry);
        if (existing.belongsTo(modName) && existing.hash == oldHash)
            collisions << entry;
    }
    if (!collisions.isEmpty()) {
        LOG_ERROR << "patch " << name << " collides with files: " << collisions;
        return false;
    }
    if (!QFileInfo(out).isDir() || !QFileInfo(out).isWritable()) {
        LOG_ERROR << "Directory " << out << " is not writable.";
        return false;
    }

    // The staging folder "delta_patch" sits in a fresh working folder of its own, so a folder of
    // that name that already lies in the output folder is neither deleted nor packed.
    DeltaStaging work(out + QStringLiteral("/") + modName);
    QString error;
    if (!work.create(&error)) {
        LOG_ERROR << error;
        return false;
    }
    const QString staging = work.workFolder() + QLatin1Char('/') + QString::fromLatin1(DeltaArchiveCheck::topFolder);
    if (!QDir().mkpath(staging)) {
        LOG_ERROR << "Unable to create tmp dir: " << staging;
        return false;
    }

    int deltas = 0;
    for (const QFileInfo &file : DeltaFileWalk::files(newPath)) {
        const QString rel = DeltaFileWalk::relativePath(newPath, file);
        LOG_INFO << rel << " " << newPath;
        const QString old = oldFolder + QLatin1Char('/') + rel;
        QString staged = staging + QLatin1Char('/') + rel;
        if (!QDir().mkpath(QFileInfo(staged).absolutePath())) {
            LOG_ERROR << "Unable to create tmp dir: " << QFileInfo(staged).absolutePath();
            return false;
        }
        // Linux names are case-sensitive: a file whose name changed only in letter case is new.
        if (QFileInfo(old).isFile()) {
            staged += QStringLiteral(".vcdiff");
            if (FileUtils::filesEqual(old, file.filePath()))
                continue;
            if (!runTool(xdelta3Path(&error),
                         ToolCommands::xdeltaEncodeArguments(old, file.filePath(), staged))
                || !QFileInfo(staged).isFile()) {
                LOG_ERROR << "Delta patch generation failed for " << file.filePath() << " " << error;
                return false;
            }
            LOG_INFO << "New delta patch file generated " << staged;
            ++deltas;
        } else if (rel.endsWith(QStringLiteral(".vcdiff"))) {
            // Carried whole under this name, the file would be taken for the delta of the file
            // without the suffix; as a delta from an empty file it has a name of its own.
            staged += QStringLiteral(".vcdiff");
            const QString empty = work.emptyFile(&error);
            if (empty.isEmpty()
                || !runTool(xdelta3Path(&error), ToolCommands::xdeltaEncodeArguments(empty, file.filePath(), staged))
                || !QFileInfo(staged).isFile()) {
                LOG_ERROR << "Delta patch generation failed for " << file.filePath() << " " << error;
                return false;
            }
            LOG_INFO << "New file as a delta from an empty file " << staged;
        } else {
            LOG_INFO << "Copying " << file.filePath() << " to " << staged;
            if (!QFile::copy(file.filePath(), staged)) {
                LOG_ERROR << "Delta patch generation failed: unable to copy " << file.filePath()
                          << " to " << staged;
                return false;
            }
        }
    }

    if (deltas == 0) {
        LOG_INFO << "No patchable files found. Delta patch generation aborted.";
        return false;
    }
    // Packed under a name of the working folder first, so a failed run never leaves a partial
    // archive under a name that clients would select.
    const QString packed = work.workFolder() + QLatin1Char('/') + name;
    if (!compress(packed, staging) || !QFileInfo(packed).isFile()) {
        LOG_ERROR << "Delta patch generation failed: unable to pack " << staging;
        return false;
    }
    if (QFileInfo::exists(archive) || !QFile::rename(packed, archive)) {
        LOG_ERROR << "Delta patch generation failed: unable to write " << archive;
        return false;
    }
    work.removeWorkFolder();
    const QList<QString> removed = removePatchesFromLatest(newPath, out);
    return !removed.contains(name);
}

bool DeltaPatcher::compress(const QString &archivePath, const QString &folder)
{
    QString error;
    const QString program = sevenZipPath(&error);
    if (program.isEmpty()) {
        LOG_ERROR << "Unable to pack " << folder << ": " << error;
        return false;
    }
    return runTool(program, ToolCommands::patchCompressArguments(archivePath, folder));
}

// Deletes the patches that start from the version in latestPath and returns their names. The mod
// name is the last component of latestPath, so patches named after a differently called folder
// stay.
QList<QString> DeltaPatcher::removePatchesFromLatest(const QString &latestPath, const QString &patchesDir)
{
    const QString latest = cleanAbsolute(latestPath);
    const QString hash = computeDeltaHash(latest);
    const QString modName = QFileInfo(latest).fileName();
    QList<QString> removed;
    for (const QString &entry : archiveNames(patchesDir)) {
        const DeltaPatchName name = DeltaPatchName::parse(entry);
        if (!name.belongsTo(modName) || name.hash != hash)
            continue;
        FileUtils::safeRemove(patchesDir + QLatin1Char('/') + entry);
        LOG_ERROR << "Found patch from latest version. Patch " << entry << " removed.";
        removed.append(entry);
    }
    return removed;
}
