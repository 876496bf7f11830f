/*
 * Exercises a waiter that is given QObjects and reports through wait() whether they are gone. The
 * cases run from nothing to wait for, through a timeout with live objects and deletion on a worker
 * thread, to an object that outlives its waiter. LogCapture collects the log records, so silence
 * and error text are checked as well.
 */
#include <cstring>
#include <new>

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "LogCapture.h"
#include "foundation/DestructionWaiter.h"

class TestDestructionWaiter : public QObject
{
    Q_OBJECT

private slots:
    void nothingToWaitFor();
    void timeoutCountsPolls();
    void waitsForDestructionOnAnotherThread();
    void destructionAfterTheWaiterGaveUp();
};

void TestDestructionWaiter::nothingToWaitFor()
{
    LogCapture log;
    for (int timeout : {0, 15, -1}) {
        DestructionWaiter empty{QSet<QObject *>{}};
        QVERIFY(empty.wait(timeout));
        // A null pointer has nothing to wait for either.
        DestructionWaiter null{static_cast<QObject *>(nullptr)};
        QVERIFY(null.wait(timeout));
        DestructionWaiter withNull{QSet<QObject *>{nullptr}};
        QVERIFY(withNull.wait(timeout));
    }
    QVERIFY(log.records().isEmpty());
}

void TestDestructionWaiter::timeoutCountsPolls()
{
    LogCapture log;
    // Both objects live until the function returns, so the wait cannot succeed.
    QObject a, b;
    DestructionWaiter waiter{QSet<QObject *>{&a, &b}};
    QCOMPARE(waiter.aliveCount(), 2);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(!waiter.wait(0));
    // A loose bound: it shows that a zero timeout gives up, not how fast.
    QVERIFY(clock.elapsed() < 1000);
    const QStringList errors = log.withSeverity(QStringLiteral("error"));
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.first().startsWith(QStringLiteral("Timeout reached.")));
    QVERIFY(errors.first().endsWith(QStringLiteral("DestructionWaiter::wait(int) ")));
    QCOMPARE(waiter.aliveCount(), 2);
}

void TestDestructionWaiter::waitsForDestructionOnAnotherThread()
{
    QThread worker;
    worker.start();
    QSet<QObject *> objects;
    for (int i = 0; i < 3; ++i) {
        auto *object = new QObject;
        // deleteLater acts in the object's own thread, so the worker's event loop does the
        // deleting.
        object->moveToThread(&worker);
        objects.insert(object);
    }
    DestructionWaiter waiter(objects);
    QCOMPARE(waiter.aliveCount(), 3);

    std::atomic<QThread *> destroyedOn{nullptr};
    for (QObject *object : objects) {
        // A direct connection runs the lambda in the destroying thread, so currentThread() names
        // it. The variable is atomic because two threads use it.
        connect(object, &QObject::destroyed, object, [&destroyedOn] { destroyedOn = QThread::currentThread(); },
                Qt::DirectConnection);
        // The worker destroys them a little later, while this thread polls.
        QMetaObject::invokeMethod(object, [object] { QTimer::singleShot(50, object, &QObject::deleteLater); });
    }

    QVERIFY(waiter.wait(-1));
    QCOMPARE(waiter.aliveCount(), 0);
    QCOMPARE(destroyedOn.load(), &worker);
    // The thread must have ended before the QThread object goes out of scope.
    worker.quit();
    QVERIFY(worker.wait(5000));
}

void TestDestructionWaiter::destructionAfterTheWaiterGaveUp()
{
    // The waiter lives in a buffer the test owns, so that any write into it after its end shows.
    alignas(DestructionWaiter) unsigned char storage[sizeof(DestructionWaiter) + 64];
    unsigned char pattern[sizeof(storage)];
    auto *object = new QObject;
    {
        auto *waiter = new (storage) DestructionWaiter(object);
        QVERIFY(!waiter->wait(0));
        waiter->~DestructionWaiter();
    }
    // Filled after the destructor has run, as the waiter's own life changes these bytes.
    std::memset(storage, 0x5a, sizeof(storage));
    std::memcpy(pattern, storage, sizeof(storage));

    // Emits destroyed(); a callback still pointing at the old waiter could disturb the pattern.
    delete object;
    QVERIFY(std::memcmp(storage, pattern, sizeof(storage)) == 0);
}

QTEST_GUILESS_MAIN(TestDestructionWaiter)
#include "tst_destructionwaiter.moc"
