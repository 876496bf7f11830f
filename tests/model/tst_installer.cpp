/*
 * Builds mod folders and plugin packages on disk, runs Installer::installModExtras on them and
 * compares the resulting folder trees, the add-on list and the log with what is expected.
 * initTestCase() points the environment and the settings at folders below one temporary base;
 * init() then empties the folders that tests fill, so a test starts with just the initial add-on
 * list. For packages, pluginArchives() has makeArchive() produce the row's kind of archive before
 * installing it. Only pluginFileOrder() calls the sort function directly, without touching the
 * disk.
 */
#include <algorithm>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestFiles.h"
#include "foundation/SettingsModel.h"
#include "model/Installer.h"
#include "platform/ToolPaths.h"

// The installation of a completed mod's extras into temporary TeamSpeak 3, user and Arma 3 folders,
// with the settings store in a temporary program folder and plugin archives made here by 7-Zip and
// tar.
class TestInstaller : public QObject
{
    Q_OBJECT

public:
    // One value for each package that makeArchive() can build. A new value needs a case there and
    // a row in pluginArchives_data().
    enum class Archive {
        Valid,
        TwoArchives,
        NoName,
        NoPluginsFolder,
        Corrupt,
        LinkEntry,
        ParentEntry,
        AbsoluteEntry,
        TooLarge,
    };
    Q_ENUM(Archive)

private slots:
    void initTestCase();
    void init();

    void pluginFileOrder_data();
    void pluginFileOrder();
    void modWithoutExtras();
    void clientFolderAndUserConfig();
    void clientFolderWithoutPluginsOrConfig();
    void pluginArchives_data();
    void pluginArchives();
    void linksInTheModAreNotFollowed();
    void foldersNotFoundAreSkipped();

private:
    // Joins text only and creates nothing, so it also serves for paths that are expected not to
    // exist.
    QString path(const QString &relative) const { return m_base.path() + QLatin1Char('/') + relative; }
    QString modFolder(const QString &name = QStringLiteral("@tfar")) const { return path(QStringLiteral("mods/") + name); }
    QString configFolder() const { return path(QStringLiteral("ts3/config")); }
    QString addonList() const { return path(QStringLiteral("ts3/config/addons.ini")); }
    QString userFolder() const { return path(QStringLiteral("home/.ts3client")); }
    QString arma3Folder() const { return path(QStringLiteral("arma3")); }
    QString tempFolder() const { return path(QStringLiteral("tmp")); }

    // Failures are recorded through QVERIFY and not returned, so the caller has to ask QTest
    // whether the archive was made.
    void makeArchive(Archive kind, const QString &archiveFolder);

    // Shared by the whole run; a folder that init() does not empty, such as program, keeps its
    // content from one test to the next.
    QTemporaryDir m_base;
};

namespace {

// What the TeamSpeak 3 client left in its add-on list before the installation.
const QByteArray initialAddonList = "[plugin]\nOther\\files=other.so\n";

// Every file below the folder, relative, sorted; links shown as "<path> -> <target>".
QStringList treeOf(const QString &folder)
{
    QStringList tree;
    // Hidden entries and broken links are listed too, and linked folders are not entered. Empty
    // folders leave no trace in the result, so a test that cares about them has to look
    // separately.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        const QFileInfo info(entry);
        const QString relative = QDir(folder).relativeFilePath(entry);
        // The link test comes first because isFile() looks through a link to its target and would
        // report a linked file as an ordinary one.
        if (info.isSymLink())
            tree << relative + QStringLiteral(" -> ") + info.symLinkTarget();
        else if (info.isFile())
            tree << relative;
    }
    // The order in which a folder is read is not defined. Sorting by character code makes lists
    // comparable, with capitals before small letters.
    tree.sort();
    return tree;
}

