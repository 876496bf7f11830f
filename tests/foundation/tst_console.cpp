#include <csignal>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "foundation/Console.h"

// How the console starts, watches and ends a tool, with small shell programs standing in for it.
class TestConsole : public QObject
{
    Q_OBJECT

private slots:
    void outcomes_data();
    void outcomes();
    void argumentsReachTheToolWhole();
    void outputIsLoggedWhateverTheOutcome_data();
    void outputIsLoggedWhateverTheOutcome();
    void eachChunkIsOneRecord();
    void timeLimitKills();
    void terminate();
    void busyConsoleRefusesAndDestructorKills();
    void toolHoldsNoDescriptorOfTheProgram();
};

namespace {
const QString shell = QStringLiteral("/bin/sh");
constexpr int limitMs = 10000;

// What a descriptor entry of /proc names: a path, or "socket:[inode]" for a socket.
QByteArray linkText(const QString &path)
{
    char buffer[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return length > 0 ? QByteArray(buffer, static_cast<int>(length)) : QByteArray();
}

bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}
} // namespace

void TestConsole::outcomes_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("error");

    QTest::newRow("exit 0") << shell << QStringList{"-c", "exit 0"} << true << QString();
    QTest::newRow("exit 3") << shell << QStringList{"-c", "exit 3"} << false
                            << QStringLiteral("Command failed with exit code 3: /bin/sh");
    QTest::newRow("killed by a signal") << shell << QStringList{"-c", "kill -9 $$"} << false
                                        << QStringLiteral("Command did not exit normally");
    QTest::newRow("missing program") << QStringLiteral("/nonexistent/morvane-tool") << QStringList{}
                                     << false << QStringLiteral("Unable to start /nonexistent/morvane-tool");
    QTest::newRow("no program") << QString() << QStringList{"x"} << false
                                << QStringLiteral("No program given");
    // With an open standard input cat would wait for it until the time limit.
    QTest::newRow("standard input is closed") << QStringLiteral("/bin/cat") << QStringList{} << true
                                              << QString();
}

void TestConsole::outcomes()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, succeeds);
    QFETCH(QString, error);

    LogCapture log;
    Console console;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(console.runCmd(program, arguments, limitMs), succeeds);
    QVERIFY(clock.elapsed() < limitMs);

    if (!program.isEmpty())
        QCOMPARE(log.matching(QStringLiteral("Running command: ") + program).size(), 1);
    const QStringList errors = log.withSeverity(QStringLiteral("error"));
    if (error.isEmpty()) {
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    } else {
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(error), qPrintable(errors.first()));
    }
}

void TestConsole::argumentsReachTheToolWhole()
{
    LogCapture log;
    Console console;
    // It fails, so that what it printed is logged.
    const QStringList arguments{"-c", "printf '<%s>\\n' \"$@\"; echo 'on stderr' >&2; exit 5", "sh",
                                "my \"quoted\" file.txt", "-x y", ""};
    QVERIFY(!console.runCmd(shell, arguments, limitMs));

    // One argument each, quotes and blanks kept, none split or dropped.
    QCOMPARE(log.matching(QStringLiteral("<my \"quoted\" file.txt>\n<-x y>\n<>\n")).size(), 1);
    QCOMPARE(log.matching(QStringLiteral("on stderr\n")).size(), 1);
    QCOMPARE(log.withSeverity(QStringLiteral("info")).size(), 3);
    // The log shows where each argument begins and ends.
    QCOMPARE(log.matching(QStringLiteral("Running command: /bin/sh -c ")).size(), 1);
    QVERIFY(log.contains(QStringLiteral(" sh \"my \\\"quoted\\\" file.txt\" \"-x y\" \"\" ")));
}

// Everything a tool prints is in the log, whether it succeeds or fails: one Info record for each
// channel's chunk.
void TestConsole::outputIsLoggedWhateverTheOutcome_data()
{
    QTest::addColumn<bool>("async");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("awaited, succeeds") << false << 0;
    QTest::newRow("awaited, fails") << false << 2;
    QTest::newRow("in the background, succeeds") << true << 0;
    QTest::newRow("in the background, fails") << true << 2;
}

void TestConsole::outputIsLoggedWhateverTheOutcome()
{
    QFETCH(bool, async);
    QFETCH(int, exitCode);
    LogCapture log;
    Console console;
    const QStringList arguments{"-c", QStringLiteral("echo banner; echo warning >&2; exit %1").arg(exitCode)};
    if (async) {
        QProcess *process = console.runCmdAsync(shell, arguments, limitMs);
        QVERIFY(process);
        QSignalSpy finished(process, &QProcess::finished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, limitMs);
    } else {
        QCOMPARE(console.runCmd(shell, arguments, limitMs), exitCode == 0);
    }
    QCOMPARE(log.matching(QStringLiteral("banner\n")).size(), 1);
    QCOMPARE(log.matching(QStringLiteral("warning\n")).size(), 1);
    QCOMPARE(log.withSeverity(QStringLiteral("info")).size(), 3);
}

