#pragma once

#include <QList>
#include <QString>

// The running processes, read from /proc (or a folder laid out like it, for tests). A process's
// image name is the last component of its argv[0], split at "/" and "\" because the game runs
// under Proton with a Windows path; /proc/PID/comm would cut it at 15 characters.
class ProcessTable final
{
public:
    explicit ProcessTable(const QString &procRoot = QStringLiteral("/proc"));

    // Ids of the processes whose image name equals the name (case-sensitive), the excluded id
    // left out (0 excludes nothing).
    QList<qint64> processIds(const QString &imageName, qint64 excludedPid = 0) const;
    bool isRunning(const QString &imageName, qint64 excludedPid = 0) const;

    // The image name of a /proc/PID/cmdline content; empty for kernel threads and zombies.
    static QString imageName(const QByteArray &commandLine);

private:
    QString m_procRoot;
};
