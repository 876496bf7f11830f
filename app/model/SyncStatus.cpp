/*
 * Looks a status up as a whole text in a set built once, so "Error: " with its text is not active.
 */
#include "model/SyncStatus.h"

#include <QSet>

bool SyncStatus::isActiveState(const QString &status)
{
    static const QSet<QString> active{CHECKING, CHECKING_PATCHES, DOWNLOADING, DOWNLOADING_PATCHES,
                                      MOVING_FILES,  NO_PEERS,      PATCHING,    QUEUED,
                                      READY};
    return active.contains(status);
}
