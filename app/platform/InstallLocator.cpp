/*
 * Probes the disk for known install places and returns the first one that passes a check. The
 * Steam look-ups share one candidate list: steamRoot stops at the first folder with a steamapps
 * folder in it, arma3Folder goes on through the distinct roots and their libraries, and
 * steamCommand turns a folder into a program with its arguments. The TeamSpeak look-up first
 * gathers folders from desktop entries and fixed places, then accepts one by its marker files.
 * Nothing is cached, so a repeated call sees the disk as it is then.
 */
#include "platform/InstallLocator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/SteamLibraryFolders.h"
#include "platform/ToolPaths.h"

namespace {
// Starts with a slash because it is appended straight to a library path; cleanPath later removes
// the double slash when that path ends in one.
const QString arma3Subfolder = QStringLiteral("/steamapps/common/Arma 3");

// Files that only a TeamSpeak 3 client folder holds.
const QStringList teamSpeak3Markers = {
    QStringLiteral("ts3client_linux_amd64"),
    QStringLiteral("ts3client_runscript.sh"),
    QStringLiteral("ts3client_linux_x86"),
    QStringLiteral("package_inst"),
};

constexpr qint64 maxDesktopEntrySize = 64 * 1024;

bool isTeamSpeak3Folder(const QString &folder)
{
    if (!QFileInfo(folder).isDir())
        return false;
    for (const QString &marker : teamSpeak3Markers) {
        if (QFileInfo(folder + QLatin1Char('/') + marker).isFile())
            return true;
    }
    return false;
}

// The program of a desktop entry's Exec line: its first word, honouring double quotes.
QString execProgram(const QString &exec)
{
    const QString line = exec.trimmed();
    // For "/a b/c" %u the closing quote is at index 7, so mid(1, 6) gives /a b/c with its blank
    // kept. An unclosed quote gives an empty string, which the caller's file name test rejects.
    if (line.startsWith(QLatin1Char('"'))) {
        const int end = line.indexOf(QLatin1Char('"'), 1);
        return end < 0 ? QString() : line.mid(1, end - 1);
    }
    const int blank = line.indexOf(QLatin1Char(' '));
    return blank < 0 ? line : line.left(blank);
}
} // namespace

InstallLocator::InstallLocator(const QString &homePath, const QString &systemRoot)
    : m_home(QDir::cleanPath(homePath))
    , m_systemRoot(QDir::cleanPath(systemRoot))
{
}

InstallLocator InstallLocator::fromEnvironment()
{
    QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    if (home.isEmpty())
        home = QDir::homePath();
    return InstallLocator(home);
}

QString InstallLocator::system(const QString &path) const
{
    // A plain join with the root "/" would give "//opt"; with /tmp/t as the root, /opt becomes
    // /tmp/t/opt.
    return m_systemRoot == QLatin1String("/") ? path : m_systemRoot + path;
}

QString InstallLocator::flatpakDataFolder() const
{
    return m_home + QStringLiteral("/.var/app/") + QLatin1String(steamFlatpakId) + QStringLiteral("/.local/share/Steam");
}

QStringList InstallLocator::steamRootCandidates() const
{
    return {
        m_home + QStringLiteral("/.steam/steam"),
        m_home + QStringLiteral("/.local/share/Steam"),
        flatpakDataFolder(),
    };
}

bool InstallLocator::steamFlatpakInstalled() const
{
    // A user installation, then the system-wide one.
    const QString app = QStringLiteral("/app/") + QLatin1String(steamFlatpakId);
    // Only the app's folder is looked for, so this can be true while the flatpak command is not on
    // the search path; steamCommand then tries the next choice.
    return QFileInfo(m_home + QStringLiteral("/.local/share/flatpak") + app).isDir()
        || QFileInfo(system(QStringLiteral("/var/lib/flatpak") + app)).isDir();
}

SteamCommand InstallLocator::steamCommand(const QString &steamFolder, const QString &searchPath) const
{
    const QString folder = steamFolder.isEmpty() ? steamRoot() : steamFolder;
    // canonicalFilePath resolves links, so a link to the Flatpak data folder is recognised as that
    // folder. It is empty for a missing path, hence the emptiness test below: without it two
    // missing folders would compare equal.
    const QString flatpakData = QFileInfo(flatpakDataFolder()).canonicalFilePath();
    const QString canonicalFolder = folder.isEmpty() ? QString() : QFileInfo(folder).canonicalFilePath();
    const bool folderIsFlatpak = !flatpakData.isEmpty() && canonicalFolder == flatpakData;

    if (!canonicalFolder.isEmpty() && !folderIsFlatpak) {
        const QFileInfo script(canonicalFolder + QStringLiteral("/steam.sh"));
        if (script.isFile() && script.isExecutable())
            return {script.absoluteFilePath(), {}};
    }
    if (folderIsFlatpak || steamFlatpakInstalled()) {
        const QString flatpak = findOnSearchPath({QStringLiteral("flatpak")}, searchPath);
        if (!flatpak.isEmpty())
            return {flatpak, {QStringLiteral("run"), QLatin1String(steamFlatpakId)}};
    }
    return {findOnSearchPath({QStringLiteral("steam")}, searchPath), {}};
}

