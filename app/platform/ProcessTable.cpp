#include "platform/ProcessTable.h"

#include <algorithm>

#include <QDir>
#include <QFile>

namespace {
// argv[0] is all that is needed; a cap keeps a huge command line from being read whole.
constexpr qint64 commandLineReadLimit = 64 * 1024;
} // namespace

ProcessTable::ProcessTable(const QString &procRoot)
    : m_procRoot(procRoot)
{
}

QString ProcessTable::imageName(const QByteArray &commandLine)
{
    const int end = commandLine.indexOf('\0');
    const QString first = QString::fromLocal8Bit(end < 0 ? commandLine : commandLine.left(end));
    const qsizetype cut = std::max(first.lastIndexOf(QLatin1Char('/')), first.lastIndexOf(QLatin1Char('\\')));
    return first.mid(cut + 1);
}

QList<qint64> ProcessTable::processIds(const QString &imageName, qint64 excludedPid) const
{
    QList<qint64> ids;
    if (imageName.isEmpty())
        return ids;
    const QStringList entries = QDir(m_procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || pid <= 0 || pid == excludedPid)
            continue;
        // A process can end between the listing and the read; an unreadable entry is skipped.
        QFile file(m_procRoot + QLatin1Char('/') + entry + QStringLiteral("/cmdline"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        if (ProcessTable::imageName(file.read(commandLineReadLimit)) == imageName)
            ids.append(pid);
    }
    return ids;
}

bool ProcessTable::isRunning(const QString &imageName, qint64 excludedPid) const
{
    return !processIds(imageName, excludedPid).isEmpty();
}
