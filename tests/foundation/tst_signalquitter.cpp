#include <csignal>

#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include "foundation/SignalQuitter.h"

// SIGINT, SIGTERM and SIGHUP reach the main thread through the quitter's socket and leave the event loop.
class TestSignalQuitter : public QObject
{
    Q_OBJECT

private slots:
    void leavesTheEventLoop_data();
    void leavesTheEventLoop();
    void signalInANestedLoopIsRemembered();
    void onlyOneQuitterHandlesSignals();
    void ignoredHangUpStaysIgnored();
};

void TestSignalQuitter::leavesTheEventLoop_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("beforeTheLoop");
    QTest::newRow("SIGINT in the loop") << int(SIGINT) << false;
    QTest::newRow("SIGTERM in the loop") << int(SIGTERM) << false;
    QTest::newRow("SIGHUP in the loop") << int(SIGHUP) << false;
    // A signal during the start-up, before the event loop runs, is kept until it does.
    QTest::newRow("SIGTERM before the loop") << int(SIGTERM) << true;
}

void TestSignalQuitter::leavesTheEventLoop()
{
    QFETCH(int, signal);
    QFETCH(bool, beforeTheLoop);
    SignalQuitter quitter;
    QVERIFY(quitter.isValid());
    QSignalSpy received(&quitter, &SignalQuitter::signalReceived);

    if (beforeTheLoop)
        QCOMPARE(::raise(signal), 0);
    else
        QTimer::singleShot(50, [signal] { ::raise(signal); });
    // A loop that would run on for a minute without the signal; exit code 5 if it times out.
    QTimer::singleShot(60000, [] { QCoreApplication::exit(5); });
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().first().toInt(), signal);
}

// A modal dialog at start-up runs its own loop: the signal ends it, and the quitter remembers it
// for the main loop that would start afterwards.
void TestSignalQuitter::signalInANestedLoopIsRemembered()
{
    SignalQuitter quitter;
    QVERIFY(!quitter.received());
    QEventLoop dialogLoop;
    QTimer::singleShot(50, [] { ::raise(SIGTERM); });
    QTimer::singleShot(60000, &dialogLoop, [&dialogLoop] { dialogLoop.exit(5); });
    QCOMPARE(dialogLoop.exec(), 0);
    QVERIFY(quitter.received());
}

void TestSignalQuitter::onlyOneQuitterHandlesSignals()
{
    SignalQuitter first;
    QVERIFY(first.isValid());
    SignalQuitter second;
    QVERIFY(!second.isValid());
}

// Started with nohup, the program must outlive its terminal: a hang-up ignored by the starting
// process stays ignored, then and after the quitter.
void TestSignalQuitter::ignoredHangUpStaysIgnored()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before {};
    QCOMPARE(::sigaction(SIGHUP, &ignore, &before), 0);
    {
        SignalQuitter quitter;
        QVERIFY(quitter.isValid());
        QSignalSpy received(&quitter, &SignalQuitter::signalReceived);
        QCOMPARE(::raise(SIGHUP), 0);
        // A SIGTERM after it shows the loop would have seen the hang-up first.
        QTimer::singleShot(50, [] { ::raise(SIGTERM); });
        QTimer::singleShot(60000, [] { QCoreApplication::exit(5); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().first().toInt(), int(SIGTERM));
    }
    struct sigaction after {};
    QCOMPARE(::sigaction(SIGHUP, &before, &after), 0);
    QVERIFY(after.sa_handler == SIG_IGN);
}

QTEST_GUILESS_MAIN(TestSignalQuitter)
#include "tst_signalquitter.moc"
