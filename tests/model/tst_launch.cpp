// Starting the game with a repository's mods: the program, its arguments and the parameter file,
// with stub programs that record their arguments, a temporary game folder and Steam folder.

#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "ModelWorld.h"
#include "ArgumentRecorder.h"
#include "TestFiles.h"

namespace {

using ArgumentRecorder::proton;
using ArgumentRecorder::recorded;

} // namespace

// Launches through stub programs in place of Steam and wine, which write the arguments they get to
// a file. The engine rig is shared by the data rows, while launch() makes a new game, Steam and
// program folder for each row.
class TestLaunch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void launch_data();
    void launch();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_downloads;
    std::unique_ptr<EngineRig> m_rig;
    // The PATH of the test process, which launch() replaces and cleanupTestCase() puts back.
    QByteArray m_path;
};

void TestLaunch::initTestCase()
{
    QVERIFY(m_home.isValid() && m_downloads.isValid());
    // MORVANE_HOME has to be set before the first SettingsModel::instance(), so that the settings
    // object finds the temporary folder and not the user's own.
    qputenv("MORVANE_HOME", m_home.path().toUtf8());
    m_path = qgetenv("PATH");
    SettingsModel::instance()->setDeltaPatchingEnabled(false);
    SettingsModel::instance()->setModDownloadPath(m_downloads.path(), false);
    m_rig = std::make_unique<EngineRig>();
    QVERIFY(m_rig->start());
}

void TestLaunch::cleanupTestCase()
{
    qputenv("PATH", m_path);
    m_rig.reset();
}

void TestLaunch::launch_data()
{
    QTest::addColumn<QString>("steam");       // "folder": steam.sh in the Steam folder, "path": steam on PATH, "": none
    QTest::addColumn<bool>("wine");           // wine on PATH
    QTest::addColumn<bool>("gameFolder");     // the game folder exists
    QTest::addColumn<bool>("withMods");       // ticked mods in the repository
    QTest::addColumn<bool>("join");
    QTest::addColumn<bool>("battlEye");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("typed");       // the launch parameters setting
    QTest::addColumn<QString>("program");     // file name of the started program; empty when refused
    QTest::addColumn<QStringList>("arguments"); // {launcher} and {mods} stand for the launcher and the mod lines
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("linked");         // the parameter file is a link to the player's own file

    // Shared by the rows that go through Steam: the mods are not among these arguments, because
    // the game reads them from the file named by -par.
    const QStringList steamStart{"-applaunch", "107410", "-par=morvaneParameters.txt", "-noLauncher"};
    QTest::newRow("steam.sh of the Steam folder")
        << "folder" << true << true << true << false << true << "" << "-noSplash -world=empty"
        << "steam.sh" << (steamStart + QStringList{"-useBe", "-noSplash", "-world=empty"}) << "" << false;
    // Expected order: join parameters, then the typed ones. The typed text ends in a blank, and
    // splitting it at blanks leaves the empty last argument.
    QTest::newRow("steam on PATH, joining with a password")
        << "path" << false << true << true << true << false << "s3cret" << "-password=typed -name=x "
        << "steam"
        << (steamStart + QStringList{"-connect=127.0.0.1", "-port=2302", "-password=s3cret", "-password=typed", "-name=x", ""})
        << "" << false;
    QTest::newRow("joining without a password") << "path" << false << true << true << true << true << "" << ""
                                                << "steam" << (steamStart + QStringList{"-useBe", "-connect=127.0.0.1", "-port=2302"})
                                                << "" << false;
    QTest::newRow("no ticked mods: empty parameter file") << "path" << false << true << false << false << true << "" << ""
                                                          << "steam" << (steamStart + QStringList{"-useBe"}) << "" << false;
    // wine starts the launcher directly, so the mod line is an argument of its own here instead of
    // -par, although the parameter file is written as well.
    QTest::newRow("without Steam: the launcher through wine")
        << "" << true << true << true << false << true << "" << "-noSplash"
        << "wine" << QStringList{"{launcher}", "{mods}", "-noLauncher", "-useBe", "-noSplash"} << "" << false;
    QTest::newRow("neither Steam nor wine") << "" << false << true << true << false << true << "" << ""
                                            << "" << QStringList{} << "Neither Steam nor wine was found. Launch refused." << false;
    QTest::newRow("game folder missing") << "path" << false << false << true << false << true << "" << ""
                                         << "" << QStringList{} << "does not exist. Launch refused." << false;
    QTest::newRow("the parameter file a link to the player's own")
        << "path" << false << true << true << false << true << "" << ""
        << "steam" << (steamStart + QStringList{"-useBe"}) << "" << true;
}

