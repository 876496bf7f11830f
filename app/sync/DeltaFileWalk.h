#pragma once

#include <cstdint>

#include <QFileInfo>
#include <QList>
#include <QString>

// The files of a mod folder in the one order that the delta hash, patch generation and patch
// application share: depth first, the entries of every folder sorted by name compared as
// upper-cased UTF-16 code units (the order NTFS lists a folder in, so a patch published from
// Windows names the same version a Linux client computes), a sub-folder's files at the place where
// the sub-folder sorts. Regular files and links to files are listed; hidden entries, special files
// and links to folders are left out. A folder that does not exist lists nothing.
namespace DeltaFileWalk {

struct Entry
{
    QString path; // the folder given, "/", the path below it
    QString name;
    std::int64_t size = 0; // of the file a link points to, for a link
};

// The walk itself: one directory read per folder and one metadata lookup per file, nothing more,
// since the delta hash runs it for every patch decision.
QList<Entry> entries(const QString &folder);
QList<QFileInfo> files(const QString &folder);

// The sort order of names within one folder: upper-cased code units first, the names themselves
// as the tie-break so that names differing only in letter case still sort the same everywhere.
bool nameLess(const QString &left, const QString &right);

// The path of file relative to root, with "/" separators; root must be an ancestor of file.
QString relativePath(const QString &root, const QFileInfo &file);

} // namespace DeltaFileWalk
