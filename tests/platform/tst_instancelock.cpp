#include <cstdio>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "platform/InstanceLock.h"

// Run as a child by the tests below: takes the lock named by MORVANE_LOCK_PROBE and reports by
// its exit code (0 taken, 1 refused); in hold mode keeps it until killed.
namespace {
int runProbe(const QString &path, bool hold)
{
    InstanceLock lock(path);
    if (!lock.tryAcquire())
        return 1;
    if (hold) {
        std::fputs("held\n", stdout);
        std::fflush(stdout);
        QThread::sleep(30);
    }
    return 0;
}
} // namespace

class TestInstanceLock : public QObject
{
    Q_OBJECT

private slots:
    void secondHolderInProcessRefused();
    void secondProcessRefused();
    void lockOfKilledProcessTakenOver();

private:
    static QProcess *startProbe(const QString &path, bool hold, QObject *parent);
};

QProcess *TestInstanceLock::startProbe(const QString &path, bool hold, QObject *parent)
{
    auto *process = new QProcess(parent);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MORVANE_LOCK_PROBE"), path);
    env.insert(QStringLiteral("MORVANE_LOCK_HOLD"), hold ? QStringLiteral("1") : QStringLiteral("0"));
    process->setProcessEnvironment(env);
    process->start(QCoreApplication::applicationFilePath(), {});
    return process;
}

void TestInstanceLock::secondHolderInProcessRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The settings folder may not exist yet on a first start.
    const QString path = dir.filePath(QStringLiteral("settings/morvane.lock"));
    {
        InstanceLock first(path);
        QVERIFY(first.tryAcquire());
        QVERIFY(first.tryAcquire());
        QCOMPARE(first.holderPid(), QCoreApplication::applicationPid());

        InstanceLock second(path);
        QVERIFY(!second.tryAcquire());
        QVERIFY(!second.isHeld());
    }
    InstanceLock afterRelease(path);
    QVERIFY(afterRelease.tryAcquire());
}

void TestInstanceLock::secondProcessRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("morvane.lock"));
    InstanceLock held(path);
    QVERIFY(held.tryAcquire());

    QProcess *probe = startProbe(path, false, this);
    QVERIFY(probe->waitForFinished(10000));
    QCOMPARE(probe->exitCode(), 1);
    QVERIFY(held.isHeld());
}

void TestInstanceLock::lockOfKilledProcessTakenOver()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("morvane.lock"));

    QProcess *holder = startProbe(path, true, this);
    QVERIFY(holder->waitForReadyRead(10000));
    QCOMPARE(holder->readLine(), QByteArray("held\n"));
    InstanceLock whileHeld(path);
    QVERIFY(!whileHeld.tryAcquire());
    QCOMPARE(whileHeld.holderPid(), holder->processId());

    holder->kill();
    QVERIFY(holder->waitForFinished(10000));
    QVERIFY(QFile::exists(path));
    InstanceLock afterCrash(path);
    QVERIFY(afterCrash.tryAcquire());
}

int main(int argc, char *argv[])
{
    const QByteArray probe = qgetenv("MORVANE_LOCK_PROBE");
    if (!probe.isEmpty())
        return runProbe(QString::fromLocal8Bit(probe), qgetenv("MORVANE_LOCK_HOLD") == "1");
    QCoreApplication app(argc, argv);
    TestInstanceLock test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_instancelock.moc"
