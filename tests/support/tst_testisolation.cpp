#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "foundation/ProcessMonitor.h"

// Each test runs in a process namespace of its own. Here a test is started exactly as CTest starts
// it (its command and environment as CTest lists them) while a stand-in game runs beside it, as
// one started by another test, by another suite on the machine or by the player would: the test
// still passes, and none of its test functions is skipped for a game it should not see.
class TestTestIsolation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void passesBesideAStandInGame_data();
    void passesBesideAStandInGame();

private:
    QTemporaryDir m_folder;
    QProcess m_game;
};

void TestTestIsolation::initTestCase()
{
    if (!MORVANE_TEST_NAMESPACES)
        QSKIP("no process namespaces here: the tests that watch the process table take turns instead");
    QVERIFY(m_folder.isValid());
    if (ProcessMonitor::isArma3Running())
        QSKIP("a process named like the game already runs in this test's own namespace");

    const QString game = m_folder.filePath("arma3_x64.exe");
    QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), game));
    QVERIFY(QFile::setPermissions(game, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_game.start(game, {"3600"});
    QVERIFY(m_game.waitForStarted(30000));
    // The stand-in is what the program would refuse to start beside, seen from here.
    QTRY_VERIFY_WITH_TIMEOUT(ProcessMonitor::isArma3Running(), 30000);
}

void TestTestIsolation::cleanupTestCase()
{
    if (m_game.state() != QProcess::NotRunning) {
        m_game.kill();
        m_game.waitForFinished(30000);
    }
}

void TestTestIsolation::passesBesideAStandInGame_data()
{
    QTest::addColumn<QString>("test");
    QTest::addColumn<QStringList>("functions");
    QTest::addColumn<QString>("needs");

    // Starts the program, which refuses to run beside the game.
    QTest::newRow("the desktop program") << "tst_desktop"
        << QStringList{"endsInOrderOnSignal:SIGTERM, update on a web page"} << QString();
    QTest::newRow("the desktop program on an X server") << "tst_desktopxvfb"
        << QStringList{"tickedModsBecomeReadyOnTheScreen"} << "Xvfb";
}

void TestTestIsolation::passesBesideAStandInGame()
{
    QFETCH(QString, test);
    QFETCH(QStringList, functions);
    QFETCH(QString, needs);
    if (!needs.isEmpty() && QStandardPaths::findExecutable(needs).isEmpty())
        QSKIP(qPrintable(needs + " is not installed"));
    QCOMPARE(m_game.state(), QProcess::Running);

    // The test's command line, environment and folder as CTest runs them. CTest writes its log
    // below the folder it is pointed at, so it is pointed at a folder of this test's own that
    // takes in the build's tests, not at the build, whose log the running suite writes.
    const QString listing = m_folder.filePath("listing");
    QVERIFY(QDir().mkpath(listing));
    QFile file(listing + "/CTestTestfile.cmake");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("subdirs(\"" MORVANE_BUILD_DIR "\")\n");
    file.close();
    QProcess ctest;
    ctest.start(MORVANE_CTEST_COMMAND, {"--test-dir", listing, "--show-only=json-v1", "-R", "^" + test + "$"});
    QVERIFY(ctest.waitForFinished(60000));
    QCOMPARE(ctest.exitCode(), 0);
    const QJsonArray tests = QJsonDocument::fromJson(ctest.readAllStandardOutput()).object().value("tests").toArray();
    QCOMPARE(tests.size(), 1);
    const QJsonObject entry = tests.first().toObject();
    QStringList command;
    for (const QJsonValue &part : entry.value("command").toArray())
        command << part.toString();
    QVERIFY(!command.isEmpty());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString workingDirectory = QDir::currentPath();
    for (const QJsonValue &value : entry.value("properties").toArray()) {
        const QJsonObject property = value.toObject();
        if (property.value("name") == "ENVIRONMENT") {
            for (const QJsonValue &setting : property.value("value").toArray()) {
                const QString text = setting.toString();
                const qsizetype equals = text.indexOf('=');
                environment.insert(text.left(equals), text.mid(equals + 1));
            }
        } else if (property.value("name") == "WORKING_DIRECTORY") {
            workingDirectory = property.value("value").toString();
        }
    }

    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.setProcessEnvironment(environment);
    run.setWorkingDirectory(workingDirectory);
    run.setStandardInputFile(QProcess::nullDevice());
    const QString program = command.takeFirst();
    run.start(program, command + functions);
    QVERIFY(run.waitForStarted(30000));
    const bool finished = run.waitForFinished(900000);
    const QByteArray output = run.readAll();
    QVERIFY2(finished, output.constData());
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, output.constData());
    QVERIFY2(!output.contains("SKIP   :"), output.constData());
    QVERIFY2(output.contains("PASS   :"), output.constData());
    // The test's processes, not the game, were the ones ended with it.
    QCOMPARE(m_game.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestTestIsolation)
#include "tst_testisolation.moc"
