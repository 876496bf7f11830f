#include "platform/ProgramFolder.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {
constexpr QFileDevice::Permissions ownerPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
// QFileInfo reports the owner's bits twice, as "owner" and as "user" (the one asking).
constexpr QFileDevice::Permissions folderPermissions =
    ownerPermissions | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;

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
    const QFileInfo info(folder);
    if (!info.exists()) {
        const QString parent = info.absolutePath();
        // Made in one step with its mode: a folder made first and narrowed after would be open
        // for a moment. Another start may make it meanwhile; that is no failure.
        if (!QDir().mkpath(parent))
            return false;
        if (!QDir(parent).mkdir(info.fileName(), folderPermissions) && !QFileInfo(folder).isDir())
            return false;
    } else if (info.isDir() && info.ownerId() == ::geteuid()) {
        // A folder made by an earlier version, or by hand, is narrowed too; one that belongs to
        // someone else (MORVANE_HOME set to a shared folder) is not ours to change.
        QFile::setPermissions(folder, folderPermissions);
    }
    return QDir::setCurrent(folder);
}

bool ProgramFolder::isPrivate()
{
    const QFileInfo info(path());
    return info.isDir() && (info.permissions() & ~folderPermissions) == 0;
}

bool ProgramFolder::makePrivateFile(const QString &filePath)
{
    if (QFileInfo::exists(filePath))
        return QFile::setPermissions(filePath, filePermissions);
    if (!QDir().mkpath(QFileInfo(filePath).absolutePath()))
        return false;
    QFile file(filePath);
    // NewOnly: a file made meanwhile by another writer is left as it is, and given the mode below.
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, filePermissions))
        return true;
    return QFileInfo::exists(filePath) && QFile::setPermissions(filePath, filePermissions);
}
