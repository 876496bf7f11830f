/*
 * Builds home and system folders inside a temporary folder and checks what is found there: the
 * Steam root, the Arma 3 folder, the TeamSpeak folder and the command that starts Steam. Further
 * tests cover the library file's parser and the translation of Linux paths to Proton's Z: drive.
 * init() makes a new tree before each test and each data row, so a row sees only what its own test
 * writes. The tests write the tree first and then ask an InstallLocator that was given both roots.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "TestFiles.h"
#include "platform/InstallLocator.h"
#include "platform/ProtonPath.h"
#include "platform/SteamLibraryFolders.h"
#include "platform/VdfReader.h"

namespace {
// By default a failed QVERIFY2 leaves only this helper: the test is marked as failed, yet the
// caller goes on with its next line. The same holds for writeProgram() and makeDir().
void writeText(const QString &path, const QByteArray &text)
{
    QVERIFY2(writeTestFile(path, text), qPrintable(path));
}

// setPermissions() replaces the whole mode instead of adding to it, so the file ends as 0700 or,
// with executable false, as 0600: present and readable, but not to be run.
void writeProgram(const QString &path, bool executable = true)
{
    writeText(path, "#!/bin/sh\n");
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    QVERIFY(QFile::setPermissions(path, permissions));
}

void makeDir(const QString &path)
{
    QVERIFY(QDir().mkpath(path));
}

// The current file format: one block per library with its installed apps.
QByteArray twoLibraries(const QString &first, const QString &second)
{
    // Both paths go in with one arg() call, so a "%2" inside the first path would not be replaced
    // by mistake. Only the second block lists 107410, the app id by which the library holding Arma
    // 3 is told from the others.
    return QStringLiteral(
               "\"libraryfolders\"\n{\n"
               "\t\"0\"\n\t{\n\t\t\"path\"\t\t\"%1\"\n\t\t\"label\"\t\t\"\"\n"
               "\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"1\"\n\t\t}\n\t}\n"
               "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"%2\"\n"
               "\t\t\"apps\"\n\t\t{\n\t\t\t\"107410\"\t\t\"43000000000\"\n\t\t}\n\t}\n}\n")
        .arg(first, second)
        .toUtf8();
}
} // namespace

class TestInstallLocator : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void arma3InSecondLibrary();
    void steamRootCandidates_data();
    void steamRootCandidates();
    void arma3Fallbacks_data();
    void arma3Fallbacks();
    void nothingInstalled();
    void vdfParsing_data();
    void vdfParsing();
    void teamSpeak3_data();
    void teamSpeak3();
    void steamCommand_data();
    void steamCommand();
    void protonPath_data();
    void protonPath();

private:
    // Owns the tree of the current row. Giving it a new value in init() deletes the previous tree
    // with its files.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_home;
    QString m_system;
};

void TestInstallLocator::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_home = m_dir->filePath(QStringLiteral("home"));
    m_system = m_dir->filePath(QStringLiteral("root"));
    // Both roots exist but are empty, which is the very state that nothingInstalled() checks.
    makeDir(m_home);
    makeDir(m_system);
}

void TestInstallLocator::arma3InSecondLibrary()
{
    // ~/.steam/steam is a link to the real folder, as Steam sets it up.
    const QString steam = m_home + QStringLiteral("/.local/share/Steam");
    const QString library = m_dir->filePath(QStringLiteral("games/SteamLibrary"));
    makeDir(steam + QStringLiteral("/steamapps/common/Other Game"));
    makeDir(library + QStringLiteral("/steamapps/common/Arma 3"));
    // A stale copy in the first library must not win over the library that holds the app.
    makeDir(steam + QStringLiteral("/steamapps/common/Arma 3"));
    writeText(steam + QStringLiteral("/steamapps/libraryfolders.vdf"), twoLibraries(steam, library));
    makeDir(m_home + QStringLiteral("/.steam"));
    QVERIFY(QFile::link(steam, m_home + QStringLiteral("/.steam/steam")));

    const InstallLocator locator(m_home, m_system);
    // The root must come back as the real folder, not as the link ~/.steam/steam. The expected
    // path is resolved too, since the temporary folder may itself lie behind a link.
    QCOMPARE(locator.steamRoot(), QFileInfo(steam).canonicalFilePath());
    QCOMPARE(locator.arma3Folder(), library + QStringLiteral("/steamapps/common/Arma 3"));
    // This folder was never created: its path follows from the home folder alone.
    QCOMPARE(locator.teamSpeak3ConfigFolder(), m_home + QStringLiteral("/.ts3client"));
}

void TestInstallLocator::steamRootCandidates_data()
{
    QTest::addColumn<QString>("root");
    QTest::newRow("native") << QStringLiteral(".local/share/Steam");
    QTest::newRow("flatpak") << QStringLiteral(".var/app/com.valvesoftware.Steam/.local/share/Steam");
    QTest::newRow("dot steam folder") << QStringLiteral(".steam/steam");
}

void TestInstallLocator::steamRootCandidates()
{
    QFETCH(QString, root);
    const QString steam = m_home + QLatin1Char('/') + root;
    makeDir(steam + QStringLiteral("/steamapps/common/Arma 3"));
    const InstallLocator locator(m_home, m_system);
    QCOMPARE(locator.steamRoot(), steam);
    // No library file at all: the root is its own library.
    QCOMPARE(locator.arma3Folder(), steam + QStringLiteral("/steamapps/common/Arma 3"));
}

void TestInstallLocator::arma3Fallbacks_data()
{
    QTest::addColumn<QByteArray>("vdf");
    // The folder that holds the library, relative to the temporary folder. Empty means that no
    // Arma 3 folder may be found, although the test does create one below "lib".
    QTest::addColumn<QString>("expected");

    // %L is the extra library, relative to the temporary folder.
    QTest::newRow("old format: bare paths")
        << QByteArray("\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\"1\"\n\t\"1\"\t\t\"%L\"\n}\n")
        << QStringLiteral("lib");
    // %S is the Steam root. It claims the app but has no folder for it, while the extra library
    // has the folder and lists no app; the folder on disk must decide.
    QTest::newRow("app listed, folder gone: looked for everywhere")
        << QByteArray("\"libraryfolders\" { \"0\" { \"path\" \"%S\" \"apps\" { \"107410\" \"1\" } }"
                      " \"1\" { \"path\" \"%L\" \"apps\" { } } }")
        << QStringLiteral("lib");
    // The text breaks off inside a block, so nothing may be taken from it, and the Steam root used
    // as its own library holds no Arma 3 either.
    QTest::newRow("malformed file") << QByteArray("\"libraryfolders\" { \"0\" { \"path\" ") << QString();
    // "lib" has no leading slash, so the entry must count for nothing even though it lists the
    // app.
    QTest::newRow("relative library path ignored")
        << QByteArray("\"libraryfolders\" { \"1\" { \"path\" \"lib\" \"apps\" { \"107410\" \"1\" } } }")
        << QString();
}

void TestInstallLocator::arma3Fallbacks()
{
    QFETCH(QByteArray, vdf);
    QFETCH(QString, expected);

    const QString steam = m_home + QStringLiteral("/.local/share/Steam");
    const QString library = m_dir->filePath(QStringLiteral("lib"));
    makeDir(steam + QStringLiteral("/steamapps"));
    makeDir(library + QStringLiteral("/steamapps/common/Arma 3"));
    // The rows are made before init() creates the folder of each row, so they can carry only
    // markers; the real paths are known here for the first time.
    vdf.replace("%L", library.toUtf8()).replace("%S", steam.toUtf8());
    writeText(steam + QStringLiteral("/steamapps/libraryfolders.vdf"), vdf);

    const QString found = InstallLocator(m_home, m_system).arma3Folder();
    QCOMPARE(found, expected.isEmpty() ? QString() : m_dir->filePath(expected) + QStringLiteral("/steamapps/common/Arma 3"));
}

void TestInstallLocator::nothingInstalled()
{
    const InstallLocator locator(m_home, m_system);
    QCOMPARE(locator.steamRoot(), QString());
    QCOMPARE(locator.arma3Folder(), QString());
    QCOMPARE(locator.teamSpeak3Folder(), QString());
}

void TestInstallLocator::vdfParsing_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    // The one library expected from the text. Empty goes with the malformed texts and means that
    // no library at all may come out.
    QTest::addColumn<QString>("path");

    // Once the compiler has dealt with its own escapes, the value in the text reads /a \"b\"\\c.
    // The reader takes off the second layer and gives /a "b"\c. The comment in front of the first
    // key must be skipped.
    QTest::newRow("escapes and comments")
        << QByteArray("// comment\n\"libraryfolders\" { \"0\" { \"path\" \"/a \\\"b\\\"\\\\c\" } }") << true
        << QStringLiteral("/a \"b\"\\c");
    QTest::newRow("unquoted tokens") << QByteArray("libraryfolders { 0 { path /games } }") << true
                                     << QStringLiteral("/games");
    QTest::newRow("unterminated string") << QByteArray("\"libraryfolders\" { \"0\" { \"path\" \"/x") << false
                                         << QString();
    // The pair before the brace is complete, yet a brace that closes nothing makes the whole text
    // invalid.
    QTest::newRow("stray closing brace") << QByteArray("\"a\" \"b\" }") << false << QString();
    // Ten thousand blocks are opened and none is closed. The reader has to refuse the text and
    // return; a parser that goes one call deeper for each level could run out of stack.
    QTest::newRow("absurd nesting") << QByteArray("\"a\" ") + QByteArray("{ \"a\" ").repeated(10000)
                                    << false << QString();
}

void TestInstallLocator::vdfParsing()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(QString, path);

    bool parsed = false;
    VdfReader::parse(text, &parsed);
    QCOMPARE(parsed, ok);
    // This parses the text a second time and gets no word of the verdict above, so a malformed
    // text has to yield an empty list here by itself.
    const QList<SteamLibraryFolders::Library> libraries = SteamLibraryFolders::parse(text);
    if (path.isEmpty()) {
        QVERIFY(libraries.isEmpty());
    } else {
        QCOMPARE(libraries.size(), 1);
        QCOMPARE(libraries.first().path, path);
    }
}

void TestInstallLocator::teamSpeak3_data()
{
    // Written as "file|line", or empty for no entry. %D in the line becomes the client's folder.
    // The paths are relative to the temporary folder, so "home/" and "root/" lead into the two
    // roots given to the locator.
    QTest::addColumn<QString>("desktopEntry");
    QTest::addColumn<QString>("clientFolder");
    QTest::addColumn<QString>("expected");

    // The folder name holds a blank, so only the quotes tell where the program ends and the
    // argument %u begins.
    QTest::newRow("desktop entry, quoted")
        << QStringLiteral("home/.local/share/applications/ts3.desktop|Exec=\"%D/ts3client_runscript.sh\" %u")
        << QStringLiteral("apps/TeamSpeak 3") << QStringLiteral("apps/TeamSpeak 3");
    // The entry names ts3client_linux_amd64, which the test does not write. The folder must be
    // accepted with ts3client_runscript.sh alone in it.
    QTest::newRow("system desktop entry")
        << QStringLiteral("root/usr/share/applications/teamspeak3.desktop|Exec=%D/ts3client_linux_amd64")
        << QStringLiteral("apps/ts3") << QStringLiteral("apps/ts3");
    QTest::newRow("entry points at a folder without the client")
        << QStringLiteral("home/.local/share/applications/ts3.desktop|Exec=%D/ts3client_runscript.sh")
        << QString() << QString();
    QTest::newRow("unpacked in home") << QString() << QStringLiteral("home/TeamSpeak3-Client-linux_amd64")
                                      << QStringLiteral("home/TeamSpeak3-Client-linux_amd64");
    QTest::newRow("under opt") << QString() << QStringLiteral("root/opt/teamspeak3")
                               << QStringLiteral("root/opt/teamspeak3");
}

void TestInstallLocator::teamSpeak3()
{
    QFETCH(QString, desktopEntry);
    QFETCH(QString, clientFolder);
    QFETCH(QString, expected);

    // "apps/none" is created but gets no client script. An entry that points there names a real
    // folder, which must still be refused.
    const QString client = m_dir->filePath(clientFolder.isEmpty() ? QStringLiteral("apps/none") : clientFolder);
    makeDir(client);
    if (!clientFolder.isEmpty())
        writeText(client + QStringLiteral("/ts3client_runscript.sh"), "#!/bin/sh\n");
    if (!desktopEntry.isEmpty()) {
        const QStringList parts = desktopEntry.split(QLatin1Char('|'));
        QString line = parts.at(1);
        line.replace(QStringLiteral("%D"), client);
        writeText(m_dir->filePath(parts.at(0)), "[Desktop Entry]\nType=Application\n" + line.toUtf8() + "\n");
    }
    const QString found = InstallLocator(m_home, m_system).teamSpeak3Folder();
    QCOMPARE(found, expected.isEmpty() ? QString() : m_dir->filePath(expected));
}


void TestInstallLocator::steamCommand_data()
{
    // Every path is below the temporary folder. Layout words: "native" a Steam folder with
    // steam.sh and the ~/.steam/steam link; "script-not-executable" the same with a steam.sh that
    // cannot run; "custom" a second Steam folder with steam.sh; "flatpak-user" / "flatpak-system"
    // an installed Flatpak build; "flatpak-data" the Flatpak build's data folder, with steam.sh.
    QTest::addColumn<QStringList>("layout");
    // The Steam folder setting; empty means that none is set and the Steam folder found by the
    // locator counts.
    QTest::addColumn<QString>("steamFolder");
    // The folders in which the programs flatpak and steam are looked for, joined with colons as in
    // PATH.
    QTest::addColumn<QStringList>("searchPath");
    // Empty means that no valid command may come out.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");

    // With both folders a row offers both programs, so the expected one shows the order of
    // preference. bin-flatpak comes first, yet rows without a Flatpak build expect
    // bin-steam/steam: the flatpak program alone does not make Steam startable through it.
    const QStringList both{"bin-flatpak", "bin-steam"};
    const QStringList flatpakRun{"run", "com.valvesoftware.Steam"};
    // The script wins over an installed Flatpak build and over both programs on the search path.
    QTest::newRow("steam.sh of the found Steam folder")
        << QStringList{"native", "flatpak-user"} << QString() << both << "home/.local/share/Steam/steam.sh"
        << QStringList();
    // Both Steam folders have a script that can run; the one in the setting wins.
    QTest::newRow("steam.sh of the Steam folder setting")
        << QStringList{"native", "custom"} << "custom/Steam" << both << "custom/Steam/steam.sh" << QStringList();
    // The native folder has a working steam.sh, but it must not be used once another folder is
    // set. The steam program on the search path comes next.
    QTest::newRow("a Steam folder setting without steam.sh") << QStringList{"native"} << "elsewhere" << both
                                                             << "bin-steam/steam" << QStringList();
    QTest::newRow("steam.sh that cannot run") << QStringList{"script-not-executable"} << QString() << both
                                              << "bin-steam/steam" << QStringList();
    QTest::newRow("Flatpak build of the user") << QStringList{"flatpak-user"} << QString() << both
                                               << "bin-flatpak/flatpak" << flatpakRun;
    QTest::newRow("Flatpak build of the system") << QStringList{"flatpak-system"} << QString() << both
                                                 << "bin-flatpak/flatpak" << flatpakRun;
    // The script here is executable, and steamRoot() accepts this folder as a Steam root, so the
    // script must be passed over for where it lies. This layout has no installed app folder
    // either: the data folder alone has to lead to "flatpak run".
    QTest::newRow("the Flatpak data folder's steam.sh runs only in the sandbox")
        << QStringList{"flatpak-data"} << QString() << both << "bin-flatpak/flatpak" << flatpakRun;
    // An installed build is of no use without the program that runs it, so the choice falls to the
    // steam program.
    QTest::newRow("Flatpak build without the flatpak program")
        << QStringList{"flatpak-user"} << QString() << QStringList{"bin-steam"} << "bin-steam/steam" << QStringList();
    QTest::newRow("nothing") << QStringList() << QString() << QStringList{"bin-empty"} << QString() << QStringList();
}

void TestInstallLocator::steamCommand()
{
    QFETCH(QStringList, layout);
    QFETCH(QString, steamFolder);
    QFETCH(QStringList, searchPath);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    const QString native = m_home + QStringLiteral("/.local/share/Steam");
    if (layout.contains(QStringLiteral("native")) || layout.contains(QStringLiteral("script-not-executable"))) {
        makeDir(native + QStringLiteral("/steamapps"));
        // contains() compares whole entries, so the layout "script-not-executable" gives false
        // here and the script is written without the execute bit.
        writeProgram(native + QStringLiteral("/steam.sh"), layout.contains(QStringLiteral("native")));
        makeDir(m_home + QStringLiteral("/.steam"));
        QVERIFY(QFile::link(native, m_home + QStringLiteral("/.steam/steam")));
    }
    if (layout.contains(QStringLiteral("custom")))
        writeProgram(m_dir->filePath(QStringLiteral("custom/Steam/steam.sh")));
    if (layout.contains(QStringLiteral("flatpak-user")))
        makeDir(m_home + QStringLiteral("/.local/share/flatpak/app/com.valvesoftware.Steam/current"));
    if (layout.contains(QStringLiteral("flatpak-system")))
        makeDir(m_system + QStringLiteral("/var/lib/flatpak/app/com.valvesoftware.Steam/current"));
    if (layout.contains(QStringLiteral("flatpak-data"))) {
        const QString data = m_home + QStringLiteral("/.var/app/com.valvesoftware.Steam/.local/share/Steam");
        makeDir(data + QStringLiteral("/steamapps"));
        writeProgram(data + QStringLiteral("/steam.sh"));
    }
    // Both programs are written for every row; the search path alone decides which of them can be
    // found.
    writeProgram(m_dir->filePath(QStringLiteral("bin-flatpak/flatpak")));
    writeProgram(m_dir->filePath(QStringLiteral("bin-steam/steam")));
    makeDir(m_dir->filePath(QStringLiteral("bin-empty")));

    QStringList folders;
    for (const QString &folder : searchPath)
        folders << m_dir->filePath(folder);
    const InstallLocator locator(m_home, m_system);
    const SteamCommand command = locator.steamCommand(
        steamFolder.isEmpty() ? QString() : m_dir->filePath(steamFolder), folders.join(QLatin1Char(':')));
    QCOMPARE(command.isValid(), !program.isEmpty());
    // canonicalFilePath() is empty for a file that does not exist, so the program a row expects
    // has to be one written above.
    QCOMPARE(command.program, program.isEmpty() ? QString() : QFileInfo(m_dir->filePath(program)).canonicalFilePath());
    QCOMPARE(command.arguments, arguments);
}

void TestInstallLocator::protonPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("absolute") << "/home/me/Mods/@ace" << "Z:\\home\\me\\Mods\\@ace";
    QTest::newRow("blanks and a trailing slash") << "/home/me/Arma 3 Mods/@cba/" << "Z:\\home\\me\\Arma 3 Mods\\@cba";
    // The single dot is dropped, and "x" and the ".." after it cancel out; neither has to exist on
    // disk.
    QTest::newRow("dots folded") << "/home/me/./x/../Mods" << "Z:\\home\\me\\Mods";
    QTest::newRow("root") << "/" << "Z:\\";
    // The working directory is read while the rows are made, so this row needs it unchanged until
    // fromLinux() runs.
    QTest::newRow("relative, against the working directory")
        << "Mods/@ace" << QStringLiteral("Z:") + QDir::currentPath().replace('/', '\\') + "\\Mods\\@ace";
    // On Linux a backslash is an ordinary character and a\..\b is the name of one folder. On the
    // Z: drive it separates folders, and the same text would lead to /home/me/b. An empty result
    // refuses such a path.
    QTest::newRow("a backslash would reach another folder") << "/home/me/a\\..\\b" << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestInstallLocator::protonPath()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(ProtonPath::fromLinux(path), expected);
}

QTEST_GUILESS_MAIN(TestInstallLocator)
#include "tst_installlocator.moc"
