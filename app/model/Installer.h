#pragma once

#include <QDir>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// What a completed mod carries for other programs: TeamSpeak 3 client plugins (as a ready folder or
// a packed plugin archive) and Arma 3 user configuration files. Functions without state, called on
// the worker thread once a mod's new version is complete. Every step reports through the log and
// the next step runs; nothing here fails the caller.
//
// A mod's files and its plugin archives come from outside. Folder names are matched with the letter
// case used on disk, links are never followed (in the mod folder or in an unpacked archive), and an
// archive is listed and checked entry by entry, with a cap on its unpacked size, before it is
// unpacked into a private temporary folder; only its plugins folder and package.ini are installed.
class Installer final
{
public:
    Installer() = delete;

    // Largest unpacked size of a plugin archive, and how long 7-Zip may take to list and unpack it.
    static constexpr qint64 maxUnpackedBytes = qint64(1) << 30;
    static constexpr int listTimeoutMs = 60 * 1000;
    static constexpr int extractTimeoutMs = 10 * 60 * 1000;

    // Copies the content of an existing folder into an existing one.
    static bool install(const QDir &source, const QDir &destination);
    // Every installation a completed mod asks for (its name picks the folder).
    static void installModExtras(const QString &modName);
    static bool installTeamSpeak3Plugin(const QString &modFolder, const QString &teamSpeak3Folder,
                                        const QString &userTeamSpeak3Folder);
    // Relative paths of every file below the folder (files of a folder before those of its
    // sub-folders; links and hidden entries left out).
    static QStringList listFilesRecursively(const QDir &folder);
};

// Plugin files sort by path, with the plugin libraries (".dll", ".so") last.
bool pluginFileOrder(const QString &first, const QString &second);