void TestLaunch::launch()
{
    QFETCH(QString, steam);
    QFETCH(bool, wine);
    QFETCH(bool, gameFolder);
    QFETCH(bool, withMods);
    QFETCH(bool, join);
    QFETCH(bool, battlEye);
    QFETCH(QString, password);
    QFETCH(QString, typed);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, refusal);
    QFETCH(bool, linked);

    QTemporaryDir root;
    const QString bin = root.path() + "/bin";
    const QString steamFolder = root.path() + "/Steam";
    const QString game = root.path() + "/Arma 3";
    const QString record = root.path() + "/argv";
    QVERIFY(QDir().mkpath(bin) && QDir().mkpath(steamFolder) && QDir().mkpath(game));
    if (steam == "folder")
        QVERIFY(ArgumentRecorder::writeStub(steamFolder + "/steam.sh", record));
    if (steam == "path")
        QVERIFY(ArgumentRecorder::writeStub(bin + "/steam", record));
    if (wine)
        QVERIFY(ArgumentRecorder::writeStub(bin + "/wine", record));
    QVERIFY(writeTestFile(game + "/arma3launcher.exe", "MZ"));
    const QString parameters = linked ? root.path() + "/own/parameters.txt" : game + "/morvaneParameters.txt";
    // Content of an earlier launch, so a file that was not rewritten shows up, also in the row
    // without mods, where it must end up empty.
    QVERIFY(writeTestFile(parameters, "-mod=Z:\\stale\\@old"));
    if (linked)
        QVERIFY(QFile::link(parameters, game + "/morvaneParameters.txt"));
    // With the stub folder as the whole PATH, a Steam or wine installed on the machine cannot be
    // found there, and the rows without a stub really have none.
    qputenv("PATH", bin.toUtf8());
    SettingsModel *settings = SettingsModel::instance();
    settings->setSteamPath(steamFolder);
    settings->setArma3Path(game);
    QCOMPARE(settings->arma3Path(), game);
    // Removed only after the setting was taken and compared, so the refusal comes from the launch
    // itself and not from an empty game path.
    if (!gameFolder)
        QVERIFY(QDir(game).removeRecursively());
    settings->setLaunchParameters(typed);

    ModelWorld world(*m_rig);
    auto repository = world.repository("Launch", false, password);
    repository->setBattlEyeEnabled(battlEye);
    // Without mods, @a is listed as optional and stays unticked; otherwise it is required and runs
    // without a tick. @unticked is listed in both cases and must never appear in the mod line.
    world.list(world.mod("@a", "http://127.0.0.1:1/a.torrent"), repository, !withMods);
    world.list(world.mod("@b c", "http://127.0.0.1:1/b.torrent"), repository, true);
    settings->setTicked("@b c", "Launch", withMods);
    world.list(world.mod("@unticked", "http://127.0.0.1:1/u.torrent"), repository, true);
    // Two folders behind one -mod=, separated by a semicolon. The blank in the path of "@b c" gets
    // no quotes, and in the wine row the whole text has to arrive as one argument.
    const QString modLines = withMods ? "-mod=" + proton(m_downloads.path() + "/@a") + ";" + proton(m_downloads.path() + "/@b c")
                                      : QString();

    LogCapture log;
    const bool started = join ? repository->generalLaunch(repository->joinParameters())
                              : repository->generalLaunch({});

    if (!refusal.isEmpty()) {
        QVERIFY(!started);
        QVERIFY(repository->launchError().contains(refusal));
        QVERIFY(!log.withSeverity("error").filter(refusal).isEmpty());
        // The program would start on its own, without being waited for, so its record could appear
        // a little later; the pause gives a wrongly started stub time to write it.
        QTest::qWait(300);
        QVERIFY(!QFileInfo::exists(record));
        // With an empty game folder the path of the parameter file would shrink to this one in the
        // root of the file system.
        QVERIFY(!QFileInfo::exists("/morvaneParameters.txt"));
        return;
    }
    QVERIFY2(started, qPrintable(repository->launchError()));
    QVERIFY(repository->launchError().isEmpty());
    // Written whole, in place of the file of an earlier launch; a link stays and leads to it.
    QCOMPARE(readTestFile(parameters), modLines.toUtf8());
    // symLinkTarget() is empty for an ordinary file, so the same comparison covers both cases: a
    // link must not be replaced by a file, nor a file by a link.
    QCOMPARE(QFileInfo(game + "/morvaneParameters.txt").symLinkTarget(), linked ? parameters : QString());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 10000);
    arguments.replaceInStrings("{launcher}", game + "/arma3launcher.exe");
    arguments.replaceInStrings("{mods}", modLines);
    QCOMPARE(recorded(record), arguments);

    const QStringList lines = log.matching("executable = ");
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().contains("/" + program + " arguments = "));
    // The started program got the passwords; the log line shows none of them.
    if (!password.isEmpty())
        QVERIFY(!lines.first().contains(password));
    // The password typed into the launch parameters is the word "typed"; it must be masked like
    // the one of the repository.
    QVERIFY(!lines.first().contains("typed"));
    if (typed.contains("-password="))
        QVERIFY(lines.first().contains("-password=********"));
}

QTEST_GUILESS_MAIN(TestLaunch)
#include "tst_launch.moc"
