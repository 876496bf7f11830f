#include "foundation/FileUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>

#include "foundation/LogStatement.h"
#include "foundation/PathFinder.h"
#include "foundation/SettingsModel.h"
#include "platform/ProgramFolder.h"
#include "platform/WholeWrite.h"

namespace {
QMutex rootMutex;
QStringList extraRoots;
QStringList lastRoots;

// A root this short ("/", an empty setting) would admit nearly everything.
constexpr int minimumRootLength = 4;
constexpr qint64 compareChunkSize = 1024 * 1024;

// Absolute, with "." and ".." folded away. File operations act on this form, so the place that
// the guard judged is the place that is touched.
QString absoluteForm(const QString &path)
{
    if (path.isEmpty())
        return {};
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Exists as an entry, even as a link that leads nowhere.
bool present(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool sameFile(const QString &first, const QString &second)
{
    struct stat a {};
    struct stat b {};
    if (::stat(QFile::encodeName(first).constData(), &a) != 0
        || ::stat(QFile::encodeName(second).constData(), &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where a path's entry itself lies: its folder resolved, its last component kept, so removing a
// link is judged by where the link is, not where it leads.
QString judgedForm(const QString &absolute)
{
    const QFileInfo info(absolute);
    const QString parent = info.path();
    if (parent == absolute)
        return absolute;
    const QString folder = FileUtils::comparablePath(parent);
    return (folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')) + info.fileName();
}

bool pathIsSafe(const QString &path)
{
    const QString absolute = absoluteForm(path);

    QStringList roots;
    SettingsModel *settings = SettingsModel::instance();
    roots << settings->modDownloadPath() << settings->arma3Path() << settings->teamSpeak3Path()
          << teamSpeak3ConfigPath() << programFolder() << QDir::currentPath();
    {
        QMutexLocker locker(&rootMutex);
        roots += extraRoots;
        lastRoots = roots;
    }

    if (!absolute.isEmpty()) {
        const QString judged = judgedForm(absolute);
        for (const QString &root : roots) {
            if (root.isEmpty())
                continue;
            const QString comparableRoot = FileUtils::comparablePath(root);
            // Strictly below: a root itself is never removed.
            if (comparableRoot.size() >= minimumRootLength
                && judged.startsWith(comparableRoot + QLatin1Char('/')))
                return true;
        }
    }
    LOG_ERROR << absolute << " not in safe subpaths " << roots << ". Operation aborted!";
    return false;
}

// A folder may not go into itself: the walk would meet its own output without end.
bool destinationInsideSource(const QString &source, const QString &destination)
{
    return FileUtils::isInside(destination, source);
}

// Links are never followed: one to a parent folder would loop, one elsewhere would pull outside
// files in. Inside a folder they are left behind; given directly, they are refused.
bool isLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Unsorted);
}

// A name beside the destination that no entry has. The copy is made under it and takes the
// destination's name only when it is whole; hidden, so that a copy cut off by a crash is not
// counted or listed as a mod file. It holds no part of the destination's name, which may already
// be as long as a name can be.
QString temporaryNameBeside(const QString &destination)
{
    const QString folder = QFileInfo(destination).path() + QStringLiteral("/.morvane-copy-");
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString candidate = folder + QString::number(QRandomGenerator::global()->generate64(), 36);
        if (!present(candidate))
            return candidate;
    }
    return {};
}

// Replaces the destination by a copy of the source in one rename, so that the old destination
// stays whole when the copy fails (unreadable source, full disk) and no reader ever sees half a
// file. The caller has judged the replacement of an existing destination.
bool copyOver(const QString &source, const QString &destination)
{
    const QString temporary = temporaryNameBeside(destination);
    // QFile::copy never writes over an existing file and removes its own partial copy.
    if (temporary.isEmpty() || !QFile::copy(source, temporary))
        return false;
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(destination).constData()) != 0) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

// Whether an existing destination may be replaced: a folder never is, a file or link only where
// a removal would be admitted. Absent destinations need no judgement.
bool mayReplace(const QString &destination)
{
    if (!present(destination))
        return true;
    const QFileInfo info(destination);
    if (info.isDir() && !info.isSymLink())
        return false;
    return pathIsSafe(destination);
}

// Copies or moves a folder's entries one by one through transferEntry, into a destination that
// is not inside the source. Links inside the folder stay behind.
bool transferFolder(const QString &source, const QString &destination, const char *verb,
                    bool (*transferEntry)(const QString &, const QString &))
{
    if (destinationInsideSource(source, destination)) {
        LOG_ERROR << "Refusing to " << verb << source << " into itself: " << destination;
        return false;
    }
    QDir().mkpath(destination);
    if (!QFileInfo(destination).isDir()) {
        LOG_ERROR << "Failed to create directory " << destination;
        return false;
    }
    for (const QString &entry : folderEntries(source)) {
        const QString from = source + QLatin1Char('/') + entry;
        if (isLink(from)) {
            LOG_INFO << "Not following symbolic link " << from;
            continue;
        }
        if (!transferEntry(from, destination + QLatin1Char('/') + entry))
            return false;
    }
    return true;
}

// Links of a chain deeper than this are taken for a loop, as the system does.
constexpr int maxLinkDepth = 40;

// The file that a write to the path changes: the path itself, or where its chain of symbolic links
// ends (a file that need not exist yet), so that a link the user made to keep the file elsewhere
// stays a link. Empty for a chain that loops or runs deeper than maxLinkDepth.
QString linkTarget(const QString &path)
{
    QString current = path;
    for (int depth = 0; depth <= maxLinkDepth; ++depth) {
        const QFileInfo info(current);
        if (!info.isSymLink())
            return current;
        // An existing file is taken where the system finds it, through linked folders and "..".
        if (char *resolved = ::realpath(QFile::encodeName(current).constData(), nullptr)) {
            const QString found = QFile::decodeName(resolved);
            std::free(resolved);
            return found;
        }
        if (errno == ELOOP)
            return {};
        current = info.symLinkTarget();
    }
    return {};
}

struct WriteOutcome
{
    enum Step { Create, Write, Done } step = Create;
    QString reason;
};

// Writes the bytes to a new file beside the destination (a path that is no symbolic link) and
// renames it over the old one only when every byte is written, on the disk and the file closed: a
// full disk or a crash leaves the old file whole, never an empty or a short one. Done by hand
// because QSaveFile takes a file whose buffered bytes could not be flushed for whole, and its
// reasons ("Unknown error" for a short write) are not the system's.
WriteOutcome writeBeside(const QByteArray &bytes, const QString &destination, bool ownerOnly)
{
    const QString folder = QFileInfo(destination).absolutePath();
    const QByteArray target = QFile::encodeName(destination);
    struct stat old {};
    const bool exists = ::stat(target.constData(), &old) == 0;
    // A folder would be met only by the final rename.
    if (exists && S_ISDIR(old.st_mode))
        return {WriteOutcome::Create, QString::fromLocal8Bit(std::strerror(EISDIR))};
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = QFile::encodeName(folder + QStringLiteral("/.morvane-write-")
                                      + QString::number(QRandomGenerator::global()->generate64(), 36));
        // 0666 less the umask, as any new file, or its owner's alone from the start.
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return {WriteOutcome::Create, QString::fromLocal8Bit(std::strerror(errno))};

    int error = writeWhole(fd, bytes.constData(), bytes.size());
    // The new file keeps the old one's mode, or becomes its owner's alone.
    mode_t mode = 0;
    if (ownerOnly)
        mode = S_IRUSR | S_IWUSR;
    else if (exists)
        mode = old.st_mode & 07777;
    if (error == 0 && mode != 0 && ::fchmod(fd, mode) != 0)
        error = errno;
    if (error == 0 && ::fdatasync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.constData(), target.constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.constData());
        return {WriteOutcome::Write, QString::fromLocal8Bit(std::strerror(error))};
    }
    return {WriteOutcome::Done, {}};
}
} // namespace

namespace FileUtils {

QString comparablePath(const QString &path)
{
    QString current = absoluteForm(path);
    if (current.isEmpty())
        return {};
    QStringList rest;
    for (;;) {
        const QString canonical = QFileInfo(current).canonicalFilePath();
        if (!canonical.isEmpty()) {
            if (rest.isEmpty())
                return canonical;
            return (canonical.endsWith(QLatin1Char('/')) ? canonical : canonical + QLatin1Char('/'))
                + rest.join(QLatin1Char('/'));
        }
        const QFileInfo info(current);
        const QString parent = info.path();
        if (parent == current)
            return absoluteForm(path);
        rest.prepend(info.fileName());
        current = parent;
    }
}

bool isInside(const QString &path, const QString &folder)
{
    const QString comparableFolder = comparablePath(folder);
    return isInsideComparable(comparablePath(path), comparableFolder);
}

bool isInsideComparable(const QString &comparable, const QString &comparableFolder)
{
    if (comparableFolder.isEmpty() || comparable.isEmpty())
        return false;
    if (comparableFolder == QLatin1String("/"))
        return true;
    return comparable == comparableFolder || comparable.startsWith(comparableFolder + QLatin1Char('/'));
}

void addSafeSubpath(const QString &path)
{
    const QString root = comparablePath(path);
    if (root.isEmpty())
        return;
    QMutexLocker locker(&rootMutex);
    extraRoots.append(root);
}

void removeSafeSubpath(const QString &path)
{
    const QString root = comparablePath(path);
    if (root.isEmpty())
        return;
    QMutexLocker locker(&rootMutex);
    extraRoots.removeOne(root);
}

QStringList safeSubpaths()
{
    QMutexLocker locker(&rootMutex);
    return lastRoots;
}

bool copy(const QString &source, const QString &destination)
{
    const QFileInfo info(source);
    if (info.isSymLink()) {
        LOG_INFO << "Not following symbolic link " << source;
        return false;
    }
    if (info.isDir())
        return transferFolder(source, destination, "copy ", copy);
    if (info.isFile()) {
        if (present(destination) && sameFile(source, destination)) {
            LOG_ERROR << "Refusing to copy " << source << " onto itself: " << destination;
            return false;
        }
        const bool replaceable = mayReplace(destination);
        LOG_INFO << "Copying " << source << " to " << destination;
        if (!replaceable) {
            LOG_INFO << "Cannot overwrite file " << destination;
            return false;
        }
        if (copyOver(source, destination))
            return true;
        LOG_INFO << "Failure to copy " << source << " to " << destination;
        return false;
    }
    LOG_INFO << source << " does not exist";
    return false;
}

bool move(const QString &source, const QString &destination)
{
    const QFileInfo info(source);
    if (info.isSymLink()) {
        LOG_INFO << "Not following symbolic link " << source;
        return false;
    }
    // The source folders stay, emptied of what was moved.
    if (info.isDir())
        return transferFolder(source, destination, "move ", move);
    if (info.isFile()) {
        LOG_INFO << "Moving " << source << " to " << destination;
        // The source is judged before anything at the destination goes.
        if (!pathIsSafe(source)) {
            LOG_INFO << "Failure to copy " << source << " to " << destination;
            return false;
        }
        if (present(destination) && sameFile(source, destination)) {
            LOG_ERROR << "Refusing to move " << source << " onto itself: " << destination;
            return false;
        }
        if (!mayReplace(destination)) {
            LOG_INFO << "Cannot overwrite file " << destination;
            return false;
        }
        // One rename replaces the old destination only when the new one is in place.
        const QString from = absoluteForm(source);
        if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(destination).constData()) == 0)
            return true;
        if (errno == EXDEV && copyOver(from, destination)) {
            if (QFile::remove(from))
                return true;
            LOG_ERROR << "Copied " << source << " to " << destination << " but could not remove the source";
            return false;
        }
        LOG_INFO << "Failure to copy " << source << " to " << destination;
        return false;
    }
    LOG_INFO << source << " does not exist";
    return false;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_WARNING << "Unable to read file: " << path;
        return {};
    }
    return file.readAll();
}