// Output that arrives in two parts gives two records, each as it came, with its line end.
void TestConsole::eachChunkIsOneRecord()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString go = dir.filePath("go");
    LogCapture log;
    Console console;
    // The second part is printed only once the first is in the log.
    QProcess *process = console.runCmdAsync(
        shell, {"-c", "printf 'first line\\nsecond line\\n'; while [ ! -e \"$0\" ]; do sleep 0.01; done; echo last", go},
        limitMs);
    QVERIFY(process);
    QTRY_COMPARE_WITH_TIMEOUT(log.matching(QStringLiteral("first line\nsecond line\n")).size(), 1, limitMs);
    QFile marker(go);
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    QSignalSpy finished(process, &QProcess::finished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, limitMs);
    QCOMPARE(log.matching(QStringLiteral("last\n")).size(), 1);
    QCOMPARE(log.withSeverity(QStringLiteral("info")).size(), 3);
}

void TestConsole::timeLimitKills()
{
    LogCapture log;
    Console console;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!console.runCmd(QStringLiteral("/bin/sleep"), {"30"}, 300));
    QVERIFY(clock.elapsed() < 5000);
    QCOMPARE(log.matching(QStringLiteral("Command timed out after 300 ms, killing /bin/sleep")).size(), 1);
    QCOMPARE(log.withSeverity(QStringLiteral("error")).size(), 1);

    log.clear();
    QProcess *process = console.runCmdAsync(QStringLiteral("/bin/sleep"), {"30"}, 300);
    QVERIFY(process);
    QSignalSpy finished(process, &QProcess::finished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    QCOMPARE(log.matching(QStringLiteral("Command timed out after 300 ms, killing /bin/sleep")).size(), 1);
    QCOMPARE(log.withSeverity(QStringLiteral("error")).size(), 1);

    // The deadline of a finished run must not reach the next one.
    log.clear();
    QVERIFY(console.runCmdAsync(shell, {"-c", "exit 0"}, 200));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 5000);
    QVERIFY(console.runCmdAsync(QStringLiteral("/bin/sleep"), {"1"}, 5000));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 5000);
    QVERIFY(log.withSeverity(QStringLiteral("error")).isEmpty());
}

void TestConsole::terminate()
{
    LogCapture log;
    Console console;
    console.terminate();
    QVERIFY(log.records().isEmpty());

    QProcess *process = console.runCmdAsync(QStringLiteral("/bin/sleep"), {"30"});
    QVERIFY(process);
    QSignalSpy finished(process, &QProcess::finished);
    console.terminate();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    QCOMPARE(log.matching(QStringLiteral("Terminating process /bin/sleep")).size(), 1);
}

void TestConsole::busyConsoleRefusesAndDestructorKills()
{
    LogCapture log;
    auto *console = new Console;
    QProcess *process = console->runCmdAsync(QStringLiteral("/bin/sleep"), {"30"});
    QVERIFY(process);
    QVERIFY(process->waitForStarted(5000));
    const qint64 pid = process->processId();

    QVERIFY(!console->runCmd(shell, {"-c", "exit 0"}, limitMs));
    QVERIFY(!console->runCmdAsync(shell, {"-c", "exit 0"}));
    QCOMPARE(log.matching(QStringLiteral("Refused to run /bin/sh")).size(), 2);
    QVERIFY(processAlive(pid));

    delete console;
    QVERIFY(!processAlive(pid));
}

void TestConsole::toolHoldsNoDescriptorOfTheProgram()
{
    // A listening socket opened the way libtorrent opens its own, and a file: both without
    // close-on-exec. A copy far above the usual range shows that high descriptors are caught too.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    QCOMPARE(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const int highCopy = 1000;
    QCOMPARE(::dup2(listener, highCopy), highCopy);
    const int file = ::open(QFile::encodeName(QCoreApplication::applicationFilePath()).constData(), O_RDONLY);
    QVERIFY(file >= 0);
    const QList<QByteArray> ours{linkText(QStringLiteral("/proc/self/fd/%1").arg(listener)),
                                 linkText(QStringLiteral("/proc/self/fd/%1").arg(file))};

    Console console;
    QProcess *process = console.runCmdAsync(QStringLiteral("/bin/sleep"), {"30"});
    QVERIFY(process);
    QVERIFY(process->waitForStarted(limitMs));
    // What the tool holds of ours. The start is reported as soon as Qt's own pipe closes at exec,
    // which may come before the kernel has closed the descriptors numbered above it.
    const QString fdFolder = QStringLiteral("/proc/%1/fd").arg(process->processId());
    const auto heldOfOurs = [&] {
        QStringList held;
        for (const QFileInfo &entry : QDir(fdFolder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            if (ours.contains(linkText(entry.filePath())))
                held << entry.fileName();
        }
        return held;
    };
    QTRY_COMPARE_WITH_TIMEOUT(heldOfOurs(), QStringList(), 5000);

    // The program is gone (as after a crash) while the tool still runs: its port is free again.
    ::close(listener);
    ::close(highCopy);
    ::close(file);
    const int again = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(again >= 0);
    const int bound = ::bind(again, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::close(again);
    QCOMPARE(bound, 0);
}

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
