#include "platform/InstanceLock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include "platform/ProgramFolder.h"
#include "platform/WriteProbe.h"

namespace {
// A lock file that names no process (emptied by a power cut before it reached the disk) and is
// older than this is left over, not being written right now by a starting copy.
constexpr qint64 unnamedLockAgeMs = 10 * 1000;
} // namespace

InstanceLock::InstanceLock(const QString &lockFilePath)
    : m_path(lockFilePath)
    , m_lock(std::make_unique<QLockFile>(lockFilePath))
{
    // A lock is never old enough to be taken from a live process, however long the program runs.
    m_lock->setStaleLockTime(0);
}

InstanceLock::~InstanceLock() = default;

QString InstanceLock::diagnoseFailure() const
{
    // QLockFile tells only a kind of failure; the system's own reason is found by making the same
    // attempt once more beside it: create a file, write into it, and remove it again.
    const QString reason = WriteProbe::failure(QFileInfo(m_path).absolutePath(), 1, true);
    return reason.isEmpty() ? QStringLiteral("the lock file could not be written") : reason;
}

void InstanceLock::makeOwnerOnly() const
{
    // QLockFile makes the file as any new file (0666 less the umask); it names the process and
    // the host, and lies among files that are their owner's alone.
    QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

InstanceLock::Outcome InstanceLock::acquire()
{
    m_error.clear();
    if (m_lock->isLocked())
        return Outcome::Acquired;
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!ProgramFolder::makePath(folder)) {
        m_error = QStringLiteral("Unable to create the folder ") + folder + QStringLiteral(" for the lock ") + m_path;
        return Outcome::Failed;
    }
    if (m_lock->tryLock(0)) {
        makeOwnerOnly();
        return Outcome::Acquired;
    }

    if (m_lock->error() == QLockFile::LockFailedError) {
        // QLockFile has already taken over a lock whose process is gone; one that names a process
        // belongs to a live one.
        if (holderPid() > 0)
            return Outcome::HeldByOther;
        const QDateTime modified = QFileInfo(m_path).lastModified();
        if (modified.isValid() && modified.msecsTo(QDateTime::currentDateTime()) > unnamedLockAgeMs
            && QFile::remove(m_path) && m_lock->tryLock(0)) {
            makeOwnerOnly();
            return Outcome::Acquired;
        }
        if (m_lock->error() == QLockFile::LockFailedError)
            return Outcome::HeldByOther;
    }
    m_error = QStringLiteral("Unable to write the lock ") + m_path + QStringLiteral(": ") + diagnoseFailure();
    return Outcome::Failed;
}

bool InstanceLock::tryAcquire()
{
    return acquire() == Outcome::Acquired;
}

bool InstanceLock::isHeld() const
{
    return m_lock->isLocked();
}

qint64 InstanceLock::holderPid() const
{
    qint64 pid = 0;
    QString host;
    QString application;
    return m_lock->getLockInfo(&pid, &host, &application) ? pid : 0;
}