QString InstallLocator::steamRoot() const
{
    for (const QString &candidate : steamRootCandidates()) {
        // A candidate that exists without a steamapps folder is passed over, so an empty leftover
        // does not hide a later, real installation.
        if (QFileInfo(candidate + QStringLiteral("/steamapps")).isDir())
            return QFileInfo(candidate).canonicalFilePath();
    }
    return {};
}

QString InstallLocator::arma3Folder() const
{
    QStringList seenRoots;
    // Both passes below finish for one root before the next is tried, so a game found by the
    // fallback in an earlier root wins over one listed by a later root.
    for (const QString &candidate : steamRootCandidates()) {
        const QString root = QFileInfo(candidate).canonicalFilePath();
        // When ~/.steam/steam links to ~/.local/share/Steam, both resolve to one path, which is
        // searched once. A missing candidate resolves to an empty path.
        if (root.isEmpty() || seenRoots.contains(root))
            continue;
        seenRoots.append(root);

        const QList<SteamLibraryFolders::Library> libraries = SteamLibraryFolders::read(root);
        // The library that says it holds the game comes first; a stale entry, a library file of
        // the old format or none at all fall back to looking in every library and the root.
        for (const auto &library : libraries) {
            if (library.appIds.contains(QLatin1String(arma3AppId))
                && QFileInfo(library.path + arma3Subfolder).isDir()) {
                return QDir::cleanPath(library.path + arma3Subfolder);
            }
        }
        QStringList folders{root};
        for (const auto &library : libraries)
            folders.append(library.path);
        for (const QString &folder : folders) {
            // A relative path from the library list would be looked up in the working directory.
            if (QDir::isAbsolutePath(folder) && QFileInfo(folder + arma3Subfolder).isDir())
                return QDir::cleanPath(folder + arma3Subfolder);
        }
    }
    return {};
}

QStringList InstallLocator::teamSpeak3FromDesktopEntries() const
{
    QStringList folders;
    // The order matters: teamSpeak3Folder takes the first usable folder, so the user's own entries
    // win over the system's.
    const QStringList entryFolders = {
        m_home + QStringLiteral("/.local/share/applications"),
        system(QStringLiteral("/usr/local/share/applications")),
        system(QStringLiteral("/usr/share/applications")),
    };
    for (const QString &entryFolder : entryFolders) {
        // Sorting by name keeps the choice between several matching entries the same from run to
        // run.
        const QFileInfoList entries = QDir(entryFolder).entryInfoList(
            {QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo &entry : entries) {
            if (entry.size() > maxDesktopEntrySize)
                continue;
            QFile file(entry.filePath());
            if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
                continue;
            const QString text = QString::fromUtf8(file.readAll());
            for (const QString &line : text.split(QLatin1Char('\n'))) {
                // An entry can have further Exec lines for its extra actions; each is considered.
                if (!line.startsWith(QLatin1String("Exec=")))
                    continue;
                const QString program = execProgram(line.mid(5));
                const QFileInfo programInfo(program);
                const QString name = programInfo.fileName();
                // A bare command name tells no folder, so only absolute programs count. The folder
                // is added without a look at the disk, and duplicates do no harm, because the
                // caller tests each candidate.
                if (programInfo.isAbsolute()
                    && (name.startsWith(QLatin1String("ts3client")) || name == QLatin1String("package_inst")))
                    folders.append(programInfo.absolutePath());
            }
        }
    }
    return folders;
}

QString InstallLocator::teamSpeak3Folder() const
{
    // A desktop entry is where an installed client announces itself, like the open command of the
    // Windows build; the usual unpack places come after it.
    QStringList candidates = teamSpeak3FromDesktopEntries();
    candidates << m_home + QStringLiteral("/TeamSpeak3-Client-linux_amd64")
               << m_home + QStringLiteral("/.local/share/TeamSpeak3-Client-linux_amd64")
               << system(QStringLiteral("/opt/TeamSpeak3-Client-linux_amd64"))
               << system(QStringLiteral("/opt/teamspeak3-client"))
               << system(QStringLiteral("/opt/teamspeak3"));
    // The marker test passes over the folder of a desktop entry whose client has since been
    // removed.
    for (const QString &candidate : candidates) {
        if (isTeamSpeak3Folder(candidate))
            return QDir::cleanPath(candidate);
    }
    return {};
}

QString InstallLocator::teamSpeak3ConfigFolder() const
{
    return m_home + QStringLiteral("/.ts3client");
}
