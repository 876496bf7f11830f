#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Archives the program unpacks come from the internet (delta patches, TeamSpeak 3 plugins). Before
// anything of one reaches a folder, every entry must be a plain file or folder inside the folder
// it is unpacked into: no links, no special files, no absolute paths, no "." or ".." components,
// nothing encrypted, and, when the caller names one, nothing outside its top folder. The listing
// ("7za l -slt") is checked before unpacking, so a link entry cannot redirect a later entry while
// unpacking, and the unpacked tree is checked again on disk, without following links.
namespace ArchiveEntryCheck {

// The output of "7za l -slt" for one archive. An empty result means every entry is acceptable;
// otherwise the reason the archive is refused.
// An entry whose path holds a backslash is refused: 7-Zip on Linux unpacks it as one file whose
// name holds the backslash, which on Windows would have named folders, so the tree on disk would
// not be the one the archive's maker meant.
QString checkListing(const QByteArray &sltListing, const QString &requiredTopFolder = {});

// The sum of the "Size" of every file the listing names: what unpacking would write, before the
// archive is unpacked. -1 when the listing names no entry or a file's size cannot be read.
qint64 listedUnpackedSize(const QByteArray &sltListing);

// The folder an archive was unpacked into: below it only regular files and folders, and, when
// requiredTopFolder is given, nothing beside that folder. Empty when acceptable, else the reason.
QString checkUnpackedTree(const QString &folder, const QString &requiredTopFolder = {});

} // namespace ArchiveEntryCheck