bool writeFile(const QByteArray &bytes, const QString &path, WriteLogging logging)
{
    ProgramFolder::makePath(QFileInfo(path).absolutePath());
    const QString target = linkTarget(path);
    // The repository document names server passwords; what the program keeps in its own folder
    // is its owner's alone.
    const WriteOutcome outcome = target.isEmpty()
        ? WriteOutcome{WriteOutcome::Create, QString::fromLocal8Bit(std::strerror(ELOOP))}
        : writeBeside(bytes, target, isInside(target, programFolder()));
    if (outcome.step == WriteOutcome::Create) {
        LOG_ERROR << "File " << path << " is not writable. " << outcome.reason;
        return false;
    }
    if (logging == WriteLogging::EveryWrite)
        LOG_INFO << "Writing file: " << path;
    if (outcome.step != WriteOutcome::Done) {
        LOG_ERROR << "Failed to write file " << path << ": " << outcome.reason << "; the old file is kept";
        return false;
    }
    return true;
}

bool safeRemove(QFile &file)
{
    const QString absolute = absoluteForm(file.fileName());
    if (!pathIsSafe(absolute))
        return false;
    file.close();
    if (!QFile::remove(absolute))
        return false;
    LOG_INFO << "Removed " << absolute;
    return true;
}

bool safeRemove(const QString &path)
{
    QFile file(path);
    return safeRemove(file);
}

