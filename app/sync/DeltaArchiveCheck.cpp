/*
 * Passes one fixed top folder to the shared entry check, so listing and unpacked tree are judged
 * against the same name.
 */
#include "sync/DeltaArchiveCheck.h"

#include "foundation/ArchiveEntryCheck.h"

namespace DeltaArchiveCheck {

QString checkListing(const QByteArray &listing)
{
    return ArchiveEntryCheck::checkListing(listing, QString::fromLatin1(topFolder));
}

QString checkUnpackedTree(const QString &folder)
{
    return ArchiveEntryCheck::checkUnpackedTree(folder, QString::fromLatin1(topFolder));
}

} // namespace DeltaArchiveCheck
