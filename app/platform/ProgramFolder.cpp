#include "platform/ProgramFolder.h"

#include <QDir>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex resolvedMutex;
// Environment text, by variable, and the absolute folder it was first resolved to.
QHash<QByteArray, QString> resolvedValues;

// The variable's value as an absolute folder, resolved once per value; empty when unset.
QString resolvedOnce(const char *name)
{
    const QByteArray raw = qgetenv(name);
    if (raw.isEmpty())
        return {};
    const QByteArray key = QByteArray(name) + '=' + raw;
    QMutexLocker locker(&resolvedMutex);
    auto found = resolvedValues.constFind(key);
    if (found == resolvedValues.constEnd())
        found = resolvedValues.insert(key, QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromLocal8Bit(raw))));
    return *found;
}
} // namespace

QString ProgramFolder::path()
{
    const QString configured = resolvedOnce("MORVANE_HOME");
    if (!configured.isEmpty())
        return configured;

    // XDG base directories ignore a relative XDG_DATA_HOME.
    QString data = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    if (!QDir::isAbsolutePath(data)) {
        QString home = resolvedOnce("HOME");
        if (home.isEmpty())
            home = QDir::homePath();
        data = home + QStringLiteral("/.local/share");
    }
    return QDir::cleanPath(data + QStringLiteral("/Morvane"));
}

QString ProgramFolder::settingsPath()
{
    return path() + QStringLiteral("/settings");
}

bool ProgramFolder::makeCurrent()
{
    const QString folder = path();
    return QDir().mkpath(folder) && QDir::setCurrent(folder);
}