void safeRemove(const QStringList &paths)
{
    for (const QString &path : paths)
        safeRemove(path);
}

bool safeRemoveResolved(const QString &path)
{
    const QString resolved = resolvePathCase(path);
    if (resolved.size() <= 3)
        return false;
    return safeRemove(resolved);
}

bool safeRemoveRecursively(QDir &dir)
{
    const QString absolute = absoluteForm(dir.absolutePath());
    if (!pathIsSafe(absolute))
        return false;
    // A link to a folder goes as a link; the folder it leads to is not ours to empty.
    const bool removed = QFileInfo(absolute).isSymLink() ? QFile::remove(absolute)
                                                         : QDir(absolute).removeRecursively();
    if (removed)
        LOG_INFO << "Removed " << absolute;
    return removed;
}

void removeEmptyDirs(const QString &path)
{
    const QFileInfoList folders = QDir(path).entryInfoList(
        QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo &folder : folders) {
        const QString absolute = absoluteForm(folder.filePath());
        removeEmptyDirs(absolute);
        // A folder with hidden entries is not empty; rmdir removes only a truly empty one, whatever
        // appeared in it since it was looked at.
        if (!QDir(absolute).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
            || !pathIsSafe(absolute))
            continue;
        if (QDir().rmdir(absolute))
            LOG_INFO << "Removed " << absolute;
    }
}