// Returns true only for a normal exit with code 0; otherwise the command and its merged output go
// to the test log.
bool run(const QString &program, const QStringList &arguments, const QString &workingFolder)
{
    QProcess process;
    process.setWorkingDirectory(workingFolder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // waitForFinished() is also false when the program could not be started or is still running
    // after two minutes.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << program << arguments << process.readAll();
        return false;
    }
    return true;
}

// A plugin package's folder as its maker packs it.
void stagePackage(const QString &folder, const QByteArray &name, bool withPlugins)
{
    // Leftovers would be packed into the next archive: TwoArchives stages twice in the same folder
    // within one test.
    QDir(folder).removeRecursively();
    // An empty name drops the whole Name line instead of leaving "Name = " without a value.
    QVERIFY(writeTestFile(folder + QStringLiteral("/package.ini"),
                          (name.isEmpty() ? QByteArray() : "Name = " + name + "\n") + "Type = Plugin\nAuthor = Test\n"));
    if (withPlugins) {
        QVERIFY(writeTestFile(folder + QStringLiteral("/plugins/radio_linux_amd64.so"), "so"));
        QVERIFY(writeTestFile(folder + QStringLiteral("/plugins/radio_win64.dll"), "dll"));
        QVERIFY(writeTestFile(folder + QStringLiteral("/plugins/radio/sounds/click.wav"), "wav"));
        QVERIFY(writeTestFile(folder + QStringLiteral("/plugins/radio/readme.txt"), "readme"));
    }
    // Never installed: a plugin package brings its plugins and its package.ini only.
    QVERIFY(writeTestFile(folder + QStringLiteral("/settings.db"), "would replace the client's database"));
    QVERIFY(writeTestFile(folder + QStringLiteral("/other/file.txt"), "other"));
}

} // namespace

void TestInstaller::initTestCase()
{
    QVERIFY(m_base.isValid());
    QVERIFY(!sevenZipPath().isEmpty());
    // Set before this function first asks for the settings instance, so that code reading the
    // variables from then on sees the temporary folders. Qt takes the home and temporary folders
    // from HOME and TMPDIR on Unix.
    qputenv("MORVANE_HOME", path(QStringLiteral("program")).toLocal8Bit());
    qputenv("HOME", path(QStringLiteral("home")).toLocal8Bit());
    qputenv("TMPDIR", tempFolder().toLocal8Bit());
    // The folder named by TMPDIR has to exist, because a temporary folder cannot be created below
    // a missing parent.
    for (const char *folder : {"program", "home/.ts3client", "ts3/config", "arma3", "mods", "tmp"})
        QVERIFY(QDir().mkpath(path(QString::fromLatin1(folder))));
    SettingsModel *settings = SettingsModel::instance();
    settings->setTeamSpeak3Path(path(QStringLiteral("ts3")));
    settings->setArma3Path(arma3Folder());
    settings->setModDownloadPath(path(QStringLiteral("mods")), false);
    // Read back because later tests compare log texts and trees with paths built from the same
    // strings; a setter that refused or altered a path would show up here first.
    QCOMPARE(settings->teamSpeak3Path(), path(QStringLiteral("ts3")));
    QCOMPARE(settings->arma3Path(), arma3Folder());
    QCOMPARE(settings->modDownloadPath(), path(QStringLiteral("mods")));
}

void TestInstaller::init()
{
    // Removed and created again, so files from the previous test cannot satisfy this one. program
    // and tmp are not in the list and keep what they hold.
    for (const QString &folder : {path(QStringLiteral("ts3")), userFolder(), arma3Folder(), path(QStringLiteral("mods")),
                                  path(QStringLiteral("outside")), path(QStringLiteral("staging"))}) {
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
    }
    // Has to follow the loop, which has just removed ts3 together with its config folder.
    QVERIFY(QDir().mkpath(configFolder()));
    QVERIFY(writeTestFile(addonList(), initialAddonList));
}

