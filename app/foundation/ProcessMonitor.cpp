/*
 * Answers whether the game or a second copy of the program runs, by two separate means. Image
 * names are looked up in a ProcessTable made for each call, while the instance check takes a lock
 * kept in a function-local static. Only that lock is shared state, and its own mutex makes
 * concurrent callers take turns.
 */
#include "foundation/ProcessMonitor.h"

#include <memory>

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>

#include "foundation/LogStatement.h"
#include "platform/InstanceLock.h"
#include "platform/ProcessTable.h"
#include "platform/ProgramFolder.h"

const QStringList ProcessMonitor::arma3ImageNames = {
    QStringLiteral("arma3.exe"),
    QStringLiteral("arma3_x64.exe"),
    QStringLiteral("arma3battleye.exe"),
    QStringLiteral("arma3launcher.exe"),
};

const QString ProcessMonitor::instanceLockName = QStringLiteral("morvane.lock");

ProcessMonitor::ProcessMonitor(QObject *parent)
    : QObject(parent)
{
    LOG_INFO << "";
}

bool ProcessMonitor::isProcessRunning(const QString &imageName, quint64 excludedPid)
{
    return ProcessTable().isRunning(imageName, static_cast<qint64>(excludedPid));
}

bool ProcessMonitor::isOtherInstanceRunning(QString *error)
{
    // Cleared first, so false with an empty error means this process has the lock, and false with
    // a text means it could not be taken.
    if (error)
        error->clear();
    // Held for the rest of the process, so later starts see this one.
    static QMutex mutex;
    static std::unique_ptr<InstanceLock> lock;
    QMutexLocker locker(&mutex);
    if (!lock)
        lock = std::make_unique<InstanceLock>(ProgramFolder::settingsPath() + QLatin1Char('/') + instanceLockName);
    switch (lock->acquire()) {
    case InstanceLock::Outcome::Acquired:
        return false;
    case InstanceLock::Outcome::HeldByOther:
        return true;
    case InstanceLock::Outcome::Failed:
        break;
    }
    LOG_ERROR << lock->errorString();
    if (error)
        *error = lock->errorString();
    return false;
}

bool ProcessMonitor::isArma3Running()
{
    // One table serves all the names, and the first match ends the search.
    const ProcessTable table;
    for (const QString &name : arma3ImageNames) {
        if (table.isRunning(name))
            return true;
    }
    return false;
}