QString resolvePathCase(const QString &path)
{
    const QString absolute = absoluteForm(path);
    if (absolute.isEmpty())
        return {};
    if (present(absolute))
        return absolute;

    QString result = QStringLiteral("/");
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QString prefix = result.endsWith(QLatin1Char('/')) ? result : result + QLatin1Char('/');
        // The exact spelling wins over names that differ from it only in letter case.
        if (present(prefix + part)) {
            result = prefix + part;
            continue;
        }
        const QStringList entries = QDir(result).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        QString match;
        for (const QString &entry : entries) {
            if (entry.compare(part, Qt::CaseInsensitive) == 0) {
                match = entry;
                break;
            }
        }
        if (match.isEmpty())
            return {};
        result = prefix + match;
    }
    return result;
}

qint64 dirSize(const QString &path)
{
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

bool filesEqual(const QString &first, const QString &second)
{
    QFile a(first);
    QFile b(second);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly))
        return false;
    if (a.size() != b.size())
        return false;
    while (!a.atEnd()) {
        const QByteArray chunkA = a.read(compareChunkSize);
        const QByteArray chunkB = b.read(compareChunkSize);
        if (chunkA.isEmpty() || chunkA != chunkB)
            return false;
    }
    return b.atEnd() || b.read(1).isEmpty();
}

} // namespace FileUtils

bool FileUtils::isWritableFolder(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isDir())
        return false;
    QTemporaryFile probe(info.absoluteFilePath() + QStringLiteral("/.morvane-write-test-XXXXXX"));
    return probe.open();
}

qint64 FileUtils::availableBytes(const QString &path)
{
    struct statvfs disk {};
    if (::statvfs(QFile::encodeName(path).constData(), &disk) != 0)
        return -1;
    return availableBytes(disk.f_bavail, disk.f_frsize, disk.f_blocks);
}

qint64 FileUtils::availableBytes(unsigned long long freeBlocks, unsigned long long blockSize,
                                 unsigned long long totalBlocks)
{
    // Some file systems (FUSE ones among them) tell no sizes at all: that is not a full disk.
    if (blockSize == 0 || totalBlocks == 0)
        return -1;
    unsigned long long available = 0;
    if (__builtin_mul_overflow(freeBlocks, blockSize, &available)
        || available > static_cast<unsigned long long>(std::numeric_limits<qint64>::max()))
        return std::numeric_limits<qint64>::max();
    return static_cast<qint64>(available);
}
