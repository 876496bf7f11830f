#pragma once

#include <QFileDevice>
#include <QString>

// The folder that holds the program's own data: the settings folder (INI file, repositories.json,
// the torrent state folder) and, as the working directory, the log. It is the MORVANE_HOME
// environment value when set, else "Morvane" in the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share). Never the executable's folder: an installed program lives in /usr/bin.
//
// A relative value is resolved against the working directory once, at the first call that sees
// it, and keeps that meaning: the program makes the folder its working directory at start, after
// which the same text would point one level deeper. A value changed later (tests give each case
// its own folder) is resolved anew.
class ProgramFolder final
{
public:
    ProgramFolder() = delete;

    // Absolute, cleaned, with "/" separators; not created here (makeCurrent and the writers of
    // the settings create what they need), so merely looking up a path touches nothing.
    static QString path();
    // path() + "/settings".
    static QString settingsPath();
    // Creates the program folder if needed, for its owner alone, and makes it the working
    // directory. An existing folder of this user is narrowed to its owner only when it holds
    // nothing but the program's own entries (see holdsOnlyProgramFiles): MORVANE_HOME may name the
    // user's home or a folder shared with a group, whose mode is not the program's to change. The
    // program's own folders inside it (settings and those below) are narrowed in any case.
    static bool makeCurrent();
    // Whether no other user can enter the program folder.
    static bool isPrivate();
    // Whether every entry of the program folder is one the program makes there (the settings
    // folder, the log and its archives, the tools folder, its temporary files) or an empty folder.
    static bool holdsOnlyProgramFiles();
    // Creates the folder with every missing parent; those inside the program folder are made for
    // their owner alone, whatever the umask.
    static bool makePath(const QString &folder);

    // The folder holds server passwords (the repository document) and launch parameters (the
    // settings file): the files the program writes there are its owner's alone.
    static constexpr QFileDevice::Permissions filePermissions =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Creates an empty file with filePermissions where none is, or gives an existing one them, so
    // that a writer that keeps a file's permissions (the appending log) keeps these.
    static bool makePrivateFile(const QString &filePath);
};
