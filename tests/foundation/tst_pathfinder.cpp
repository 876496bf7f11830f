/*
 * Checks how the find functions locate Arma 3, Steam and TeamSpeak 3 by building small fake
 * installations. init() points HOME at a new empty directory for each test, the test adds the
 * folders and files of an installation, and the returned path is compared. With nothing found the
 * result is the program folder, set through MORVANE_HOME, and a warning is logged unless the
 * global mirrorMode is on.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestFiles.h"
#include "foundation/Global.h"
#include "foundation/PathFinder.h"

namespace {
void writeText(const QString &path, const QByteArray &text)
{
    QVERIFY2(writeTestFile(path, text), qPrintable(path));
}
} // namespace

// Discovery on a fake home; the program folder is a temporary one.
class TestPathFinder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void nothingInstalled_data();
    void nothingInstalled();
    void steamWithTwoLibraries();
    void teamSpeak3Installed();

private:
    QTemporaryDir m_base;
    std::unique_ptr<QTemporaryDir> m_home;
};

void TestPathFinder::initTestCase()
{
    QVERIFY(m_base.isValid());
    qputenv("MORVANE_HOME", m_base.filePath(QStringLiteral("program")).toLocal8Bit());
}

void TestPathFinder::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("HOME", m_home->path().toLocal8Bit());
}

void TestPathFinder::cleanup()
{
    // The flag is global; left on, it would keep warnings out of the log and make a later check
    // for none pass for nothing.
    mirrorMode.store(false);
}

void TestPathFinder::nothingInstalled_data()
{
    QTest::addColumn<bool>("mirror");
    QTest::newRow("desktop: warned") << false;
    QTest::newRow("mirror mode: silent") << true;
}

void TestPathFinder::nothingInstalled()
{
    QFETCH(bool, mirror);
    mirrorMode.store(mirror);
    const QString program = m_base.filePath(QStringLiteral("program"));
    QCOMPARE(programFolder(), program);

    LogCapture log;
    QCOMPARE(findArma3Path(), program);
    QCOMPARE(findSteamPath(), program);
    // Two finders have run so far, with one warning from each; the TeamSpeak 3 search comes after
    // the count because its outcome depends on the machine.
    QCOMPARE(log.withSeverity(QStringLiteral("warning")).size(), mirror ? 0 : 2);
    if (!mirror) {
        QVERIFY(log.contains(QStringLiteral("Unable to find path for arma 3 Using default: ") + program));
        QVERIFY(log.contains(QStringLiteral("Unable to find path for Steam Using default: ") + program));
    }
    // A machine-wide client would be found outside the fake home; the fallback is then untestable.
    const QString teamSpeak = findTeamSpeak3Path();
    if (teamSpeak == program)
        QCOMPARE(log.contains(QStringLiteral("Unable to find path for TeamSpeak 3 Using default: ") + program), !mirror);
    // The test creates no such folder in the empty home; the path is given all the same.
    QCOMPARE(teamSpeak3ConfigPath(), m_home->path() + QStringLiteral("/.ts3client"));
}

void TestPathFinder::steamWithTwoLibraries()
{
    const QString steam = m_home->filePath(QStringLiteral(".local/share/Steam"));
    const QString library = m_home->filePath(QStringLiteral("games/SteamLibrary"));
    QVERIFY(QDir().mkpath(library + QStringLiteral("/steamapps/common/Arma 3")));
    // The game folder exists in the second library and not in the Steam folder, so the search has
    // to go past entry 0. The two-argument arg() fills both places in one pass, so a percent sign
    // in a path is not taken for a placeholder.
    writeText(steam + QStringLiteral("/steamapps/libraryfolders.vdf"),
              QStringLiteral("\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"%1\"\n\t\t\"apps\"\n\t\t{\n"
                             "\t\t\t\"228980\"\t\t\"1\"\n\t\t}\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"%2\"\n"
                             "\t\t\"apps\"\n\t\t{\n\t\t\t\"107410\"\t\t\"1\"\n\t\t}\n\t}\n}\n")
                  .arg(steam, library)
                  .toUtf8());

    LogCapture log;
    QCOMPARE(findSteamPath(), steam);
    QCOMPARE(findArma3Path(), library + QStringLiteral("/steamapps/common/Arma 3"));
    QVERIFY(log.withSeverity(QStringLiteral("warning")).isEmpty());
}

void TestPathFinder::teamSpeak3Installed()
{
    const QString client = m_home->filePath(QStringLiteral("TeamSpeak3-Client-linux_amd64"));
    // An empty file is enough: the client is found by the file's name, not its content.
    writeText(client + QStringLiteral("/ts3client_linux_amd64"), "");
    QCOMPARE(findTeamSpeak3Path(), client);
}

QTEST_GUILESS_MAIN(TestPathFinder)
#include "tst_pathfinder.moc"
