#pragma once

#include <memory>

#include <QString>

class QLockFile;

// Keeps a second copy of the program from running on the same program folder. The lock is a
// file that holds the owner's process id; one left by a crashed run is taken over because its
// process is gone.
class InstanceLock final
{
public:
    explicit InstanceLock(const QString &lockFilePath);
    ~InstanceLock();

    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // True when this object holds the lock (now or from an earlier call).
    bool tryAcquire();
    bool isHeld() const;
    // The process id written by the current holder, 0 when unknown.
    qint64 holderPid() const;
    QString filePath() const { return m_path; }

private:
    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
};
