#pragma once

#include <QString>

// The folder that holds the program's own data: the settings folder (INI file, repositories.json,
// the torrent state folder) and, as the working directory, the log. In order of preference:
// the MORVANE_HOME environment value; the executable's folder when it is writable (a portable
// install or the build tree); ~/.local/share/Morvane. Resolved at every call, so a test that sets
// MORVANE_HOME before its first use of the settings store gets its own temporary folder.
class ProgramFolder final
{
public:
    ProgramFolder() = delete;

    // Absolute, cleaned, with "/" separators; the home fallback is created when missing.
    static QString path();
    // path() + "/settings".
    static QString settingsPath();
    // Creates the program folder if needed and makes it the working directory.
    static bool makeCurrent();

    static QString executableFolder();
};
