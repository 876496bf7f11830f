#include "platform/ProgramFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {
QString environmentValue(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

QString cleanAbsolute(const QString &path)
{
    return QDir::cleanPath(QDir(QDir::currentPath()).absoluteFilePath(path));
}
} // namespace

QString ProgramFolder::executableFolder()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Before the application object exists (early tests, static set-up), ask the kernel.
    const QFileInfo exe(QStringLiteral("/proc/self/exe"));
    const QString target = exe.canonicalFilePath();
    return target.isEmpty() ? QString() : QFileInfo(target).absolutePath();
}

QString ProgramFolder::path()
{
    const QString configured = environmentValue("MORVANE_HOME");
    if (!configured.isEmpty())
        return cleanAbsolute(configured);

    const QString exeFolder = executableFolder();
    if (!exeFolder.isEmpty()) {
        const QFileInfo info(exeFolder);
        if (info.isDir() && info.isWritable())
            return cleanAbsolute(exeFolder);
    }

    QString home = environmentValue("HOME");
    if (home.isEmpty())
        home = QDir::homePath();
    const QString fallback = cleanAbsolute(home + QStringLiteral("/.local/share/Morvane"));
    QDir().mkpath(fallback);
    return fallback;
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
