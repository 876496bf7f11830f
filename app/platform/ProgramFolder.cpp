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
    } else if (info.isDir() && info.ownerId() == ::geteuid() && holdsOnlyProgramFiles()) {
        // A folder made by an earlier version, or by hand, is narrowed too; one that belongs to
        // someone else, or that holds other files (MORVANE_HOME set to the home folder or to a
        // shared one), is not ours to change.
        QFile::setPermissions(folder, folderPermissions);
    }
    // The program's own folders inside, as older versions or a wide umask left them.
    for (const QString &inner : {settingsPath(), settingsPath() + QStringLiteral("/Morvane"),
                                 settingsPath() + QStringLiteral("/sync")}) {
        const QFileInfo innerInfo(inner);
        if (innerInfo.isDir() && !innerInfo.isSymLink() && innerInfo.ownerId() == ::geteuid())
            QFile::setPermissions(inner, folderPermissions);
    }
    return QDir::setCurrent(folder);
}

bool ProgramFolder::holdsOnlyProgramFiles()
{
    const QString folder = path();
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (name == QLatin1String("settings") || name == QLatin1String("bin") || name == QLatin1String("morvane.log")
            || name.startsWith(QLatin1String("morvane.log_")) || name.startsWith(QLatin1String(".morvane-")))
            continue;
        if (entry.isDir() && !entry.isSymLink()
            && QDir(entry.filePath()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            continue;
        return false;
    }
    return true;
}

bool ProgramFolder::makePath(const QString &folder)
{
    const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(folder));
    const QString root = path();
    if (absolute != root && !absolute.startsWith(root + QLatin1Char('/')))
        return QDir().mkpath(absolute);
    // Each missing folder is made with its mode at once, never open for a moment.
    const QFileInfo rootInfo(root);
    if (!rootInfo.isDir()
        && (!QDir().mkpath(rootInfo.absolutePath())
            || (!QDir(rootInfo.absolutePath()).mkdir(rootInfo.fileName(), folderPermissions) && !QFileInfo(root).isDir())))
        return false;
    QString current = root;
    const QStringList parts = absolute.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        current += QLatin1Char('/') + part;
        if (QFileInfo(current).isDir())
            continue;
        if (!QDir().mkdir(current, folderPermissions) && !QFileInfo(current).isDir())
            return false;
    }
    return true;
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
    if (!makePath(QFileInfo(filePath).absolutePath()))
        return false;
    QFile file(filePath);
    // NewOnly: a file made meanwhile by another writer is left as it is, and given the mode below.
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, filePermissions))
        return true;
    return QFileInfo::exists(filePath) && QFile::setPermissions(filePath, filePermissions);
}