void TestInstaller::pluginFileOrder_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QStringList>("sorted");

    QTest::newRow("libraries last") << QStringList{"plugin.dll", "sounds/a.wav", "readme.txt"}
                                    << QStringList{"readme.txt", "sounds/a.wav", "plugin.dll"};
    // Libraries form a second group, each group being sorted by its whole path. So z.txt leads
    // despite its letter, and sub/c.so follows b_linux.so.
    QTest::newRow("so and dll are libraries")
        << QStringList{"b_linux.so", "a_win64.dll", "z.txt", "sub/c.so"}
        << QStringList{"z.txt", "a_win64.dll", "b_linux.so", "sub/c.so"};
    // A.DLL and C.SO sort with the ordinary files, ahead of b.txt because capitals have lower
    // character codes.
    QTest::newRow("upper-case suffix is no library")
        << QStringList{"plugin.dll", "b.txt", "A.DLL", "C.SO"} << QStringList{"A.DLL", "C.SO", "b.txt", "plugin.dll"};
    // By character code B is 66, _ is 95 and a is 97, which gives B/x, _, a, b/x whatever the
    // locale.
    QTest::newRow("plain comparison, capitals first")
        << QStringList{"b/x", "B/x", "a", "_"} << QStringList{"B/x", "_", "a", "b/x"};
    // A plain comparison would put a.so first; lib.so.1 leads because it does not end in .so and
    // so belongs to the first group.
    QTest::newRow("versioned library is no library")
        << QStringList{"lib.so.1", "a.so"} << QStringList{"lib.so.1", "a.so"};
}

void TestInstaller::pluginFileOrder()
{
    QFETCH(QStringList, paths);
    QFETCH(QStringList, sorted);
    // The leading :: is needed, since inside the class the plain name means the test method.
    std::sort(paths.begin(), paths.end(), ::pluginFileOrder);
    QCOMPARE(paths, sorted);
    // std::sort requires that no element orders before itself; a comparison that is true for equal
    // paths makes its behaviour undefined.
    for (const QString &p : paths)
        QVERIFY(!::pluginFileOrder(p, p));
}

void TestInstaller::modWithoutExtras()
{
    QVERIFY(writeTestFile(modFolder() + QStringLiteral("/addons/tfar.pbo"), "pbo"));
    // Created before the call so that the records written during the installation are captured.
    LogCapture log;
    Installer::installModExtras(QStringLiteral("@tfar"));

    QVERIFY(log.contains(QStringLiteral("No TeamSpeak directory found in ") + modFolder()));
    QVERIFY(log.contains(QStringLiteral("Nothing to install from ") + modFolder() + QStringLiteral("/userconfig")));
    QVERIFY(log.contains(QStringLiteral("Nothing to install from ") + modFolder() + QStringLiteral("/store/userconfig")));
    // Checked by itself because the folder is expected even with nothing to put in it, and
    // treeOf() does not show empty folders.
    QVERIFY(QFileInfo(arma3Folder() + QStringLiteral("/userconfig")).isDir());
    QCOMPARE(treeOf(path(QStringLiteral("ts3"))), QStringList{"config/addons.ini"});
    QCOMPARE(readTestFile(addonList()), initialAddonList);
    QVERIFY(treeOf(userFolder()).isEmpty());
}

