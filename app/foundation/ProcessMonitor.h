#pragma once

#include <QObject>
#include <QString>

// Whether another copy of the program, or the game, is running. The game is found in the process
// table by its image names; another copy of the program by the instance lock in the settings
// folder, which the first successful check keeps until the process ends.
class ProcessMonitor final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProcessMonitor)

public:
    explicit ProcessMonitor(QObject *parent = nullptr);

    static bool isProcessRunning(const QString &imageName, quint64 excludedPid = 0);
    // True only when another live process holds the instance lock. When the lock cannot be taken
    // for another reason (a read-only or full settings folder) this is no other instance: the
    // answer is false, the reason is logged as an error and given in error, and the caller
    // should tell the user and stop. A later call tries again.
    static bool isOtherInstanceRunning(QString *error = nullptr);
    static bool isArma3Running();

    // The game's image names, 32-bit and 64-bit builds, BattlEye and the launcher.
    static const QStringList arma3ImageNames;
    // The instance lock: program folder, "settings", this name.
    static const QString instanceLockName;
};
