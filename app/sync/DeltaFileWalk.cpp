/*
 * Lists a folder tree through open directory descriptors, so each lookup is relative to the folder
 * being read and not to a path resolved again. A folder is read completely, sorted, and only then
 * emitted, with recursion at the place where a sub-folder sorts. The public functions all rest on
 * this walk or on its upper-casing. Whatever cannot be opened or examined is left out without an
 * error, so an unreadable folder looks the same as an empty one.
 */
#include "sync/DeltaFileWalk.h"

#include <algorithm>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

namespace {

// One code unit at a time, like the NTFS upcase table: no full case mapping that would change the
// length (such as U+00DF to "SS"), surrogate halves unchanged.
QString upcased(const QString &name)
{
    QString result(name.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < name.size(); ++i)
        result[i] = name.at(i).toUpper();
    return result;
}

struct Listed
{
    QString key;
    QString name;
    QByteArray rawName;
    bool folder = false;
    std::int64_t size = 0;
};

void walk(int dirFd, const QString &path, QList<DeltaFileWalk::Entry> &out)
{
    // On success the stream owns dirFd and closedir releases it; on failure the descriptor is
    // still ours and must be closed here.
    DIR *dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return;
    }
    QList<Listed> listed;
    while (const dirent *entry = readdir(dir)) {
        // Hidden entries (and "." and "..") are not part of a mod.
        if (entry->d_name[0] == '.')
            continue;
        struct stat info;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN || type == DT_LNK) {
            // A link counts as what it points to, except that a linked folder is not entered.
            if (fstatat(dirfd(dir), entry->d_name, &info, 0) != 0)
                continue;
            if (S_ISDIR(info.st_mode)) {
                if (type == DT_LNK)
                    continue;
                // The first lookup followed links, so where the file system reports no type, a
                // second one without following tells a real folder from a link to one.
                struct stat own;
                if (fstatat(dirfd(dir), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(own.st_mode))
                    continue;
                type = DT_DIR;
            } else if (S_ISREG(info.st_mode)) {
                type = DT_REG;
            } else {
                continue;
            }
        } else if (type == DT_REG) {
            if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
        } else if (type != DT_DIR) {
            continue; // sockets, pipes, devices
        }
        Listed item;
        item.rawName = QByteArray(entry->d_name);
        item.name = QFile::decodeName(item.rawName);
        item.key = upcased(item.name);
        item.folder = type == DT_DIR;
        // info is left unfilled for an entry reported as DT_DIR, so its size may be read for files
        // only.
        item.size = item.folder ? 0 : std::int64_t(info.st_size);
        listed.append(std::move(item));
    }
    // Upper-casing decides where "_" (0x5F) falls: "aB" comes before "a_b" because "B" is 0x42,
    // while lower-case "b" (0x62) would reverse them.
    std::sort(listed.begin(), listed.end(), [](const Listed &left, const Listed &right) {
        if (left.key != right.key)
            return left.key < right.key;
        return left.name < right.name;
    });
    for (const Listed &item : std::as_const(listed)) {
        const QString itemPath = path + QLatin1Char('/') + item.name;
        if (item.folder) {
            // The raw bytes are used because a decoded name need not encode back to the same
            // bytes. O_NOFOLLOW refuses a folder replaced by a link since it was listed.
            const int child = openat(dirfd(dir), item.rawName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0)
                walk(child, itemPath, out);
        } else {
            out.append({itemPath, item.name, item.size});
        }
    }
    closedir(dir);
}

} // namespace

namespace DeltaFileWalk {

QList<Entry> entries(const QString &folder)
{
    QList<Entry> out;
    const int dirFd = open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0)
        walk(dirFd, folder, out);
    return out;
}

QList<QFileInfo> files(const QString &folder)
{
    QList<QFileInfo> out;
    for (const Entry &entry : entries(folder))
        out.append(QFileInfo(entry.path));
    return out;
}

// Must stay in step with the sort in walk, which compares the same two keys but computes each
// upper-cased name once.
bool nameLess(const QString &left, const QString &right)
{
    const QString upperLeft = upcased(left);
    const QString upperRight = upcased(right);
    if (upperLeft != upperRight)
        return upperLeft < upperRight;
    return left < right;
}

QString relativePath(const QString &root, const QFileInfo &file)
{
    return QDir(root).relativeFilePath(file.absoluteFilePath());
}

} // namespace DeltaFileWalk
