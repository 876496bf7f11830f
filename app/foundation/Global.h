#pragma once

#include <atomic>

#include <QString>

class IModFolderMover;
class ISync;
class QThread;

// The program version, used in the log, the window title, the user agent and the version check.
inline const QString appVersion = QStringLiteral("v0.49");
inline constexpr int appVersionMajor = 0;
inline constexpr int appVersionMinor = 49;

// The default BitTorrent listen port.
inline const QString defaultPort = QStringLiteral("41000");

// Process-wide values shared between the subsystems. Each is set once by its owner (the start-up
// sets workerThread and treeModelInstance, the tree model sets syncInstance, the command line sets
// mirrorMode) and read from every thread, hence the atomics.
extern std::atomic<QThread *> workerThread;
extern std::atomic<ISync *> syncInstance;
extern std::atomic<bool> mirrorMode;
extern std::atomic<IModFolderMover *> treeModelInstance;