// The folders are found with the letter case they have on disk, in the mod and at the destination.
void TestInstaller::clientFolderAndUserConfig()
{
    const QString client = modFolder() + QStringLiteral("/TeamSpeak 3 Client");
    QVERIFY(writeTestFile(client + QStringLiteral("/plugins/task_force_radio_win64.dll"), "dll"));
    QVERIFY(writeTestFile(client + QStringLiteral("/plugins/task_force_radio_linux.so"), "so"));
    QVERIFY(writeTestFile(client + QStringLiteral("/plugins/radio-sounds/ab/on.wav"), "wav"));
    // A comma followed by a space is also what separates entries in the add-on list, so this name
    // has to come out quoted there.
    QVERIFY(writeTestFile(client + QStringLiteral("/plugins/a, b.txt"), "comma"));
    // Expected in both destination trees but not in the add-on list.
    QVERIFY(writeTestFile(client + QStringLiteral("/plugins/.hidden"), "hidden"));
    // The expected list entry carries the fixed Task Force Arrowhead Radio name, not this TFAR:
    // for a client folder the name does not come from package.ini.
    QVERIFY(writeTestFile(client + QStringLiteral("/package.ini"), "Name = TFAR\n"));
    // radio_keys.hpp exists in both userconfig sources with different content. Finding "second"
    // afterwards shows that the one below Store is copied last and overwrites, while
    // only_first.hpp shows that the two sources are merged.
    QVERIFY(writeTestFile(modFolder() + QStringLiteral("/UserConfig/task_force_radio/radio_keys.hpp"), "first"));
    QVERIFY(writeTestFile(modFolder() + QStringLiteral("/UserConfig/task_force_radio/only_first.hpp"), "1"));
    QVERIFY(writeTestFile(modFolder() + QStringLiteral("/Store/userconfig/task_force_radio/radio_keys.hpp"), "second"));
    // The game's own folder, spelled otherwise: used, not doubled.
    QVERIFY(writeTestFile(arma3Folder() + QStringLiteral("/UserConfig/cba/settings.hpp"), "user's own"));

    Installer::installModExtras(QStringLiteral("@tfar"));

    const QStringList clientFiles{"package.ini", "plugins/.hidden", "plugins/a, b.txt", "plugins/radio-sounds/ab/on.wav",
                                  "plugins/task_force_radio_linux.so", "plugins/task_force_radio_win64.dll"};
    QStringList configFiles = clientFiles;
    // Prepending keeps the list sorted, as addons.ini comes before package.ini; treeOf() returns
    // sorted lists, so the order matters to the comparison.
    configFiles.prepend(QStringLiteral("addons.ini"));
    QCOMPARE(treeOf(configFolder()), configFiles);
    QCOMPARE(treeOf(userFolder()), clientFiles);
    // The entry already present has to survive. In the new one spaces in the key become %20, and
    // the files stand in pluginFileOrder order: the text and sound files first, then the .so and
    // .dll by path.
    QCOMPARE(readTestFile(addonList()),
             QByteArray("[plugin]\n"
                        "Other\\files=other.so\n"
                        "Task%20Force%20Arrowhead%20Radio%20v1\\files=\"a, b.txt\", radio-sounds/ab/on.wav, "
                        "task_force_radio_linux.so, task_force_radio_win64.dll\n"));

    // A single spelling in the tree shows that no second userconfig folder was made beside the
    // existing one.
    QCOMPARE(treeOf(arma3Folder()), (QStringList{"UserConfig/cba/settings.hpp", "UserConfig/task_force_radio/only_first.hpp",
                                                 "UserConfig/task_force_radio/radio_keys.hpp"}));
    QCOMPARE(readTestFile(arma3Folder() + QStringLiteral("/UserConfig/task_force_radio/radio_keys.hpp")), QByteArray("second"));
    QCOMPARE(readTestFile(arma3Folder() + QStringLiteral("/UserConfig/cba/settings.hpp")), QByteArray("user's own"));
}

