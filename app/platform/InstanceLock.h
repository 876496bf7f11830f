#pragma once

#include <memory>

#include <QString>

class QLockFile;

// Keeps a second copy of the program from running on the same program folder. The lock is a
// file that holds the owner's process id; one left by a crashed run is taken over because its
// process is gone. Only a lock held by a live process means that another copy runs: a lock that
// cannot be taken for another reason (a read-only or full settings folder) is a failure of its
// own, with its reason.
class InstanceLock final
{
public:
    enum class Outcome {
        Acquired,
        // Another live process holds the lock.
        HeldByOther,
        // The lock could not be taken for any other reason; see errorString().
        Failed,
    };

    explicit InstanceLock(const QString &lockFilePath);
    ~InstanceLock();

    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Acquired when this object holds the lock (now or from an earlier call).
    Outcome acquire();
    // acquire() == Outcome::Acquired.
    bool tryAcquire();
    bool isHeld() const;
    // Why the last acquire() failed, for example "... : No space left on device"; empty after
    // any other outcome.
    QString errorString() const { return m_error; }
    // The process id written by the current holder, 0 when unknown.
    qint64 holderPid() const;
    QString filePath() const { return m_path; }

private:
    QString diagnoseFailure() const;
    void makeOwnerOnly() const;

    QString m_path;
    QString m_error;
    std::unique_ptr<QLockFile> m_lock;
};
