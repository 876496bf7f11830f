#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QDir;
class QFile;

// Every copy, move, read, write, size and deletion of the program goes through here. Deletions
// (and the removal of a moved file's source) are admitted only strictly below a safe root: the mod
// download folder, the Arma 3 folder, the TeamSpeak 3 folder and its user configuration folder,
// the program folder, the working directory and folders added at run time. Paths are judged in
// their canonical form on whole components, so a sibling that merely shares a prefix, or a
// symbolic link that leads elsewhere, is refused. Called from every thread.
namespace FileUtils {

void addSafeSubpath(const QString &path);
// Takes back one earlier addSafeSubpath of the same place; the others of that place stay.
void removeSafeSubpath(const QString &path);
// The roots of the most recent check, as their providers gave them; empty before any check.
QStringList safeSubpaths();

// A file is copied, or moved to another file system, under a temporary name beside the
// destination and renamed over the old destination only once it is whole: a failed copy leaves
// the old destination as it was.
bool copy(const QString &source, const QString &destination);
bool move(const QString &source, const QString &destination);
QByteArray readFile(const QString &path);
// What writeFile logs: every write ("Writing file: "), or only its failures (the engine's resume
// data, a file for each torrent at every save, which has a line of its own).
enum class WriteLogging { EveryWrite, FailuresOnly };
// Written to a temporary file and renamed over the old one, which stays whole on any failure. A
// symbolic link stays a link: the file it leads to is the one written.
bool writeFile(const QByteArray &bytes, const QString &path, WriteLogging logging = WriteLogging::EveryWrite);

bool safeRemove(QFile &file);
bool safeRemove(const QString &path);
void safeRemove(const QStringList &paths);
bool safeRemoveResolved(const QString &path);
bool safeRemoveRecursively(QDir &dir);
// Removes the truly empty folders below the path, bottom up; never the path itself.
void removeEmptyDirs(const QString &path);

// The path with the letter case used on disk; empty when a component is missing.
QString resolvePathCase(const QString &path);
qint64 dirSize(const QString &path);
bool filesEqual(const QString &first, const QString &second);

// Absolute and canonical: symbolic links of the nearest existing ancestor resolved, the rest of
// the path appended as given. Two spellings of one place give the same text.
QString comparablePath(const QString &path);
// Whether the path is the folder or lies below it, both taken in their comparable form and judged
// on whole components. An empty folder contains nothing; "/" contains every absolute path.
bool isInside(const QString &path, const QString &folder);
// The same judgement of two paths already in their comparable form, without asking the file
// system again.
bool isInsideComparable(const QString &comparable, const QString &comparableFolder);
// Whether a file can be created in the folder. Permission bits say little for root and nothing
// for read-only mounts, so it tries.
bool isWritableFolder(const QString &path);
// The bytes an unprivileged writer may still put on the file system that holds the path; -1 when
// it cannot be told.
qint64 availableBytes(const QString &path);
// The same from the file system's figures (free blocks for an unprivileged writer, the size of a
// block, all blocks): -1 where it reports no sizes, the largest qint64 where the product is larger.
qint64 availableBytes(unsigned long long freeBlocks, unsigned long long blockSize, unsigned long long totalBlocks);

} // namespace FileUtils
