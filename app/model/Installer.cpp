#include "model/Installer.h"

#include <algorithm>

#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include "foundation/ArchiveEntryCheck.h"
#include "foundation/Console.h"
#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"
#include "foundation/PathFinder.h"
#include "foundation/SettingsModel.h"
#include "foundation/ToolCommands.h"
#include "model/ModName.h"
#include "platform/ToolPaths.h"

namespace {

const QString clientFolderName = QStringLiteral("teamspeak 3 client");
const QString clientPluginName = QStringLiteral("Task Force Arrowhead Radio v1");
const QString pluginsName = QStringLiteral("plugins");
const QString packageIniName = QStringLiteral("package.ini");
const QString addonListName = QStringLiteral("addons.ini");

QString absolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// An entry below a folder of the mod or of an unpacked archive, looked up component by component
// with the letter case used on disk. A link on the way is never followed: whatever it leads to is
// not the mod's.
struct Lookup
{
    enum State { Found, Missing, Link };
    State state = Missing;
    QString path; // on disk when found; else the path as asked for
};

Lookup findBelow(const QString &folder, const QString &relative)
{
    QString current = folder;
    for (const QString &part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QString found = FileUtils::resolvePathCase(current + QLatin1Char('/') + part);
        if (found.isEmpty())
            return {Lookup::Missing, folder + QLatin1Char('/') + relative};
        if (QFileInfo(found).isSymLink()) {
            LOG_WARNING << "Not following symbolic link " << found;
            return {Lookup::Link, found};
        }
        current = found;
    }
    return {Lookup::Found, current};
}

// A destination below one of the user's folders: its spelling on disk when it exists ("Config",
// "UserConfig"), else the name as given, to be created or reported missing.
QString destinationBelow(const QString &folder, const QString &name)
{
    const QString found = FileUtils::resolvePathCase(folder + QLatin1Char('/') + name);
    return found.isEmpty() ? folder + QLatin1Char('/') + name : found;
}

// A base folder from the settings or the platform layer. An empty or relative one would put the
// destinations at the file system root or wherever the program runs; the program folder is what
// the folder discovery answers when it found nothing, and no other program's files belong there
// (the mods themselves may well lie there, so the download folder is exempt).
QString baseFolder(const QString &path, const char *what, bool programFolderMeansNotFound = true)
{
    if (path.isEmpty() || QDir::isRelativePath(path)) {
        LOG_WARNING << "The " << what << " is not set (\"" << path << "\"): nothing is installed there";
        return {};
    }
    if (programFolderMeansNotFound && FileUtils::comparablePath(path) == FileUtils::comparablePath(programFolder())) {
        LOG_WARNING << "The " << what << " was not found (" << path
                    << " is the program folder): nothing is installed there";
        return {};
    }
    return QDir::cleanPath(path);
}

// Installs a source folder of the mod found by findBelow; a link is skipped.
bool installFound(const Lookup &source, const QString &destination)
{
    if (source.state == Lookup::Link)
        return false;
    return Installer::install(QDir(source.path), QDir(destination));
}

bool registerPluginFiles(const QString &addonList, const QString &pluginName, const QString &pluginsFolder)
{
    QStringList files;
    if (!pluginsFolder.isEmpty())
        files = Installer::listFilesRecursively(QDir(pluginsFolder));
    std::sort(files.begin(), files.end(), pluginFileOrder);

    QSettings addons(addonList, QSettings::IniFormat);
    addons.beginGroup(QStringLiteral("plugin"));
    addons.setValue(pluginName + QStringLiteral("/files"), files);
    addons.endGroup();
    addons.sync();
    if (addons.status() != QSettings::NoError) {
        LOG_ERROR << "Unable to write " << addonList;
        return false;
    }
    LOG_INFO << "Registered " << files.size() << " files of " << ModName::printable(pluginName) << " in "
             << addonList;
    return true;
}

// The add-on list of a TeamSpeak 3 config folder, when it exists as a file.
QString existingAddonList(const QString &configFolder)
{
    const Lookup list = findBelow(configFolder, addonListName);
    return list.state == Lookup::Found && QFileInfo(list.path).isFile() ? list.path : QString();
}

QString pluginNameOf(const QString &packageFolder)
{
    const Lookup ini = findBelow(packageFolder, packageIniName);
    if (ini.state != Lookup::Found || !QFileInfo(ini.path).isFile())
        return {};
    const QSettings package(ini.path, QSettings::IniFormat);
    const QVariant name = package.value(QStringLiteral("Name"));
    // A name with a comma is read by the settings class as a list.
    if (name.metaType().id() == QMetaType::QStringList)
        return name.toStringList().join(QStringLiteral(", "));
    return name.toString();
}

// Lists the archive and checks every entry, then unpacks it into the (empty) folder and checks the
// tree on disk again. Nothing is unpacked when the listing is refused.
bool unpackPluginArchive(const QString &archive, const QString &listingFile, const QString &folder)
{
    QString reason;
    const QString program = sevenZipPath(&reason);
    if (program.isEmpty()) {
        LOG_ERROR << "Unable to extract " << archive << ": " << reason;
        return false;
    }
    Console console;
    // The listing goes into a file to be checked, not into the log.
    console.process()->setStandardOutputFile(listingFile);
    const bool listed = console.runCmd(program,
                                       {QStringLiteral("l"), QStringLiteral("-slt"), QStringLiteral("-spd"),
                                        ToolCommands::operand(archive)},
                                       Installer::listTimeoutMs);
    console.process()->setStandardOutputFile(QString());
    if (!listed) {
        LOG_ERROR << "Refusing TS3 plugin file " << archive << ": it is no readable archive";
        return false;
    }
    const QByteArray listing = FileUtils::readFile(listingFile);
    reason = ArchiveEntryCheck::checkListing(listing);
    if (!reason.isEmpty()) {
        LOG_ERROR << "Refusing TS3 plugin file " << archive << ": " << reason;
        return false;
    }
    const qint64 size = ArchiveEntryCheck::listedUnpackedSize(listing);
    if (size < 0 || size > Installer::maxUnpackedBytes) {
        LOG_ERROR << "Refusing TS3 plugin file " << archive << ": it unpacks to "
                  << (size < 0 ? QStringLiteral("an unknown size") : QString::number(size) + QStringLiteral(" bytes"))
                  << ", more than the " << Installer::maxUnpackedBytes << " bytes allowed";
        return false;
    }
    if (!console.extract(archive, folder, Installer::extractTimeoutMs))
        return false;
    reason = ArchiveEntryCheck::checkUnpackedTree(folder);
    if (reason.isEmpty() && FileUtils::dirSize(folder) > Installer::maxUnpackedBytes)
        reason = QStringLiteral("it unpacked more than it listed");
    if (!reason.isEmpty()) {
        LOG_ERROR << "Refusing TS3 plugin file " << archive << ": " << reason;
        return false;
    }
    return true;
}

// A plugin package brings its plugins folder and its package.ini into a TeamSpeak 3 folder, and
// nothing else: whatever else the archive holds stays in the temporary folder.
bool installPackage(const QString &packageFolder, const QString &destination)
{
    if (destination.isEmpty())
        return false;
    if (!QFileInfo(destination).isDir()) {
        LOG_WARNING << "Destination directory: " << absolute(destination) << " does not exist.";
        return false;
    }
    LOG_INFO << "Installing " << packageFolder << " to " << absolute(destination);
    const Lookup plugins = findBelow(packageFolder, pluginsName);
    if (plugins.state == Lookup::Found && QFileInfo(plugins.path).isDir())
        FileUtils::copy(plugins.path, destinationBelow(destination, pluginsName));
    const Lookup ini = findBelow(packageFolder, packageIniName);
    if (ini.state == Lookup::Found && QFileInfo(ini.path).isFile())
        FileUtils::copy(ini.path, destinationBelow(destination, packageIniName));
    return true;
}

bool isPluginLibrary(const QString &path)
{
    return path.endsWith(QLatin1String(".dll")) || path.endsWith(QLatin1String(".so"));
}

} // namespace

