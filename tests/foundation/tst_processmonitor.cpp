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

private:
    QString m_program;
};

void TestProcessMonitor::arma3Detected_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<bool>("detected");
    QTest::newRow("64-bit game") << "arma3_x64.exe" << true;
    QTest::newRow("BattlEye") << "arma3battleye.exe" << true;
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

    QVERIFY(ProcessMonitor::isProcessRunning(image, 0));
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

int main(int argc, char *argv[])
{
    // Made before the instance lock, so it is removed after the lock is released at exit.
    static QTemporaryDir program;
    if (!program.isValid())
        return 2;
    if (!qEnvironmentVariableIsSet("MORVANE_INSTANCE_PROBE"))
        qputenv("MORVANE_HOME", program.path().toLocal8Bit());
    if (qEnvironmentVariableIsSet("MORVANE_INSTANCE_PROBE"))
        return ProcessMonitor::isOtherInstanceRunning() ? 1 : 0;
    QCoreApplication app(argc, argv);
    TestProcessMonitor test(program.path());
    return QTest::qExec(&test, argc, argv);
}

#include "tst_processmonitor.moc"