void TestInstaller::clientFolderWithoutPluginsOrConfig()
{
    QVERIFY(writeTestFile(modFolder() + QStringLiteral("/teamspeak 3 client/readme.txt"), "readme"));
    Installer::installModExtras(QStringLiteral("@tfar"));
    // With no plugins folder the entry is still written, but its list is empty; @Invalid() is how
    // QSettings stores an empty string list.
    QCOMPARE(readTestFile(addonList()),
             QByteArray("[plugin]\nOther\\files=other.so\nTask%20Force%20Arrowhead%20Radio%20v1\\files=@Invalid()\n"));
    QCOMPARE(treeOf(userFolder()), QStringList{"readme.txt"});

    // Without its config folder the TeamSpeak 3 folder gets nothing; the user's folder still does.
    QVERIFY(QDir(configFolder()).removeRecursively());
    // The first run already put readme.txt here. Emptying the folder makes sure that the file
    // found below comes from the second run.
    QVERIFY(QDir(userFolder()).removeRecursively() && QDir().mkpath(userFolder()));
    LogCapture log;
    Installer::installModExtras(QStringLiteral("@tfar"));
    QVERIFY(log.contains(QStringLiteral("Destination directory: ") + configFolder() + QStringLiteral(" does not exist.")));
    QVERIFY(treeOf(path(QStringLiteral("ts3"))).isEmpty());
    QCOMPARE(treeOf(userFolder()), QStringList{"readme.txt"});
}

// Builds the chosen package in staging/package and packs it into archiveFolder. The caller creates
// archiveFolder beforehand.
void TestInstaller::makeArchive(Archive kind, const QString &archiveFolder)
{
    const QString sevenZip = sevenZipPath();
    const QString staging = path(QStringLiteral("staging/package"));
    const QString archive = archiveFolder + QStringLiteral("/TFAR.TS3_Plugin");
    // Runs inside the staging folder so that entry names are relative. -tzip fixes the format
    // whatever the file is called, and -snl stores a link as a link; without it LinkEntry would
    // pack the target's content instead. A QVERIFY in here leaves just the lambda, and
    // makeArchive() carries on.
    const auto zip = [&](const QString &target, const QStringList &entries) {
        QVERIFY(run(sevenZip, QStringList{"a", "-tzip", "-snl", target} + entries, staging));
    };
    switch (kind) {
    case Archive::Valid:
        stagePackage(staging, "Radio Plugin", true);
        // Packs settings.db and other as well, so this row also proves that they are left out of
        // the installation.
        zip(archive, {"package.ini", "plugins", "settings.db", "other"});
        break;
    case Archive::TwoArchives:
        stagePackage(staging, "Plugin B", true);
        // b is packed before A, so taking A cannot be a result of the order of creation.
        zip(archiveFolder + QStringLiteral("/b.ts3_plugin"), {"package.ini", "plugins"});
        stagePackage(staging, "Plugin A", true);
        zip(archiveFolder + QStringLiteral("/A.ts3_plugin"), {"package.ini", "plugins"});
        break;
    case Archive::NoName:
        stagePackage(staging, QByteArray(), true);
        zip(archive, {"package.ini", "plugins"});
        break;
    case Archive::NoPluginsFolder:
        stagePackage(staging, "Radio Plugin", false);
        zip(archive, {"package.ini", "settings.db"});
        break;
    case Archive::Corrupt: {
        stagePackage(staging, "Radio Plugin", true);
        zip(archive, {"package.ini", "plugins"});
        QByteArray bytes = readTestFile(archive);
        // Half the file is enough to lose the closing directory record, which a zip keeps at its
        // very end.
        bytes.truncate(bytes.size() / 2);
        QVERIFY(writeTestFile(archive, bytes));
        break;
    }
    case Archive::LinkEntry:
        stagePackage(staging, "Radio Plugin", true);
        // The link leads to a real folder that pluginArchives() later requires to be empty, so a
        // write through it would be noticed.
        QVERIFY(QFile::link(path(QStringLiteral("outside")), staging + QStringLiteral("/plugins/escape")));
        zip(archive, {"package.ini", "plugins"});
        break;
    case Archive::ParentEntry:
        stagePackage(staging, "Radio Plugin", true);
        // The pattern also matches names that merely begin with plugins/radio:
        // plugins/radio_win64.dll becomes ../../outside/radio_win64.dll, and
        // plugins/radio/readme.txt becomes ../../outside/radio/readme.txt. -P keeps tar from
        // altering such paths. Both this option and --transform rely on GNU tar.
        QVERIFY(run(QStringLiteral("tar"), {"-cPf", archive, "--transform=s,^plugins/radio,../../outside/radio,",
                                           "package.ini", "plugins"},
                    staging));
        break;
    case Archive::AbsoluteEntry:
        stagePackage(staging, "Radio Plugin", true);
        // package.ini is given relative and plugins by its full path; -P keeps the leading slash
        // that tar would otherwise strip.
        QVERIFY(run(QStringLiteral("tar"), {"-cPf", archive, "package.ini", staging + QStringLiteral("/plugins")}, staging));
        break;
    case Archive::TooLarge: {
        stagePackage(staging, "Radio Plugin", true);
        QFile huge(staging + QStringLiteral("/plugins/huge.so"));
        // One byte over the limit in a single file. resize() extends it without writing data, and
        // -S below stores the gap compactly, so the archive stays small although it unpacks to
        // more than 1 GiB.
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(Installer::maxUnpackedBytes + 1));
        huge.close();
        QVERIFY(run(QStringLiteral("tar"), {"-S", "-cf", archive, "package.ini", "plugins"}, staging));
        break;
    }
    }
}

