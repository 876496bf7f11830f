#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "ProgramRun.h"
#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/MorvaneLogger.h"
#include "shell/Shutdown.h"

namespace {

const char childOption[] = "--child";

// Run in a child process: a worker thread that does not leave its event loop in time (here: a
// call that sleeps), and an object whose destructor would run after the shutdown if the process
// went on. The child's working directory is its folder, where the log is written.
int runChild(int argc, char *argv[], bool hangs)
{
    QCoreApplication application(argc, argv);
    MorvaneLogger logger;
    logger.init();

    struct Marker
    {
        ~Marker() { std::fclose(std::fopen("destructors-ran", "w")); }
    } marker;

    auto *thread = new QThread;
    workerThread.store(thread);
    thread->start();
    // The worker thread is asked to stop only once its event loop has taken the call: a quit
    // that reached the thread before its loop ran would end the loop before the call.
    QSemaphore taken;
    auto *sleeper = new QObject;
    sleeper->moveToThread(thread);
    QMetaObject::invokeMethod(sleeper, [&taken, hangs] {
        taken.release();
        if (!hangs)
            return;
        QThread::sleep(30);
        // Never reached when the shutdown ended the process without waiting for the thread.
        std::fclose(std::fopen("sleeper-returned", "w"));
    }, Qt::QueuedConnection);
    if (!taken.tryAcquire(1, 60000))
        return 9;
    // A thread that ends in time gets the program's own limit, so a busy machine cannot make it
    // look hung.
    if (hangs)
        stopWorkerThread(7, 1000);
    else
        stopWorkerThread(7);
    LOG_INFO << "after the shutdown";
    return 7;
}

} // namespace

// The end of the shutdown, run in a child process of this test.
class TestShutdown : public QObject
{
    Q_OBJECT

private slots:
    void workerThreadTimeOut_data();
    void workerThreadTimeOut();
};

void TestShutdown::workerThreadTimeOut_data()
{
    QTest::addColumn<bool>("hangs");
    QTest::newRow("the thread ends in time") << false;
    QTest::newRow("the thread does not end in time") << true;
}

// A worker thread that is still running after the wait is not terminated, which could cut the
// engine's state files short and leave locks held for the destructors: the process ends at once
// with the exit code, its log flushed and complete, no destructor run.
void TestShutdown::workerThreadTimeOut()
{
    QFETCH(bool, hangs);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QProcess child;
    child.setWorkingDirectory(folder.path());
    child.setStandardInputFile(QProcess::nullDevice());
    child.start(QCoreApplication::applicationFilePath(), {childOption, hangs ? "hang" : "end"});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 7);

    const QStringList lines = ProgramRun::logLines(folder.filePath("morvane.log"));
    QVERIFY(!lines.isEmpty());
    QCOMPARE(QFileInfo::exists(folder.filePath("destructors-ran")), !hangs);
    if (hangs) {
        // The process ended while the sleeping call was still inside it.
        QVERIFY(!QFileInfo::exists(folder.filePath("sleeper-returned")));
        QVERIFY2(ProgramRun::message(lines.last()).startsWith("Safe subpaths: "), qPrintable(lines.last()));
        QVERIFY(ProgramRun::logHas(folder.filePath("morvane.log"),
                                   "The worker thread did not finish within 1000 ms"));
    } else {
        QVERIFY2(ProgramRun::message(lines.last()).startsWith("after the shutdown"), qPrintable(lines.last()));
        QVERIFY(ProgramRun::message(lines.at(lines.size() - 2)).startsWith("Safe subpaths: "));
    }
}

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], childOption) == 0)
        return runChild(argc, argv, std::strcmp(argv[2], "hang") == 0);
    QCoreApplication application(argc, argv);
    TestShutdown test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shutdown.moc"
