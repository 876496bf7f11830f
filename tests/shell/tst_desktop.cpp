#include <csignal>

#include <sys/stat.h>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "ProgramRun.h"

using namespace ProgramRun;

namespace {
// The names of a running process's threads, as the system shows them.
QStringList threadNames(const QProcess &process)
{
    QStringList names;
    const QString tasks = QString("/proc/%1/task").arg(process.processId());
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        names << QString::fromUtf8(readTestFile(tasks + "/" + task + "/comm")).trimmed();
    return names;
}
// Every folder and file below the folder, and the folder itself, that is not its owner's alone:
// folders 0700, files 0600.
QStringList ownerOnlyExceptions(const QString &folder)
{
    const QFile::Permissions userBits = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    QStringList exceptions;
    const auto judge = [&](const QFileInfo &entry) {
        const QFile::Permissions expected = entry.isDir() ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                          : QFile::ReadOwner | QFile::WriteOwner;
        if ((entry.permissions() & ~userBits) != expected)
            exceptions << entry.filePath() + QString(" %1").arg(int(entry.permissions()), 0, 16);
    };
    judge(QFileInfo(folder));
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // The test's own download folder and document, which the program does not rewrite here.
        if (!it.filePath().startsWith(folder + "/mods") && it.filePath() != folder + "/settings/repositories.json")
            judge(it.fileInfo());
    }
    return exceptions;
}
} // namespace

// The desktop program as a process: the real executable on the offscreen platform, each run on its
// own program folder whose document leads to the demo community on loopback.
class TestDesktop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void endsInOrderOnSignal_data();
    void endsInOrderOnSignal();
    void brokenDocumentEndsWithTwo_data();
    void brokenDocumentEndsWithTwo();
    void addressOnlyDocumentFetchesTheCommunity();
    void refusesToStartBesideTheGame();
    void unlockableSettingsFolderIsNoOtherInstance();
    void foreignProgramFolderKeepsItsMode_data();
    void foreignProgramFolderKeepsItsMode();

private:
    QString home(const QString &name) const { return m_root.filePath(name); }

    QTemporaryDir m_root;
    Demo m_demo;
    QByteArray m_document;
    QVariantMap m_ticks;
};

void TestDesktop::initTestCase()
{
    QVERIFY(m_root.isValid());
    QString error;
    QVERIFY2(m_demo.start(QStringLiteral(DEMO_COMMUNITY_EXECUTABLE), m_root.filePath("demo"), &error),
             qPrintable(error));
    m_document = m_demo.document();
    QVERIFY(!m_document.isEmpty());
    m_ticks = {{"Demo Community/checked", true}, {"Demo Training/checked", true}};
}

void TestDesktop::endsInOrderOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("versionUrl");
    QTest::addColumn<QString>("updateLine");

    // Each run's document also names a newer version. Nobody can answer the version dialog on the
    // offscreen platform, so the start must not wait for it: the update is a log line with the
    // page. An address that is no web page is refused and offers no update.
    QTest::newRow("SIGTERM, update on a web page")
        << int(SIGTERM) << "https://downloads.example.org/morvane"
        << "A new version of Morvane is available: 9.1 at https://downloads.example.org/morvane";
    QTest::newRow("SIGINT, update on an ftp address")
        << int(SIGINT) << "ftp://downloads.example.org/morvane"
        << "Incorrect url given: ftp://downloads.example.org/morvane";
    // The terminal the program was started from is closed.
    QTest::newRow("SIGHUP, update on a web page")
        << int(SIGHUP) << "https://downloads.example.org/morvane"
        << "A new version of Morvane is available: 9.1 at https://downloads.example.org/morvane";
}

