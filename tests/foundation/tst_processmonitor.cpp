#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "foundation/ProcessMonitor.h"
#include "platform/InstanceLock.h"

class TestProcessMonitor : public QObject
{
    Q_OBJECT

public:
    explicit TestProcessMonitor(const QString &program)
        : m_program(program)
    {
    }

private slots:
    void arma3Detected_data();
    void arma3Detected();
    void otherInstance();
    void lockFailureIsNoOtherInstance();

private:
    QString m_program;
};

void TestProcessMonitor::arma3Detected_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<bool>("detected");
    QTest::newRow("32-bit game") << "arma3.exe" << true;
    QTest::newRow("64-bit game") << "arma3_x64.exe" << true;
    QTest::newRow("BattlEye") << "arma3battleye.exe" << true;
    QTest::newRow("launcher") << "arma3launcher.exe" << true;
    QTest::newRow("other letter case") << "Arma3_x64.exe" << false;
    QTest::newRow("another program") << "arma3server_x64.exe" << false;
}

void TestProcessMonitor::arma3Detected()
{
    QFETCH(QString, image);
    QFETCH(bool, detected);
    if (ProcessMonitor::isArma3Running())
        QSKIP("the game, or a process named like it, is already running here");

    // A harmless program under the game's name, as the game looks from /proc.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString copy = dir.filePath(image);
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), copy));
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    QProcess game;
    game.start(copy, {QStringLiteral("30")});
    QVERIFY(game.waitForStarted(5000));

    // The command line shows in /proc a moment after the start is reported.
    QTRY_VERIFY_WITH_TIMEOUT(ProcessMonitor::isProcessRunning(image, 0), 5000);
    QVERIFY(!ProcessMonitor::isProcessRunning(image, static_cast<quint64>(game.processId())));
    QCOMPARE(ProcessMonitor::isArma3Running(), detected);

    game.kill();
    QVERIFY(game.waitForFinished(5000));
    QTRY_VERIFY_WITH_TIMEOUT(!ProcessMonitor::isArma3Running(), 5000);
}

void TestProcessMonitor::otherInstance()
{
    QVERIFY(!ProcessMonitor::isOtherInstanceRunning());
    QVERIFY(!ProcessMonitor::isOtherInstanceRunning());

    const QString lockPath = m_program + QStringLiteral("/settings/") + ProcessMonitor::instanceLockName;
    InstanceLock second(lockPath);
    QVERIFY(!second.tryAcquire());

    // A second copy of the program on the same program folder sees this one.
    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MORVANE_INSTANCE_PROBE"), QStringLiteral("1"));
    other.setProcessEnvironment(env);
    other.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(other.waitForFinished(10000));
    QCOMPARE(other.exitCode(), 1);
}

void TestProcessMonitor::lockFailureIsNoOtherInstance()
{
    // A copy of the program on a program folder of its own whose disk is full (a file size limit
    // of 0 answers its writes as a full disk does): no other copy runs, and it says why it cannot
    // lock.
    QTemporaryDir fullProgram;
    QVERIFY(fullProgram.isValid());
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MORVANE_INSTANCE_PROBE"), QStringLiteral("1"));
    env.insert(QStringLiteral("MORVANE_PROBE_DISK_FULL"), QStringLiteral("1"));
    env.insert(QStringLiteral("MORVANE_HOME"), fullProgram.path());
    probe.setProcessEnvironment(env);
    probe.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(probe.waitForFinished(10000));
    const QString output = QString::fromLocal8Bit(probe.readAllStandardOutput());
    QVERIFY2(probe.exitCode() == 0, qPrintable(output + QString::fromLocal8Bit(probe.readAllStandardError())));
    const QString error = QStringLiteral("Unable to write the lock ") + fullProgram.path()
        + QStringLiteral("/settings/") + ProcessMonitor::instanceLockName + QStringLiteral(": ")
        + QString::fromLocal8Bit(std::strerror(EFBIG));
    QVERIFY2(output.endsWith(QStringLiteral("\nerror: ") + error), qPrintable(output));
    // Also in the log, as an error.
    QVERIFY2(output.contains(QStringLiteral("[error]   ") + error), qPrintable(output));
}

namespace {
// The process table is shared with every test running in parallel. Where the system allows it
// (root), the test runs as the first process of a process namespace with its own /proc, where
// "nothing named like the game runs" holds. Returns in the process that runs the tests; the
// parent of a namespaced run never returns.
void enterOwnProcessNamespace()
{
    if (qEnvironmentVariableIsSet("MORVANE_INSTANCE_PROBE") || unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
        return;
    const pid_t child = fork();
    if (child < 0)
        return;
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            _exit(3);
        return;
    }
    // The parent ends here with the child's result, without exit handlers: once its child has
    // taken the process namespace it can start no further process, and LeakSanitizer's exit
    // check, which needs one, would fail the run.
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        _exit(3);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
}
} // namespace

int main(int argc, char *argv[])
{
    enterOwnProcessNamespace();
    // Made before the instance lock, so it is removed after the lock is released at exit.
    static QTemporaryDir program;
    if (!program.isValid())
        return 2;
    if (!qEnvironmentVariableIsSet("MORVANE_INSTANCE_PROBE"))
        qputenv("MORVANE_HOME", program.path().toLocal8Bit());
    if (qEnvironmentVariableIsSet("MORVANE_INSTANCE_PROBE")) {
        if (qEnvironmentVariableIsSet("MORVANE_PROBE_DISK_FULL")) {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit none {};
            if (setrlimit(RLIMIT_FSIZE, &none) != 0)
                return 3;
        }
        QString error;
        const bool running = ProcessMonitor::isOtherInstanceRunning(&error);
        std::fputs(("\nerror: " + error).toLocal8Bit().constData(), stdout);
        return running ? 1 : 0;
    }
    QCoreApplication app(argc, argv);
    TestProcessMonitor test(program.path());
    return QTest::qExec(&test, argc, argv);
}

#include "tst_processmonitor.moc"