bool Installer::install(const QDir &source, const QDir &destination)
{
    if (!source.exists()) {
        LOG_INFO << "Nothing to install from " << source.absolutePath();
        return false;
    }
    if (!destination.exists()) {
        LOG_WARNING << "Destination directory: " << destination.absolutePath() << " does not exist.";
        return false;
    }
    LOG_INFO << "Installing " << source.absolutePath() << " to " << destination.absolutePath();
    FileUtils::copy(source.absolutePath(), destination.absolutePath());
    return true;
}

void Installer::installModExtras(const QString &modName)
{
    SettingsModel *settings = SettingsModel::instance();
    const QString downloadPath = baseFolder(settings->modDownloadPath(), "mod download folder", false);
    if (downloadPath.isEmpty())
        return;
    if (!ModName::isValid(modName)) {
        LOG_ERROR << "Not installing the extras of mod \"" << ModName::printable(modName)
                  << "\": not a folder name";
        return;
    }
    const QString modFolder = downloadPath + QLatin1Char('/') + modName;
    if (QFileInfo(modFolder).isSymLink()) {
        LOG_WARNING << "Not following symbolic link " << modFolder;
        return;
    }
    const QString teamSpeak3Folder = baseFolder(settings->teamSpeak3Path(), "TeamSpeak 3 folder");
    const QString userTeamSpeak3Folder = baseFolder(teamSpeak3ConfigPath(), "TeamSpeak 3 user folder");
    const QString arma3Folder = baseFolder(settings->arma3Path(), "Arma 3 folder");

    const Lookup client = findBelow(modFolder, clientFolderName);
    if (client.state == Lookup::Found) {
        if (!teamSpeak3Folder.isEmpty()) {
            const QString configFolder = destinationBelow(teamSpeak3Folder, QStringLiteral("config"));
            if (install(QDir(client.path), QDir(configFolder))) {
                const QString addonList = existingAddonList(configFolder);
                if (!addonList.isEmpty()) {
                    const Lookup plugins = findBelow(client.path, pluginsName);
                    registerPluginFiles(addonList, clientPluginName,
                                        plugins.state == Lookup::Found ? plugins.path : QString());
                }
            }
        }
        if (!userTeamSpeak3Folder.isEmpty())
            install(QDir(client.path), QDir(userTeamSpeak3Folder));
    }

    installTeamSpeak3Plugin(modFolder, teamSpeak3Folder, userTeamSpeak3Folder);

    if (arma3Folder.isEmpty())
        return;
    const QString userConfig = destinationBelow(arma3Folder, QStringLiteral("userconfig"));
    // Only the one folder: a missing Arma 3 folder is not made up.
    if (!QFileInfo(userConfig).exists())
        QDir().mkdir(userConfig);
    installFound(findBelow(modFolder, QStringLiteral("userconfig")), userConfig);
    installFound(findBelow(modFolder, QStringLiteral("store/userconfig")), userConfig);
}