// Ctrl+C, SIGTERM and a hang-up end the event loop, and the shutdown runs in order to its last
// line. A second start meanwhile is refused with 1 and leaves the first alone. Each run is the
// first in its program folder, made open to others as an older version left it, with an older
// version's log, and it runs under the umask 000: the folder is narrowed to its owner, and every
// folder and file the program makes there (lock, log, rotated log, settings, engine state) is the
// owner's alone.
void TestDesktop::endsInOrderOnSignal()
{
    QFETCH(int, signal);
    QFETCH(QString, versionUrl);
    QFETCH(QString, updateLine);

    const QString folder = home(QString("signal-%1").arg(signal));
    QJsonObject document = QJsonDocument::fromJson(m_document).object();
    // Without the refresh from the demo, which would drop the version entries again.
    document.remove("updateUrl");
    document.insert("latestVersion", "9.1");
    document.insert("versionUrl", versionUrl);
    QVERIFY(writeHome(folder, QJsonDocument(document).toJson(), m_ticks));
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                              | QFile::ExeOther));
    const QString log = folder + "/morvane.log";
    QVERIFY(writeTestFile(log, "10:00:00.000000 [info] an older run\n"));

    QProcess first;
    const mode_t umaskBefore = ::umask(0);
    start(first, MORVANE_EXECUTABLE, {}, environment(folder), folder + "-first");
    ::umask(umaskBefore);
    QVERIFY(first.waitForStarted(30000));
    // Both repositories reach "Ready": the model, the engine and the event loop are running.
    QVERIFY2(TestWait::waitUntil([&] {
                 return first.state() != QProcess::Running
                     || (logHas(log, "Status of repository Demo Community: Ready")
                         && logHas(log, "Status of repository Demo Training: Ready"));
             }, 120000),
             qPrintable(logLines(log).join('\n')));
    QVERIFY2(first.state() == QProcess::Running, qPrintable(logLines(log).join('\n')));
    QVERIFY(logHas(log, updateLine));
    // The settings page's folder choosers are not made before they are needed: each reads its
    // folder on a thread of its own, which a start ended early left running into the exit.
    QCOMPARE(threadNames(first).filter("QFileInfoGather"), QStringList());
    // No torrent state yet, which is no unreadable folder.
    QVERIFY(!logHas(log, "is not readable."));
    QVERIFY(logHas(log, "Directory " + folder + "/settings/sync does not exist yet; no torrent state to load"));

    QProcess second;
    start(second, MORVANE_EXECUTABLE, {}, environment(folder), folder + "-second");
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(readTestFile(folder + "-second.err").contains("Morvane process is already running."));
    QCOMPARE(first.state(), QProcess::Running);
    // The lock is there while the program runs, and the older log is packed by now.
    QVERIFY(QFileInfo::exists(folder + "/settings/morvane.lock"));
    QVERIFY(TestWait::waitUntil([&] {
        return QDir(folder).entryList({"morvane.log_*.7z"}, QDir::Files).size() == 1
            && QDir(folder).entryList({"morvane.log_*.log"}, QDir::Files).isEmpty();
    }, 30000));
    QVERIFY2(ownerOnlyExceptions(folder).isEmpty(), qPrintable(ownerOnlyExceptions(folder).join('\n')));

    QVERIFY(sendSignal(first, signal));
    QVERIFY(first.waitForFinished(60000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);

    const QStringList lines = logLines(log);
    QVERIFY(!lines.isEmpty());
    QVERIFY2(message(lines.last()).startsWith("Safe subpaths: "), qPrintable(lines.last()));
    // The order of the shutdown: signal, model, engine saving its state, then the last line.
    QStringList steps = {QString("Signal %1 received; shutting down").arg(signal), "Destructing TreeModel ...",
                         "Settings saved", "libtorrent shutdown"};
    for (const QString &line : lines) {
        if (!steps.isEmpty() && message(line).startsWith(steps.first()))
            steps.removeFirst();
    }
    QVERIFY2(steps.isEmpty(), qPrintable("missing or out of order: " + steps.join(", ")));
    // The engine wrote its state: resume data for each mod it held, the two that are not optional.
    const QStringList state = QDir(folder + "/settings/sync").entryList({"*.fastresume"}, QDir::Files);
    QCOMPARE(state.size(), 2);

    QVERIFY2(ownerOnlyExceptions(folder).isEmpty(), qPrintable(ownerOnlyExceptions(folder).join('\n')));
    QVERIFY(QFileInfo(folder + "/settings/sync").isDir());
    QVERIFY(!logHas(log, "is open to other users"));
}

