#include <csignal>

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "ProgramRun.h"

using namespace ProgramRun;

// The desktop program as a player first meets it: the real executable on an X server (Xvfb)
// against the demo community, ended by SIGTERM. A picture of the window is kept in the build
// folder (artefacts/desktop-window.png).
class TestDesktopXvfb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void tickedModsBecomeReadyOnTheScreen();
    void signalDuringTheVersionDialogEndsTheRun();

private:
    QTemporaryDir m_root;
    Demo m_demo;
    QProcess m_xvfb;
    QString m_display;
};

void TestDesktopXvfb::initTestCase()
{
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty())
        QSKIP("Xvfb is not installed (scripts/install-deps.sh installs it)");
    QVERIFY(m_root.isValid());
    // Xvfb picks a free display and writes its number to standard output.
    m_xvfb.start(xvfb, {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    QVERIFY(m_xvfb.waitForStarted(30000));
    QVERIFY2(TestWait::waitUntil([this] { return m_xvfb.canReadLine() || m_xvfb.state() != QProcess::Running; },
                                 60000),
             m_xvfb.readAllStandardError().constData());
    const QByteArray number = m_xvfb.readLine().trimmed();
    QVERIFY2(!number.isEmpty(), m_xvfb.readAllStandardError().constData());
    m_display = ":" + QString::fromLatin1(number);

    QString error;
    QVERIFY2(m_demo.start(QStringLiteral(DEMO_COMMUNITY_EXECUTABLE), m_root.filePath("demo"), &error),
             qPrintable(error));
}

void TestDesktopXvfb::cleanupTestCase()
{
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(20000))
            m_xvfb.kill();
        m_xvfb.waitForFinished(10000);
    }
}

void TestDesktopXvfb::tickedModsBecomeReadyOnTheScreen()
{
    const QString home = m_root.filePath("home");
    QVERIFY(writeHome(home, m_demo.document(), {{"Demo Community/checked", true}, {"Demo Training/checked", true}}));
    // Drawn into the test's own folder: another run of this test (the isolation test starts one)
    // may be writing the copy in the build folder at the same moment.
    const QString picture = m_root.filePath("desktop-window.png");

    QProcessEnvironment env = environment(home, "xcb");
    env.insert("DISPLAY", m_display);
    env.insert("MORVANE_SCREENSHOT", picture);
    QProcess program;
    start(program, MORVANE_EXECUTABLE, {}, env, m_root.filePath("program"));
    QVERIFY(program.waitForStarted(30000));

    const QString log = home + "/morvane.log";
    // The ticked repositories' mods; the optional one stays unticked.
    const QStringList ready = {"Status of @demo_core in Demo Community: Ready",
                               "Status of @demo_maps in Demo Community: Ready",
                               "Status of @demo_core in Demo Training: Ready",
                               "Status of repository Demo Community: Ready",
                               "Status of repository Demo Training: Ready"};
    QVERIFY2(TestWait::waitUntil([&] {
                 if (program.state() != QProcess::Running)
                     return true;
                 for (const QString &line : ready) {
                     if (!logHas(log, line))
                         return false;
                 }
                 return true;
             }, 180000),
             qPrintable(logLines(log).join('\n') + readTestFile(m_root.filePath("program.err"))));
    QVERIFY2(program.state() == QProcess::Running, readTestFile(m_root.filePath("program.err")).constData());
    QVERIFY(!logHas(log, "Status of @demo_sounds in Demo Training: Ready"));

    QVERIFY(sendSignal(program, SIGTERM));
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 0, readTestFile(m_root.filePath("program.err")).right(4000).constData());
    const QStringList lines = logLines(log);
    QVERIFY2(message(lines.last()).startsWith("Safe subpaths: "), qPrintable(lines.last()));

    // The window as it was drawn: its full size and more than a blank surface.
    const QImage image(picture);
    QVERIFY2(!image.isNull(), qPrintable(picture));
    QVERIFY(image.width() >= 800 && image.height() >= 600);
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7)
            colours.insert(image.pixel(x, y));
    }
    QVERIFY(colours.size() > 20);
    const QString artefacts = QCoreApplication::applicationDirPath() + "/artefacts";
    const QString kept = artefacts + "/desktop-window.png";
    QVERIFY(QDir().mkpath(artefacts));
    QFile::remove(kept);
    if (QFile::copy(picture, kept))
        qInfo("window picture: %s", qPrintable(kept));
}

// The version dialog is modal and runs its own event loop before the window is shown. A SIGTERM
// while it is open closes it and ends the run in order; it must not be lost to the main loop that
// starts after the dialog.
void TestDesktopXvfb::signalDuringTheVersionDialogEndsTheRun()
{
    const QString home = m_root.filePath("home-update");
    QJsonObject document = QJsonDocument::fromJson(m_demo.document()).object();
    document.remove("updateUrl");
    document.insert("latestVersion", "9.1");
    document.insert("versionUrl", "https://downloads.example.org/morvane");
    QVERIFY(writeHome(home, QJsonDocument(document).toJson(), {{"Demo Community/checked", true}}));

    QProcessEnvironment env = environment(home, "xcb");
    env.insert("DISPLAY", m_display);
    QProcess program;
    start(program, MORVANE_EXECUTABLE, {}, env, m_root.filePath("update"));
    QVERIFY(program.waitForStarted(30000));
    const QString log = home + "/morvane.log";
    QVERIFY2(TestWait::waitUntil([&] {
                 return program.state() != QProcess::Running
                     || logHas(log, "Offering version 9.1 from https://downloads.example.org/morvane");
             }, 120000),
             qPrintable(logLines(log).join('\n')));
    QCOMPARE(program.state(), QProcess::Running);
    // Nothing runs beyond the dialog until it is answered.
    QTest::qWait(500);
    QVERIFY(!logHas(log, "Window shown"));

    QVERIFY(sendSignal(program, SIGTERM));
    QVERIFY2(program.waitForFinished(60000), "the run went on after the signal");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 0, readTestFile(m_root.filePath("program.err")).right(4000).constData());
    const QStringList lines = logLines(log);
    QVERIFY2(message(lines.last()).startsWith("Safe subpaths: "), qPrintable(lines.last()));
}

QTEST_GUILESS_MAIN(TestDesktopXvfb)
#include "tst_desktopxvfb.moc"