bool Installer::installTeamSpeak3Plugin(const QString &modFolder, const QString &teamSpeak3Folder,
                                        const QString &userTeamSpeak3Folder)
{
    const Lookup archiveFolder = findBelow(modFolder, QStringLiteral("teamspeak"));
    if (archiveFolder.state != Lookup::Found || !QFileInfo(archiveFolder.path).isDir()) {
        if (archiveFolder.state == Lookup::Missing)
            LOG_INFO << "No TeamSpeak directory found in " << modFolder;
        return false;
    }

    // By name, letter case ignored; ties broken by the exact name so the choice does not depend on
    // the listing.
    QStringList archives;
    const QFileInfoList entries =
        QDir(archiveFolder.path).entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        if (!entry.fileName().endsWith(QLatin1String(".ts3_plugin"), Qt::CaseInsensitive))
            continue;
        if (entry.isSymLink()) {
            LOG_WARNING << "Not following symbolic link " << entry.filePath();
            continue;
        }
        archives << entry.fileName();
    }
    if (archives.isEmpty()) {
        LOG_INFO << "No TS3 plugin files found in " << absolute(archiveFolder.path);
        return false;
    }
    std::sort(archives.begin(), archives.end(), [](const QString &a, const QString &b) {
        const int folded = a.compare(b, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    });
    const QString archive = archiveFolder.path + QLatin1Char('/') + archives.first();
    LOG_INFO << "Found TS3 plugin file: " << archive;

    // Private to this installation (mode 0700) and removed with everything in it at the end.
    QTemporaryDir temporary(QDir::tempPath() + QStringLiteral("/ts3plugin_")
                            + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss_XXXXXX")));
    if (!temporary.isValid()) {
        LOG_ERROR << "Unable to create a temporary folder for " << archive << ": " << temporary.errorString();
        return false;
    }
    const QString packageFolder = temporary.filePath(QStringLiteral("package"));
    if (!QDir().mkdir(packageFolder)
        || !unpackPluginArchive(archive, temporary.filePath(QStringLiteral("listing.txt")), packageFolder)) {
        LOG_WARNING << "Failed to extract TS3 plugin file: " << archive;
        return false;
    }
    LOG_INFO << "Extracted TS3 plugin to: " << packageFolder;

    const QString configFolder =
        teamSpeak3Folder.isEmpty() ? QString() : destinationBelow(teamSpeak3Folder, QStringLiteral("config"));
    const bool intoConfig = installPackage(packageFolder, configFolder);
    const bool intoUserFolder = installPackage(packageFolder, userTeamSpeak3Folder);
    if (!intoConfig)
        return intoUserFolder;

    const QString addonList = existingAddonList(configFolder);
    if (addonList.isEmpty())
        return true;
    const QString name = pluginNameOf(packageFolder);
    if (name.isEmpty()) {
        LOG_WARNING << "Unable to read plugin name";
        return false;
    }
    const Lookup plugins = findBelow(packageFolder, pluginsName);
    if (plugins.state != Lookup::Found || !QFileInfo(plugins.path).isDir()) {
        LOG_WARNING << "Unable to find plugins folder";
        return false;
    }
    return registerPluginFiles(addonList, name, plugins.path);
}

QStringList Installer::listFilesRecursively(const QDir &folder)
{
    QStringList paths = folder.entryList(QDir::Files | QDir::NoSymLinks);
    const QStringList subFolders = folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &subFolder : subFolders) {
        const QStringList below = listFilesRecursively(QDir(folder.filePath(subFolder)));
        for (const QString &path : below)
            paths << subFolder + QLatin1Char('/') + path;
    }
    return paths;
}

bool pluginFileOrder(const QString &first, const QString &second)
{
    const bool firstIsLibrary = isPluginLibrary(first);
    if (firstIsLibrary != isPluginLibrary(second))
        return !firstIsLibrary;
    return first < second;
}