void TestInstaller::pluginArchives_data()
{
    QTest::addColumn<Archive>("kind");
    QTest::addColumn<bool>("installed");   // the plugins and package.ini reach both folders
    QTest::addColumn<QByteArray>("addonEntry"); // the line added to the add-on list, empty when none
    QTest::addColumn<QString>("record");

    // The slash (47) sorts before the underscore (95), but the two libraries would come last in
    // any case, because of their suffix.
    const QByteArray files = "\\files=radio/readme.txt, radio/sounds/click.wav, radio_linux_amd64.so, radio_win64.dll\n";
    // The record stops at the fixed part of the folder name, as the rest differs from run to run.
    QTest::newRow("valid") << Archive::Valid << true << "Radio%20Plugin" + files
                           << QStringLiteral("Extracted TS3 plugin to: ") + tempFolder() + QStringLiteral("/ts3plugin_");
    QTest::newRow("first of two by name") << Archive::TwoArchives << true << "Plugin%20A" + files << "A.ts3_plugin";
    // A package without a name is still copied; it just gets no line in the add-on list.
    QTest::newRow("no name") << Archive::NoName << true << QByteArray() << "Unable to read plugin name";
    QTest::newRow("no plugins folder") << Archive::NoPluginsFolder << false << QByteArray() << "Unable to find plugins folder";
    QTest::newRow("corrupt") << Archive::Corrupt << false << QByteArray() << "Failed to extract TS3 plugin file: ";
    // One bad entry rejects the package as a whole: here and in the rows below not even
    // package.ini is expected at a destination.
    QTest::newRow("link entry") << Archive::LinkEntry << false << QByteArray() << "the entry is a link: plugins/escape";
    QTest::newRow("parent entry") << Archive::ParentEntry << false << QByteArray() << "the entry path leaves its folder: ../../outside";
    QTest::newRow("absolute entry") << Archive::AbsoluteEntry << false << QByteArray() << "the entry path is absolute: /";
    // The number is 1024 * 1024 * 1024. It is spelled out here while makeArchive() uses the
    // installer's constant, so changing the limit means changing this row too.
    QTest::newRow("over 1 GiB") << Archive::TooLarge << false << QByteArray() << "more than the 1073741824 bytes allowed";
}

