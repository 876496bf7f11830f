/*
 * Checks that the lock refuses a second holder in the same process and in another one, that it can
 * be taken over from a killed holder, and that a failed write is not mistaken for another running
 * copy. The test program plays both parts: startProbe() runs the same executable with
 * MORVANE_LOCK_PROBE set, and main() then calls runProbe() instead of the tests. The child takes
 * its orders from the environment and answers by exit code and standard output.
 */
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "platform/InstanceLock.h"

// Run as a child by the tests below: takes the lock named by MORVANE_LOCK_PROBE and reports by
// its exit code (0 taken, 1 held by another, 2 failed, with the reason on standard output); in
// hold mode keeps it until killed. MORVANE_LOCK_FOLDER_STATE "full" or "read-only" first makes the
// lock's folder so, the way a user meets it: "full" by a file size limit of 0 (what a full disk
// answers to a write), "read-only" by a read-only mount of the folder where the system allows it.
namespace {
// Needs the right to mount, and the steps need this order. A mount namespace of its own comes
// first, then private propagation, so that nothing reaches the mounts of the parent process.
// Binding the folder onto itself makes it a mount that can be changed alone, and only a remount
// then makes that bind read-only. The state ends with the probe.
bool makeFolderReadOnly(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) == 0
        && mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

int runProbe(const QString &path, bool hold, const QByteArray &folderState)
{
    if (folderState == "full") {
        // A write beyond the limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored the write fails with EFBIG, the reason the test expects.
        std::signal(SIGXFSZ, SIG_IGN);
        // Both limits become 0: a file can still be created, but no byte written to it. Standard
        // output is a pipe to the parent, which this limit does not cover.
        struct rlimit none {};
        if (setrlimit(RLIMIT_FSIZE, &none) != 0)
            return 3;
    } else if (folderState == "read-only" && geteuid() == 0) {
        // Folder permissions do not stop root, hence the mount. For other users the parent has
        // already taken away the write permission.
        if (!makeFolderReadOnly(QFileInfo(path).absolutePath()))
            return 3;
    }
    InstanceLock lock(path);
    switch (lock.acquire()) {
    case InstanceLock::Outcome::Acquired:
        break;
    case InstanceLock::Outcome::HeldByOther:
        return 1;
    case InstanceLock::Outcome::Failed:
        std::fputs(lock.errorString().toLocal8Bit().constData(), stdout);
        return 2;
    }
    if (hold) {
        // Tells the parent that the lock is taken. Without the flush the line would stay in the
        // buffer of the pipe until the process ends; the sleep lets a child that nobody kills end
        // by itself.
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
    void lockNamingNoProcess();
    void failureIsNoOtherInstance_data();
    void failureIsNoOtherInstance();

private:
    static QProcess *startProbe(const QString &path, bool hold, QObject *parent,
                                const QByteArray &folderState = QByteArray());
};

QProcess *TestInstanceLock::startProbe(const QString &path, bool hold, QObject *parent,
                                       const QByteArray &folderState)
{
    // The parent object frees the probe, also when a failed check leaves a test early.
    auto *process = new QProcess(parent);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MORVANE_LOCK_PROBE"), path);
    env.insert(QStringLiteral("MORVANE_LOCK_HOLD"), hold ? QStringLiteral("1") : QStringLiteral("0"));
    env.insert(QStringLiteral("MORVANE_LOCK_FOLDER_STATE"), QString::fromLatin1(folderState));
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
        // The object that holds the lock may ask again and is told yes.
        QVERIFY(first.tryAcquire());
        QCOMPARE(first.holderPid(), QCoreApplication::applicationPid());

        // Holder and applicant have the same process id here, so a check that only looks for a
        // foreign id would let this one through.
        InstanceLock second(path);
        QVERIFY(!second.tryAcquire());
        QVERIFY(!second.isHeld());
    }
    // The first lock went out of scope at the brace above, which must have released it.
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
    // Waits for the line printed after the lock was taken; otherwise the attempt below could come
    // before the child holds it.
    QVERIFY(holder->waitForReadyRead(10000));
    QCOMPARE(holder->readLine(), QByteArray("held\n"));
    InstanceLock whileHeld(path);
    QVERIFY(!whileHeld.tryAcquire());
    QCOMPARE(whileHeld.holderPid(), holder->processId());

    // The child gets no chance to clean up, so its lock file stays behind. Waiting for its end
    // also removes the process entry; until then the id in the file would still name an existing
    // process.
    holder->kill();
    QVERIFY(holder->waitForFinished(10000));
    QVERIFY(QFile::exists(path));
    InstanceLock afterCrash(path);
    QVERIFY(afterCrash.tryAcquire());
}

void TestInstanceLock::lockNamingNoProcess()
{
    // What a power cut can leave of a lock written just before it: an empty file.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("morvane.lock"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));

    // A fresh one may be a starting copy that has not written its id yet.
    InstanceLock fresh(path);
    QCOMPARE(fresh.acquire(), InstanceLock::Outcome::HeldByOther);

    // At 60 seconds the empty file is too old to belong to a copy that is just starting.
    // setFileTime() needs an open file, which is why it is closed only afterwards.
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    file.close();
    InstanceLock leftOver(path);
    QCOMPARE(leftOver.acquire(), InstanceLock::Outcome::Acquired);
    QCOMPARE(leftOver.holderPid(), QCoreApplication::applicationPid());
}

void TestInstanceLock::failureIsNoOtherInstance_data()
{
    QTest::addColumn<QByteArray>("folderState");
    QTest::addColumn<int>("reason");
    QTest::newRow("full settings folder") << QByteArray("full") << EFBIG;
    // Root runs into the read-only mount, other users into the missing write permission, and the
    // two give different errors.
    QTest::newRow("read-only settings folder") << QByteArray("read-only") << (geteuid() == 0 ? EROFS : EACCES);
}

void TestInstanceLock::failureIsNoOtherInstance()
{
    QFETCH(QByteArray, folderState);
    QFETCH(int, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("settings"));
    QVERIFY(QDir().mkpath(folder));
    if (folderState == "read-only" && geteuid() != 0)
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    const QString path = folder + QStringLiteral("/morvane.lock");

    QProcess *probe = startProbe(path, false, this, folderState);
    QVERIFY(probe->waitForFinished(10000));
    const QString output = QString::fromLocal8Bit(probe->readAllStandardOutput());
    // It must be 2 and not 1: a folder that cannot be written to says nothing about another copy
    // running.
    QCOMPARE(probe->exitCode(), 2);
    QVERIFY2(output.startsWith(QStringLiteral("Unable to write the lock ") + path + QStringLiteral(": ")),
             qPrintable(output));
    QVERIFY2(output.endsWith(QString::fromLocal8Bit(std::strerror(reason))), qPrintable(output));
    // In the "full" case the file may have been created before the write failed. Left behind empty
    // and fresh, it would look like the lock of a starting copy and block the next start.
    QVERIFY(!QFileInfo::exists(path));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

int main(int argc, char *argv[])
{
    const QByteArray probe = qgetenv("MORVANE_LOCK_PROBE");
    // Decided before anything of the test run: a child that went on to qExec() would run the tests
    // and start children of its own.
    if (!probe.isEmpty())
        return runProbe(QString::fromLocal8Bit(probe), qgetenv("MORVANE_LOCK_HOLD") == "1",
                        qgetenv("MORVANE_LOCK_FOLDER_STATE"));
    QCoreApplication app(argc, argv);
    TestInstanceLock test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_instancelock.moc"
