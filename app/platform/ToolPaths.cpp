/*
 * Finds the external tools by trying a bundled copy first and the search path second.
 * sevenZipPath() and xdelta3Path() supply the names and the process's surroundings to
 * locateTool(), which checks bin/ itself and leaves PATH to findOnSearchPath(). Both places apply
 * the same test for an executable file, and the failure text is put together after both have
 * failed.
 */
#include "platform/ToolPaths.h"

#include <QDir>
#include <QFileInfo>

#include "platform/ProgramFolder.h"

namespace {
// A folder usually carries the execute permission too, so isFile() is needed to reject it. Both
// checks follow symbolic links.
bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}
} // namespace

QString systemSearchPath()
{
    // An unset PATH gives an empty string, which splits into no folders, so the search finds
    // nothing.
    return QString::fromLocal8Bit(qgetenv("PATH"));
}

QString findOnSearchPath(const QStringList &names, const QString &searchPath)
{
    // Names in order of preference: 7za anywhere on PATH beats a 7z earlier on it.
    const QStringList dirs = searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &name : names) {
        for (const QString &dir : dirs) {
            if (QDir::isRelativePath(dir))
                continue;
            const QString candidate = QDir(dir).absoluteFilePath(name);
            if (isExecutableFile(candidate))
                return QDir::cleanPath(candidate);
        }
    }
    return {};
}

QString toolProgramFolder()
{
    return ProgramFolder::path();
}

QString locateTool(const QString &toolTitle, const QString &programFolder, const QString &bundledName,
                   const QStringList &names, const QString &searchPath, QString *reason)
{
    // Cleared first, so a successful lookup leaves no text from an earlier failure in the caller's
    // string.
    setReason(reason, QString());

    QString bundled;
    if (!programFolder.isEmpty()) {
        bundled = QDir(programFolder).absoluteFilePath(QStringLiteral("bin/") + bundledName);
        if (isExecutableFile(bundled))
            return QDir::cleanPath(bundled);
    }

    const QString found = findOnSearchPath(names, searchPath);
    if (!found.isEmpty())
        return found;

    QString text = toolTitle + QStringLiteral(" not found: ");
    // bundled is filled in when there is a program folder, so its being empty selects the wording.
    // With /opt/m as that folder, the 7-Zip text starts "7-Zip not found: no executable
    // /opt/m/bin/7za, and none of 7za, 7z, 7zz".
    if (bundled.isEmpty())
        text += QStringLiteral("no program folder to look in");
    else
        text += QStringLiteral("no executable ") + bundled;
    text += QStringLiteral(", and none of ") + names.join(QStringLiteral(", "))
          + QStringLiteral(" is an executable file in an absolute folder of PATH (")
          + searchPath + QStringLiteral(")");
    setReason(reason, text);
    return QString();
}

QString sevenZipPath(QString *reason)
{
    return locateTool(QStringLiteral("7-Zip"), toolProgramFolder(), QStringLiteral("7za"),
                      {QStringLiteral("7za"), QStringLiteral("7z"), QStringLiteral("7zz")},
                      systemSearchPath(), reason);
}

QString xdelta3Path(QString *reason)
{
    return locateTool(QStringLiteral("xdelta3"), toolProgramFolder(), QStringLiteral("xdelta3"),
                      {QStringLiteral("xdelta3")}, systemSearchPath(), reason);
}