// Through installModExtras, with the archive folder and the archive named in capitals.
void TestInstaller::pluginArchives()
{
    QFETCH(Archive, kind);
    QFETCH(bool, installed);
    QFETCH(QByteArray, addonEntry);
    QFETCH(QString, record);

    const QString archiveFolder = modFolder() + QStringLiteral("/TeamSpeak");
    QVERIFY(QDir().mkpath(archiveFolder));
    makeArchive(kind, archiveFolder);
    // A failed QVERIFY in makeArchive() ends that function alone. Without this return the
    // installer would run on a missing or half-made archive and add misleading failures.
    if (QTest::currentTestFailed())
        return;

    LogCapture log;
    Installer::installModExtras(QStringLiteral("@tfar"));
    QVERIFY2(log.contains(record), qPrintable(log.records().join(QLatin1Char('\n'))));

    const QStringList package{"package.ini", "plugins/radio/readme.txt", "plugins/radio/sounds/click.wav",
                              "plugins/radio_linux_amd64.so", "plugins/radio_win64.dll"};
    QStringList expectedUser = installed ? package : QStringList();
    // The one kind that is neither fully installed nor fully refused: package.ini arrives, plugins
    // do not.
    if (kind == Archive::NoPluginsFolder)
        expectedUser = QStringList{"package.ini"};
    QStringList expectedConfig = expectedUser;
    expectedConfig.prepend(QStringLiteral("addons.ini"));
    QCOMPARE(treeOf(configFolder()), expectedConfig);
    QCOMPARE(treeOf(userFolder()), expectedUser);
    QCOMPARE(readTestFile(addonList()), addonEntry.isEmpty() ? initialAddonList : initialAddonList + addonEntry);
    // Both packages hold the same file names, so only the content of package.ini tells which one
    // was installed.
    if (kind == Archive::TwoArchives)
        QVERIFY(readTestFile(configFolder() + QStringLiteral("/package.ini")).contains("Name = Plugin A"));

    // Nothing left behind in the temporary folder, nothing written beside it or outside.
    QVERIFY2(treeOf(tempFolder()).isEmpty(), qPrintable(treeOf(tempFolder()).join(QLatin1Char(' '))));
    // Catches an empty extraction folder left behind, which treeOf() would not show.
    QVERIFY(QDir(tempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    // Packages are unpacked in tmp/ts3plugin_..., from where ../../outside leads to exactly this
    // folder.
    QVERIFY(treeOf(path(QStringLiteral("outside"))).isEmpty());
    QVERIFY(!QFileInfo::exists(m_base.path() + QStringLiteral("/radio")));
}

// A mod folder is outside input: links in it lead elsewhere and are never followed.
void TestInstaller::linksInTheModAreNotFollowed()
{
    const QString outside = path(QStringLiteral("outside"));
    // The outside folder is laid out like a mod, with plugins and userconfig, so following one of
    // the links would produce files that can be installed and be seen in the trees below.
    QVERIFY(writeTestFile(outside + QStringLiteral("/secret.txt"), "secret"));
    QVERIFY(writeTestFile(outside + QStringLiteral("/plugins/outside.so"), "outside"));
    QVERIFY(writeTestFile(outside + QStringLiteral("/userconfig/outside.hpp"), "outside"));
    QVERIFY(QDir().mkpath(modFolder()));
    QVERIFY(QFile::link(outside, modFolder() + QStringLiteral("/teamspeak 3 client")));
    QVERIFY(QFile::link(outside, modFolder() + QStringLiteral("/teamspeak")));
    QVERIFY(QFile::link(outside, modFolder() + QStringLiteral("/store")));
    // A real file next to the links has to arrive: a link is passed over by itself and does not
    // stop the rest of its folder.
    QVERIFY(writeTestFile(modFolder() + QStringLiteral("/userconfig/tfar/keys.hpp"), "mod's own"));
    QVERIFY(QFile::link(outside + QStringLiteral("/secret.txt"), modFolder() + QStringLiteral("/userconfig/tfar/secret.hpp")));
    QVERIFY(QFile::link(outside, modFolder() + QStringLiteral("/userconfig/linked")));

    LogCapture log;
    Installer::installModExtras(QStringLiteral("@tfar"));
    QVERIFY(log.contains(QStringLiteral("Not following symbolic link ") + modFolder() + QStringLiteral("/teamspeak 3 client")));
    QVERIFY(log.contains(QStringLiteral("Not following symbolic link ") + modFolder() + QStringLiteral("/store")));

    QCOMPARE(treeOf(path(QStringLiteral("ts3"))), QStringList{"config/addons.ini"});
    QCOMPARE(readTestFile(addonList()), initialAddonList);
    QVERIFY(treeOf(userFolder()).isEmpty());
    QCOMPARE(treeOf(arma3Folder()), QStringList{"userconfig/tfar/keys.hpp"});

    // A mod folder that is itself a link, and names that are no folder name, install nothing.
    QVERIFY(QFile::link(modFolder(), modFolder(QStringLiteral("@alias"))));
    // mods/../outside is a real folder with a userconfig of its own, so accepting that name would
    // copy outside.hpp into the Arma 3 folder and change the tree checked next.
    for (const QString &name : {QStringLiteral("@alias"), QStringLiteral("../outside"), QStringLiteral(".."), QString()})
        Installer::installModExtras(name);
    QCOMPARE(treeOf(arma3Folder()), QStringList{"userconfig/tfar/keys.hpp"});
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("userconfig"))) && !QFileInfo::exists(path(QStringLiteral("mods/userconfig"))));
}