void TestDesktop::foreignProgramFolderKeepsItsMode_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("narrowed");
    // MORVANE_HOME set to the user's home or a folder shared with a group.
    QTest::newRow("a file of the user's") << QStringList{"notes.txt"} << false;
    QTest::newRow("a folder of the user's") << QStringList{"Documents/letter.txt"} << false;
    // What an older version left: its own files, and an empty folder.
    QTest::newRow("the program's files alone") << QStringList{"morvane.log", "morvane.log_2025.01.01.10.00.00.7z",
                                                              "settings/Morvane/Morvane.ini", "mods/"}
                                               << true;
}

// A program folder that holds other files than the program's keeps its mode and the log says so;
// the program's own folders and files in it are still its owner's alone.
void TestDesktop::foreignProgramFolderKeepsItsMode()
{
    QFETCH(QStringList, files);
    QFETCH(bool, narrowed);
    const QString folder = home(QString("foreign-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    for (const QString &file : files) {
        if (file.endsWith('/'))
            QVERIFY(QDir().mkpath(folder + "/" + file));
        else
            QVERIFY(writeTestFile(folder + "/" + file, "x\n"));
    }
    const QFile::Permissions shared = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(folder, shared));

    // No document: the start ends after the folder, the lock and the log are made.
    QProcess run;
    start(run, MORVANE_EXECUTABLE, {}, environment(folder), folder + "-run");
    QVERIFY(run.waitForFinished(60000));
    QCOMPARE(run.exitCode(), 2);
    const QFile::Permissions userBits = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    const QString log = folder + "/morvane.log";
    if (narrowed) {
        QCOMPARE(QFile::permissions(folder) & ~userBits, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(!logHas(log, "is open to other users"));
    } else {
        QCOMPARE(QFile::permissions(folder) & ~userBits, shared);
        QVERIFY2(logHas(log, "The program folder " + folder + " is open to other users; it holds files that are "
                             "not Morvane's, so its permissions are left as they are"),
                 qPrintable(logLines(log).join('\n')));
    }
    for (const QString &file : files) {
        if (!file.startsWith("morvane.log") && !file.startsWith("settings/"))
            QVERIFY(QFileInfo::exists(folder + "/" + file));
    }
    QCOMPARE(QFile::permissions(folder + "/settings") & ~userBits, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(QFile::permissions(log) & ~userBits, QFile::ReadOwner | QFile::WriteOwner);
}

void TestDesktop::brokenDocumentEndsWithTwo_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::newRow("missing") << QByteArray();
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("not JSON") << QByteArray("<html>404</html>");
    QTest::newRow("an array") << QByteArray("[{\"name\": \"Demo\"}]");
    QTest::newRow("an array of numbers") << QByteArray("[1]");
    QTest::newRow("an empty object") << QByteArray("{}");
    QTest::newRow("repositories not an array") << QByteArray("{\"repositories\": \"x\"}");
}

void TestDesktop::brokenDocumentEndsWithTwo()
{
    QFETCH(QByteArray, document);
    const QString folder = home(QString("broken-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(writeHome(folder, document, m_ticks));

    QProcess run;
    start(run, MORVANE_EXECUTABLE, {}, environment(folder), folder + "/run");
    QVERIFY(run.waitForFinished(60000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 2);
    QVERIFY(logHas(folder + "/morvane.log", "Json file parse failure. Exiting..."));
    // The desktop prints nothing, and the document's shape is judged without Qt's own warnings.
    QCOMPARE(readTestFile(folder + "/run.out"), QByteArray());
    const QByteArray err = readTestFile(folder + "/run.err");
    QVERIFY2(!err.contains("invalid type"), err.constData());
}

// A document that names only the community's address is how a community hands it out: the start
// fetches the community's document and downloads the mods of its ticked repositories.
void TestDesktop::addressOnlyDocumentFetchesTheCommunity()
{
    const QString folder = home("address-only");
    const QJsonObject address{{"updateUrl", m_demo.url()}};
    QVERIFY(writeHome(folder, QJsonDocument(address).toJson(), m_ticks));
    const QString log = folder + "/morvane.log";

    QProcess run;
    start(run, MORVANE_EXECUTABLE, {}, environment(folder), folder + "/run");
    QVERIFY(run.waitForStarted(30000));
    QVERIFY2(TestWait::waitUntil([&] {
                 return run.state() != QProcess::Running
                     || (logHas(log, "Status of repository Demo Community: Ready")
                         && logHas(log, "Status of repository Demo Training: Ready"));
             }, 120000),
             qPrintable(logLines(log).join('\n')));
    QVERIFY2(run.state() == QProcess::Running, qPrintable(logLines(log).join('\n')));
    QCOMPARE(QJsonDocument::fromJson(readTestFile(folder + "/settings/repositories.json")),
             QJsonDocument::fromJson(m_document));

    // Every mod that is not optional, as the community publishes it.
    int mods = 0;
    const QJsonArray repositories = QJsonDocument::fromJson(m_document).object().value("repositories").toArray();
    for (const QJsonValue &repository : repositories) {
        for (const QJsonValue &mod : repository.toObject().value("mods").toArray()) {
            if (mod.toObject().value("optional").toBool())
                continue;
            const QString name = mod.toObject().value("name").toString();
            const QMap<QString, QByteArray> published = folderSnapshot(m_demo.communityFolder() + "/mods/" + name);
            QVERIFY(!published.isEmpty());
            QCOMPARE(folderSnapshot(folder + "/mods/" + name), published);
            ++mods;
        }
    }
    QVERIFY(mods >= 2);

    QVERIFY(sendSignal(run, SIGTERM));
    QVERIFY(run.waitForFinished(60000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
}

// A copy of a harmless program under the game's image name stands in for the game.
void TestDesktop::refusesToStartBesideTheGame()
{
    const QString folder = home("game-running");
    QVERIFY(writeHome(folder, m_document, m_ticks));
    const QString game = m_root.filePath("game/arma3_x64.exe");
    QVERIFY(QDir().mkpath(m_root.filePath("game")));
    QVERIFY(QFile::copy("/bin/sleep", game));
    QVERIFY(QFile::setPermissions(game, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcess fakeGame;
    fakeGame.start(game, {"300"});
    QVERIFY(fakeGame.waitForStarted(30000));

    QProcess run;
    start(run, MORVANE_EXECUTABLE, {}, environment(folder), folder + "/run");
    const bool finished = run.waitForFinished(60000);
    fakeGame.kill();
    fakeGame.waitForFinished(10000);
    QVERIFY(finished);
    QCOMPARE(run.exitCode(), 2);
    QVERIFY(readTestFile(folder + "/run.err").contains("Morvane cannot be started while Arma 3 is running."));
    // Nothing ran beyond the check: no log was started.
    QVERIFY(!QFileInfo::exists(folder + "/morvane.log"));
}

// A settings folder that cannot hold the instance lock (here a file stands where it should be) is
// reported as what it is, not as another copy running, and the program does not start unlocked.
void TestDesktop::unlockableSettingsFolderIsNoOtherInstance()
{
    const QString folder = home("unlockable");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeTestFile(folder + "/settings", "not a folder"));

    QProcess run;
    start(run, MORVANE_EXECUTABLE, {}, environment(folder), folder + "/run");
    QVERIFY(run.waitForFinished(60000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 1);
    const QByteArray err = readTestFile(folder + "/run.err");
    QVERIFY2(err.contains("Morvane cannot lock its settings folder: "), err.constData());
    QVERIFY(!err.contains("Morvane process is already running."));
}

QTEST_GUILESS_MAIN(TestDesktop)
#include "tst_desktop.moc"
