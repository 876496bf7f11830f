#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

// What a completed mod carries for other programs: TeamSpeak 3 client plugins (as a ready folder or
// a packed plugin archive) and Arma 3 user configuration files. Functions without state, called on
// the worker thread once a mod's new version is complete.
class Installer final
{
public:
    Installer() = delete;

    // Copies the content of an existing folder into an existing one.
    static bool install(const QDir &source, const QDir &destination);
    // Every installation a completed mod asks for (its name picks the folder).
    static void installModExtras(const QString &modName);
    static bool installTeamSpeak3Plugin(const QString &modFolder, const QString &teamSpeak3Folder,
                                        const QString &userTeamSpeak3Folder);
    // Relative paths of every file below the folder.
    static QStringList listFilesRecursively(const QDir &folder);
};

// Plugin files sort by path, with the plugin libraries (".dll", ".so") last.
bool pluginFileOrder(const QString &first, const QString &second);
