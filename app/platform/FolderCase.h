#pragma once

#include <QString>

// Whether a folder's file system tells names apart by their letter case. Linux file systems do;
// exFAT and FAT, which a download folder on a removable drive often has, do not, and nothing that
// statfs reports says so (through FUSE both are "fuseblk"). So it is found by trying: a name of
// the folder written in another letter case either reaches an entry or it does not.
namespace FolderCase {

// True when the folder's file system takes names that differ only in letter case for one entry.
// A folder that does not exist yet is judged by its nearest existing ancestor, on whose file
// system it will be made. Probed once per folder and file system for the run; false, the Linux
// way, when that folder cannot be probed (no folder, unreadable and empty, or not writable and
// without a cased name), and then probed again when next asked.
bool ignoresCase(const QString &folder);

// The form in which the folder compares the names of its entries: the name itself, or its
// case-folded form where the folder ignores case. Two names reach one entry when their forms are
// equal.
QString nameKey(const QString &folder, const QString &name);

} // namespace FolderCase
