/*
 * Collects rebuilt files in a private working folder beside the target folder and swaps them in
 * only at commit, so the target stays unchanged until then. create must succeed before the
 * path-giving methods are used, since they build on the working folder it records; stage then
 * notes which stored file stands for which relative path, and currentPath lets a later step read
 * that result instead of the target's file. commit moves originals aside and staged files in by
 * renaming, and rollBack reverses this from the record of moves. The working folder goes at the
 * end unless a failed rollback left originals in it. Folders of killed runs are recognised by name
 * and process id and removed by the leftover functions.
 */
#include "sync/DeltaStaging.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <signal.h>
#include <unistd.h>

#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"

namespace {

// A rename that replaces nothing: the callers make sure the destination is free. Links are moved
// as links, never followed.
bool renamePath(const QString &from, const QString &to, QString *error)
{
    // On POSIX systems rename() silently replaces an existing file, so an occupied destination
    // would be lost without an error. It also fails between file systems; the working folder
    // therefore has to share the target's.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = QStringLiteral("unable to move ") + from + QStringLiteral(" to ") + to
        + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

bool existsAsEntry(const QFileInfo &info)
{
    // exists() follows links and is false for a dangling one, yet such a link still occupies the
    // name; isSymLink() catches that case.
    return info.exists() || info.isSymLink();
}

const QString workPrefix = QStringLiteral(".delta_work-");

bool processAlive(qint64 pid)
{
    // kill() gives 0 and negative ids a meaning for process groups, so they are ruled out first.
    // The cast check stops a number too large for pid_t from wrapping round to some other
    // process's id.
    if (pid <= 0 || pid != static_cast<pid_t>(pid))
        return false;
    // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but
    // may not be signalled, so it counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

const QString modMarker = QStringLiteral("/mod");

// The working folders in folder that no running process owns: killed runs' and older versions'.
QFileInfoList deadWorkFolders(const QString &folder)
{
    // Must match the names create builds, such as ".delta_work-4711-1x9k2f", where 4711 is the
    // process id. The second pattern has a name before ".delta_work-" and no process id, so a
    // folder matching it always counts as dead.
    static const QRegularExpression ours(QStringLiteral("\\A\\.delta_work-([0-9]+)-[0-9a-z]+\\z"));
    static const QRegularExpression older(QStringLiteral("\\A\\..+\\.delta_work-[0-9a-z]+\\z"));
    QFileInfoList dead;
    if (folder.isEmpty())
        return dead;
    const QFileInfoList entries = QDir(folder).entryInfoList(
        {QStringLiteral(".*delta_work-*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink() || !entry.isDir())
            continue;
        const QRegularExpressionMatch match = ours.match(entry.fileName());
        // This process's own id is alive, so its working folders are never listed here. An id the
        // system has since given to another process also keeps a folder off the list for as long
        // as that process runs.
        if (match.hasMatch() ? !processAlive(match.captured(1).toLongLong())
                             : older.match(entry.fileName()).hasMatch())
            dead.append(entry);
    }
    return dead;
}

// The mod folder name a working folder was made for; empty when it does not say.
QString markedMod(const QFileInfo &work)
{
    QFile marker(work.filePath() + modMarker);
    if (!marker.open(QIODevice::ReadOnly))
        return {};
    const QString name = QString::fromUtf8(marker.read(4096));
    // The name is appended to a folder path in removeLeftovers, so anything that could lead to
    // another folder is treated as no name.
    return name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String("..") ? QString() : name;
}

bool holdsOriginals(const QFileInfo &work)
{
    // commit names the originals it moves aside "backup-<number>"; an entry of that pattern means
    // the run had begun to change the mod folder.
    return !QDir(work.filePath()).entryList({QStringLiteral("backup-*")}, QDir::AllEntries | QDir::Hidden).isEmpty();
}

void removeFolderTree(const QFileInfo &work)
{
    QDir dir(work.filePath());
    FileUtils::safeRemoveRecursively(dir);
}

} // namespace

DeltaStaging::DeltaStaging(const QString &targetFolder)
    : m_target(QDir::cleanPath(QFileInfo(targetFolder).absoluteFilePath()))
{
}

DeltaStaging::~DeltaStaging()
{
    removeWorkFolder();
}

bool DeltaStaging::create(QString *error)
{
    // The working folder becomes a sibling of the target: for "/mods/@a" it is
    // "/mods/.delta_work-<pid>-<random>". The target itself need not exist yet; delta passes a
    // path that only supplies the parent and the mod name.
    const QString parent = QFileInfo(m_target).absolutePath();
    // Unique per run: a folder a killed run left behind is never taken for this run's content.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString candidate = parent + QLatin1Char('/') + workPrefix
            + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-')
            + QString::number(QRandomGenerator::global()->generate(), 36);
        if (existsAsEntry(QFileInfo(candidate)))
            continue;
        if (!QDir().mkdir(candidate))
            break;
        // Recorded before the marker and the store are made, so that if either fails the
        // destructor still removes the half-built folder.
        m_work = candidate;
        // Tells a later start which mod a run that was killed worked on.
        QFile marker(m_work + modMarker);
        const QByteArray modName = QFileInfo(m_target).fileName().toUtf8();
        if (!marker.open(QIODevice::WriteOnly | QIODevice::NewOnly) || marker.write(modName) != modName.size()) {
            *error = QStringLiteral("Unable to create ") + m_work + modMarker;
            return false;
        }
        marker.close();
        if (QDir().mkdir(m_work + QStringLiteral("/store")))
            return true;
        *error = QStringLiteral("Unable to create tmp dir: ") + m_work + QStringLiteral("/store");
        return false;
    }
    *error = QStringLiteral("Unable to create tmp dir in ") + parent;
    return false;
}

void DeltaStaging::removeLeftovers(const QString &folder)
{
    for (const QFileInfo &entry : deadWorkFolders(folder)) {
        // A run killed while it moved files into place left originals here, and its mod may lack
        // one or hold a half-moved set: they go once the mod is handed to the engine, whose check
        // repairs the mod. Without a mod to wait for they go now.
        const QString mod = holdsOriginals(entry) ? markedMod(entry) : QString();
        if (!mod.isEmpty() && QFileInfo(entry.absolutePath() + QLatin1Char('/') + mod).isDir()) {
            LOG_INFO << "Keeping " << entry.filePath() << " of an interrupted delta patch run until "
                     << mod << " is checked";
            continue;
        }
        LOG_INFO << "Removing the working folder of an interrupted delta patch run " << entry.filePath();
        removeFolderTree(entry);
    }
}

bool DeltaStaging::hasLeftoversOf(const QString &folder, const QString &modName)
{
    // markedMod returns an empty name for a folder that names no mod, so an empty modName would
    // match all of those.
    if (modName.isEmpty())
        return false;
    const QFileInfoList dead = deadWorkFolders(folder);
    return std::any_of(dead.cbegin(), dead.cend(), [&](const QFileInfo &work) { return markedMod(work) == modName; });
}

void DeltaStaging::removeLeftoversOf(const QString &folder, const QString &modName)
{
    if (modName.isEmpty())
        return;
    // Unlike removeLeftovers, this also deletes folders that hold originals, so it must run only
    // once the mod no longer needs them.
    for (const QFileInfo &entry : deadWorkFolders(folder)) {
        if (markedMod(entry) != modName)
            continue;
        LOG_INFO << "Removing the working folder of an interrupted delta patch run " << entry.filePath()
                 << ": " << modName << " is checked by the engine";
        removeFolderTree(entry);
    }
}

QString DeltaStaging::newFolder(const QString &stem, QString *error)
{
    // The counter is shared with store paths and backups and never goes back, so no number is used
    // twice in a run. The stem must not be "backup", or holdsOriginals would take the folder for a
    // saved original.
    const QString folder = m_work + QLatin1Char('/') + stem + QLatin1Char('-') + QString::number(++m_counter);
    if (!QDir().mkdir(folder)) {
        *error = QStringLiteral("Unable to create tmp dir: ") + folder;
        return {};
    }
    return folder;
}

QString DeltaStaging::newStorePath()
{
    // Only hands out a name; the caller creates the file. Numbers instead of relative paths keep
    // the store flat, so no subfolders are needed.
    return m_work + QStringLiteral("/store/") + QString::number(++m_counter);
}

QString DeltaStaging::emptyFile(QString *error)
{
    const QString path = m_work + QStringLiteral("/empty");
    if (QFileInfo(path).isFile() && QFileInfo(path).size() == 0)
        return path;
    QFile file(path);
    // NewOnly makes the open fail if something else, such as a file with content, already has this
    // name, so a returned path always names an empty file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = QStringLiteral("Unable to create ") + path;
        return {};
    }
    return path;
}

QString DeltaStaging::currentPath(const QString &rel) const
{
    const auto staged = m_staged.constFind(rel);
    // If one archive staged "a.pbo" as store/1, the next archive's delta must be decoded against
    // store/1, because the file in the target is still the version before the chain.
    return staged != m_staged.cend() ? *staged : m_target + QLatin1Char('/') + rel;
}

void DeltaStaging::stage(const QString &rel, const QString &storePath)
{
    // A file that a later archive of the chain patches again: its earlier version was only the
    // source of that decode and need not take room until the end of the run.
    const auto previous = m_staged.constFind(rel);
    // When the path is the same, the removal would delete the very content being staged. The size
    // is taken before the removal, as a missing file reports 0: replacing 100 bytes with 120 gives
    // 100 - 100 + 120 = 120.
    if (previous != m_staged.cend() && *previous != storePath) {
        m_stagedBytes -= QFileInfo(*previous).size();
        QFile::remove(*previous);
    }
    m_stagedBytes += QFileInfo(storePath).size();
    m_staged.insert(rel, storePath);
}

bool DeltaStaging::prepareParents(const QString &rel, QString *error)
{
    // Every folder on the way must be a real folder of the mod: a link there would carry the
    // write out of the mod folder.
    const QStringList parts = rel.split(QLatin1Char('/'));
    QString path = m_target;
    // The last part is the file itself and is left out: "addons/x/a.pbo" checks "addons" and then
    // "addons/x".
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        path += QLatin1Char('/') + parts.at(i);
        const QFileInfo info(path);
        // Tested before isDir(), which follows links and would accept a link to a folder.
        if (info.isSymLink()) {
            *error = QStringLiteral("a link stands where the patch needs a folder: ") + path;
            return false;
        }
        if (info.isDir())
            continue;
        if (info.exists()) {
            *error = QStringLiteral("a file stands where the patch needs a folder: ") + path;
            return false;
        }
        if (!QDir().mkdir(path)) {
            *error = QStringLiteral("unable to create ") + path;
            return false;
        }
        // Parents are recorded before their children; rollBack relies on this order to remove them
        // again.
        m_createdFolders.append(path);
    }
    return true;
}

bool DeltaStaging::commit(QString *error)
{
    QList<Moved> moved;
    if (!QFileInfo(m_target).isDir() || QFileInfo(m_target).isSymLink()) {
        *error = QStringLiteral("the mod folder is no folder: ") + m_target;
        return false;
    }
    for (auto it = m_staged.cbegin(); it != m_staged.cend(); ++it) {
        Moved step{m_target + QLatin1Char('/') + it.key(), it.value(), QString()};
        bool ok = prepareParents(it.key(), error);
        const QFileInfo destination(step.destination);
        if (ok && destination.isDir() && !destination.isSymLink()) {
            *error = QStringLiteral("a folder stands where the patch puts a file: ") + step.destination;
            ok = false;
        }
        if (ok && existsAsEntry(destination)) {
            // The original is renamed into the working folder, not deleted, so it can be put back
            // until that folder is removed.
            step.backup = m_work + QStringLiteral("/backup-") + QString::number(++m_counter);
            ok = renamePath(step.destination, step.backup, error);
            if (!ok)
                step.backup.clear();
        }
        // This step is not yet in moved, so its original is put back here. If that fails too, a
        // record with only the backup is added, which makes rollBack report it and keep the
        // working folder.
        if (ok && !renamePath(step.staged, step.destination, error)) {
            QString ignored;
            if (!step.backup.isEmpty() && !renamePath(step.backup, step.destination, &ignored)) {
                moved.append({QString(), QString(), step.backup});
            }
            ok = false;
        } else if (ok) {
            moved.append(step);
        }
        if (!ok) {
            LOG_ERROR << "Delta patching failed, restoring " << m_target << ": " << *error;
            rollBack(moved);
            return false;
        }
    }
    return true;
}

bool DeltaStaging::rollBack(const QList<Moved> &moved)
{
    bool whole = true;
    // The new file is moved back to the store first to free the destination. If that fails, the
    // original stays in the working folder, since renaming it would overwrite what is there.
    for (auto it = moved.crbegin(); it != moved.crend(); ++it) {
        QString error;
        if (!it->destination.isEmpty() && !renamePath(it->destination, it->staged, &error)) {
            LOG_ERROR << error;
            whole = false;
            continue;
        }
        if (!it->backup.isEmpty()
            && (it->destination.isEmpty() || !renamePath(it->backup, it->destination, &error))) {
            LOG_ERROR << "The original file is kept at " << it->backup << " " << error;
            whole = false;
        }
    }
    // Children go before their parents, and rmdir removes only empty folders, so one that still
    // holds something stays.
    for (auto it = m_createdFolders.crbegin(); it != m_createdFolders.crend(); ++it)
        QDir().rmdir(*it);
    m_createdFolders.clear();
    // Removing the working folder now would destroy the only copy of an original that could not be
    // put back.
    if (!whole)
        m_keepWork = true;
    return whole;
}

void DeltaStaging::removeWorkFolder()
{
    if (m_work.isEmpty())
        return;
    if (m_keepWork) {
        LOG_ERROR << "Keeping " << m_work << ": it holds original files of " << m_target;
        return;
    }
    QDir work(m_work);
    LOG_INFO << "Deleting dir " << m_work;
    FileUtils::safeRemoveRecursively(work);
    // Emptied so that a second call, such as the destructor's after an explicit removal, does
    // nothing.
    m_work.clear();
}
