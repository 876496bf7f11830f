#pragma once

#include <QByteArray>
#include <QString>

// The archive-entry check (foundation/ArchiveEntryCheck.h) for delta patch archives: every entry
// a plain file or folder below "delta_patch/".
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
