#pragma once

#include <QByteArray>
#include <QString>

// Delta patch archives come from the internet. Before anything of an archive reaches a mod folder,
// every entry must be a plain file or folder below "delta_patch/": no links, no special files, no
// absolute paths, no ".." components, nothing encrypted. The archive's listing is checked before
// it is unpacked (so a link entry cannot redirect a later entry while unpacking), and the unpacked
// tree is checked again on disk, without following links.
namespace DeltaArchiveCheck {

// The top folder every patch archive holds.
inline constexpr char topFolder[] = "delta_patch";

// The output of "7za l -slt" for one archive. An empty result means every entry is acceptable;
// otherwise the reason the archive is refused.
QString checkListing(const QByteArray &listing);

// The folder an archive was unpacked into: it must hold only the top folder, and below it only
// regular files and folders. Empty when acceptable, else the reason.
QString checkUnpackedTree(const QString &folder);

} // namespace DeltaArchiveCheck
