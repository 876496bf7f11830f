/*
 * Asks an InstallLocator made from the environment for each folder and replaces an empty answer
 * with the program folder. The three find functions share that fallback and its warning, while the
 * TeamSpeak 3 configuration folder is returned just as the locator gives it. A caller can
 * recognise the fallback only by comparing the result with programFolder().
 */
#include "foundation/PathFinder.h"

#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "platform/InstallLocator.h"
#include "platform/ProgramFolder.h"

namespace {
void checkPath(const QString &path, const QString &label)
{
    if (path == programFolder() && !mirrorMode.load())
        LOG_WARNING << "Unable to find path for " << label << " Using default: " << path;
}

QString orProgramFolder(const QString &found, const QString &label)
{
    const QString path = found.isEmpty() ? programFolder() : found;
    checkPath(path, label);
    return path;
}
} // namespace

QString programFolder()
{
    return ProgramFolder::path();
}

QString findArma3Path()
{
    return orProgramFolder(InstallLocator::fromEnvironment().arma3Folder(), QStringLiteral("arma 3"));
}

QString findSteamPath()
{
    return orProgramFolder(InstallLocator::fromEnvironment().steamRoot(), QStringLiteral("Steam"));
}

QString findTeamSpeak3Path()
{
    return orProgramFolder(InstallLocator::fromEnvironment().teamSpeak3Folder(),
                           QStringLiteral("TeamSpeak 3"));
}

QString teamSpeak3ConfigPath()
{
    return InstallLocator::fromEnvironment().teamSpeak3ConfigFolder();
}