// A TeamSpeak 3 or Arma 3 folder that the discovery did not find is the program folder; nothing of
// a mod belongs there.
void TestInstaller::foldersNotFoundAreSkipped()
{
    SettingsModel *settings = SettingsModel::instance();
    const QString program = path(QStringLiteral("program"));
    settings->resetArma3Path();
    settings->resetTeamSpeak3Path();
    // A failed check and QSKIP both return early. The guard restores the paths on those ways out
    // too, which matters because the settings are shared and init() does not set them again.
    const auto restore = qScopeGuard([&] {
        settings->setArma3Path(arma3Folder());
        settings->setTeamSpeak3Path(path(QStringLiteral("ts3")));
    });
    // The case can only be staged where both paths fall back to the program folder after the
    // reset.
    if (settings->arma3Path() != program || settings->teamSpeak3Path() != program)
        QSKIP("this machine has an Arma 3 or TeamSpeak 3 that the discovery finds");

    // A config folder with an add-on list, as if the guard were not there to keep copies out.
    QVERIFY(writeTestFile(program + QStringLiteral("/config/addons.ini"), initialAddonList));
    QVERIFY(writeTestFile(modFolder() + QStringLiteral("/teamspeak 3 client/plugins/radio.so"), "so"));
    QVERIFY(writeTestFile(modFolder() + QStringLiteral("/userconfig/tfar/keys.hpp"), "keys"));
    // Entries below settings/ are left out, so a change to the stored settings during the run is
    // not mistaken for a copied mod file.
    const auto programTree = [&] {
        QStringList tree = treeOf(program);
        tree.removeIf([](const QString &entry) { return entry.startsWith(QLatin1String("settings/")); });
        return tree;
    };
    // Taken after the add-on list is written, so that file belongs to the expected state.
    const QStringList before = programTree();

    LogCapture log;
    Installer::installModExtras(QStringLiteral("@tfar"));
    QCOMPARE(programTree(), before);
    QCOMPARE(readTestFile(program + QStringLiteral("/config/addons.ini")), initialAddonList);
    QVERIFY(log.contains(QStringLiteral("The TeamSpeak 3 folder was not found")));
    QVERIFY(log.contains(QStringLiteral("The Arma 3 folder was not found")));
    // Skipping is decided for each destination: the user's TeamSpeak folder still gets the plugin.
    QCOMPARE(treeOf(userFolder()), QStringList{"plugins/radio.so"});
}

// Starts a QCoreApplication, so no display is needed. The .moc include after it supplies the
// meta-object code for a Q_OBJECT class declared in a .cpp file.
QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
