#pragma once

#include <QString>
#include <QStringList>

#include "platform/SteamCommand.h"

// Finds other programs' folders on a Linux desktop: the Steam installation, Arma 3 in the Steam
// library that holds it, the TeamSpeak 3 client and its user configuration folder. Every look-up
// is made below the home folder and the system root given, so tests can point both at a
// temporary folder. Results are absolute with "/" separators; empty means not found.
class InstallLocator final
{
public:
    explicit InstallLocator(const QString &homePath, const QString &systemRoot = QStringLiteral("/"));

    // The home folder from $HOME, the real system root.
    static InstallLocator fromEnvironment();

    // Where Steam may live, in order of preference: the ~/.steam/steam link, the native folder,
    // the Flatpak one.
    QStringList steamRootCandidates() const;
    QString steamRoot() const;
    // The Steam program, in order of preference: steam.sh in steamFolder (the user's Steam folder
    // setting; empty means steamRoot()); the Flatpak command "flatpak run com.valvesoftware.Steam"
    // when the Flatpak build is installed, or when steamFolder is its data folder, whose steam.sh
    // runs only inside the sandbox; steam on searchPath (a PATH-style list; relative entries are
    // skipped, as for the tools). Invalid when none is found.
    SteamCommand steamCommand(const QString &steamFolder, const QString &searchPath) const;
    QString arma3Folder() const;
    QString teamSpeak3Folder() const;
    // ~/.ts3client, whether or not it exists.
    QString teamSpeak3ConfigFolder() const;

    static constexpr const char *arma3AppId = "107410";
    static constexpr const char *steamFlatpakId = "com.valvesoftware.Steam";

private:
    QString system(const QString &path) const;
    QStringList teamSpeak3FromDesktopEntries() const;
    QString flatpakDataFolder() const;
    bool steamFlatpakInstalled() const;

    QString m_home;
    QString m_systemRoot;
};
