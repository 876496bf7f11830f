#pragma once

#include <QString>

// The fixed status texts of the repository tree. Statuses are compared as whole texts, exactly and
// case-sensitively; every piece of the model and the window uses these constants, never a text of
// its own.
namespace SyncStatus {

inline const QString CHECKING = QStringLiteral("Checking...");
inline const QString CHECKING_PATCHES = QStringLiteral("Checking Patches...");
inline const QString DOWNLOADING = QStringLiteral("Downloading...");
inline const QString DOWNLOADING_PATCHES = QStringLiteral("Downloading Patch...");
// Prefix of a mod's error status, followed by the error text.
inline const QString ERRORED = QStringLiteral("Error: ");
inline const QString EXTRACTING_PATCH = QStringLiteral("Extracting Patch...");
inline const QString INACTIVE = QStringLiteral("Inactive");
inline const QString MOVING_FILES = QStringLiteral("Moving files...");
inline const QString NO_PEERS = QStringLiteral("No Peers");
inline const QString NO_SYNC_CONNECTION = QStringLiteral("No Sync Connection.");
inline const QString PATCHING = QStringLiteral("Patching...");
inline const QString PAUSED = QStringLiteral("Paused");
inline const QString QUEUED = QStringLiteral("Queued");
inline const QString READY = QStringLiteral("Ready");
inline const QString STARTING = QStringLiteral("Starting...");
inline const QString WAITING = QStringLiteral("Waiting...");
// Only a repository row shows this one (no colon, no blank).
inline const QString REPOSITORY_ERROR = QStringLiteral("Error");

// True for the statuses of an item that is running or ready.
bool isActiveState(const QString &status);

} // namespace SyncStatus
