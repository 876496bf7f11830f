// Moving a mod folder's files to a new download folder: running and paused torrents, with and
// without replacing files already at the destination, a destination that cannot be written, and
// a shutdown while a move runs.

#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "foundation/SettingsModel.h"
#include "tst_libtorrentapi_rig.h"

class TestLibTorrentApiMoves : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void moveEndsWithFilesAtTheDestination_data();
    void moveEndsWithFilesAtTheDestination();
    void failedMoveIsReportedAndKeepsTheFiles();
    void removalForgetsAFailedMove();
    void moveDuringACheckWaitsForIt();
    void moveWhoseAlertIsLostEnds();
    void shutdownWhileAMoveRuns();

private:
    // A published mod, seeded, with a copy already complete in the download folder, and the
    // engine seeding that copy.
    QString addCompleteMod(const QString &name, quint32 seed, qint64 bytes = 2 * 1024 * 1024);
    bool waitMoved(const QString &key, int timeoutMs = 30000);

    QTemporaryDir m_home;
    QTemporaryDir m_seedRoot;
    std::unique_ptr<QTemporaryDir> m_downloads;
    std::unique_ptr<QTemporaryDir> m_target;
    TestHttpServer m_http;
    std::unique_ptr<TestTracker> m_tracker;
    std::unique_ptr<TestSeeder> m_seeder;
    std::unique_ptr<EngineRig> m_rig;
    QHash<QString, QByteArray> m_torrents;
};

void TestLibTorrentApiMoves::initTestCase()
{
    QVERIFY(m_home.isValid() && m_seedRoot.isValid());
    qputenv("MORVANE_HOME", m_home.path().toUtf8());
    QVERIFY(m_http.listen());
    m_tracker = std::make_unique<TestTracker>(m_http, 1);
    m_seeder = std::make_unique<TestSeeder>();
    m_tracker->addFixedPeer(m_seeder->port());
    m_rig = std::make_unique<EngineRig>();
}

void TestLibTorrentApiMoves::init()
{
    m_downloads = std::make_unique<QTemporaryDir>();
    m_target = std::make_unique<QTemporaryDir>();
    QVERIFY(m_downloads->isValid() && m_target->isValid());
    SettingsModel::instance()->setModDownloadPath(m_downloads->path(), false);
    QDir(SettingsModel::syncDataPath()).removeRecursively();
    QVERIFY(m_rig->start());
}

void TestLibTorrentApiMoves::cleanup()
{
    m_rig->stop();
}

QString TestLibTorrentApiMoves::addCompleteMod(const QString &name, quint32 seed, qint64 bytes)
{
    ModFolderLayout layout;
    layout.seed = seed;
    layout.dataBytes = bytes;
    layout.trackerUrl = m_tracker->announceUrl();
    const QByteArray torrent = TestSeeder::makeModFolder(m_seedRoot.path(), name, layout);
    m_torrents.insert(name, torrent);
    if (m_seeder->seed(torrent, m_seedRoot.path()).is_all_zeros())
        return {};
    if (!RigFiles::copyTree(m_seedRoot.path() + '/' + name, m_downloads->path() + '/' + name))
        return {};
    const QString route = "/mods/" + name + ".torrent";
    m_http.setRoute(route, torrent);
    const QString key = m_http.url(route);
    m_rig->on([&] { m_rig->engine()->addFolder(key, name); });
    return m_rig->waitReady(key, 30000) ? key : QString();
}

bool TestLibTorrentApiMoves::waitMoved(const QString &key, int timeoutMs)
{
    return TestWait::waitUntil([&] { return !m_rig->on([&] { return m_rig->engine()->folderMovingFiles(key); }); },
                               timeoutMs);
}

void TestLibTorrentApiMoves::moveEndsWithFilesAtTheDestination_data()
{
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("replace");
    QTest::addColumn<bool>("damagedCopyThere");

    QTest::newRow("running, to an empty folder") << false << false << false;
    QTest::newRow("paused, to an empty folder") << true << false << false;
    QTest::newRow("running, onto a damaged copy, keeping files") << false << false << true;
    QTest::newRow("paused, onto a damaged copy, keeping files") << true << false << true;
    QTest::newRow("running, onto a damaged copy, replacing files") << false << true << true;
}

void TestLibTorrentApiMoves::moveEndsWithFilesAtTheDestination()
{
    QFETCH(bool, paused);
    QFETCH(bool, replace);
    QFETCH(bool, damagedCopyThere);
    static quint32 seed = 100;
    const QString name = QStringLiteral("@move%1").arg(++seed);
    // The first check is the one of the complete copy at the add; a second one is the check of
    // the files kept at the destination.
    LogCapture log;
    const QString key = addCompleteMod(name, seed);
    QVERIFY(!key.isEmpty());
    LibTorrentApi *engine = m_rig->engine();
    const QString published = m_seedRoot.path() + '/' + name;
    const QString source = m_downloads->path() + '/' + name;
    const QString destination = m_target->path() + '/' + name;

    if (damagedCopyThere) {
        QVERIFY(RigFiles::copyTree(published, destination));
        QVERIFY(RigFiles::corrupt(RigFiles::largestFile(destination)));
    }
    if (paused)
        m_rig->on([&] { engine->setFolderPaused(key, true); });

    // Tracked from the call on; the progress is the bytes found at the destination.
    QVERIFY(m_rig->on([&] {
        engine->moveFolder(key, m_target->path(), replace);
        return engine->folderMovingFiles(key) && engine->folderTotalWanted(key) > 0;
    }));
    QVERIFY(waitMoved(key));
    QCOMPARE(m_rig->on([&] { return engine->folderPath(key); }), destination);
    QVERIFY(m_rig->on([&] { return engine->folderError(key).isEmpty(); }));
    // Files kept at the destination leave their source copies where they were.
    if (!damagedCopyThere || replace)
        QVERIFY(RigFiles::relativeFiles(source).isEmpty());
    // A running torrent may sit paused a moment in libtorrent's checking queue.
    if (paused || !damagedCopyThere || replace)
        QCOMPARE(m_rig->on([&] { return engine->folderPaused(key); }), paused);

    const QString checked = "Torrent " + name + " checked";
    if (damagedCopyThere && !replace) {
        if (paused) {
            // Paused, it claims none of the kept pieces until it has hashed them.
            QVERIFY(TestWait::waitUntil([&] { return !m_rig->on([&] { return engine->folderReady(key); }); }, 10000));
            m_rig->on([&] { engine->setFolderPaused(key, false); });
        }
        // Repaired by the seeder the engine knew before the move.
        QVERIFY(m_rig->waitRepaired(key, 30000));
        // The torrent added again for the repair checks its resume data once more.
        QTRY_VERIFY_WITH_TIMEOUT(log.matching(checked).size() >= 2, 5000);
    } else {
        QVERIFY(m_rig->waitReady(key, 10000));
        // Two alert ticks: anything still queued has been logged.
        QTest::qWait(2100);
        QCOMPARE(log.matching(checked).size(), 1);
    }
    QCOMPARE(RigFiles::treeDifference(published, destination), QString());
    QVERIFY(m_rig->on([&] { return !engine->folderPaused(key) || paused; }));
}

void TestLibTorrentApiMoves::failedMoveIsReportedAndKeepsTheFiles()
{
    const QString name = QStringLiteral("@blocked");
    const QString key = addCompleteMod(name, 7);
    QVERIFY(!key.isEmpty());
    LibTorrentApi *engine = m_rig->engine();
    // Root may write anywhere: a path through a regular file fails for everyone.
    const QString blocker = m_target->path() + "/blocker";
    QVERIFY(RigFiles::write(blocker, "not a folder"));

    m_rig->on([&] { engine->moveFolder(key, blocker + "/downloads", false); });
    QVERIFY(waitMoved(key));
    const QString error = m_rig->on([&] { return engine->folderError(key); });
    QVERIFY2(!error.isEmpty(), "a failed move must show as the folder's error");
    QCOMPARE(m_rig->on([&] { return engine->folderPath(key); }), m_downloads->path() + '/' + name);
    QCOMPARE(RigFiles::treeDifference(m_seedRoot.path() + '/' + name, m_downloads->path() + '/' + name), QString());
    QVERIFY(m_rig->on([&] { return engine->folderReady(key) && !engine->folderPaused(key); }));

    // The next move that works clears the error.
    m_rig->on([&] { engine->moveFolder(key, m_target->path(), false); });
    QVERIFY(waitMoved(key));
    QVERIFY(m_rig->on([&] { return engine->folderError(key).isEmpty(); }));
    QCOMPARE(RigFiles::treeDifference(m_seedRoot.path() + '/' + name, m_target->path() + '/' + name), QString());
}

void TestLibTorrentApiMoves::removalForgetsAFailedMove()
{
    const QString name = QStringLiteral("@forgotten");
    const QString key = addCompleteMod(name, 8);
    QVERIFY(!key.isEmpty());
    LibTorrentApi *engine = m_rig->engine();
    const QString blocker = m_target->path() + "/blocker";
    QVERIFY(RigFiles::write(blocker, "not a folder"));
    m_rig->on([&] { engine->moveFolder(key, blocker + "/downloads", false); });
    QVERIFY(waitMoved(key));
    QVERIFY(!m_rig->on([&] { return engine->folderError(key); }).isEmpty());

    m_rig->on([&] { engine->removeFolder(key); });
    QVERIFY(TestWait::waitUntil([&] { return !m_rig->on([&] { return engine->folderExists(key); }); }, 10000));
    m_rig->on([&] { engine->addFolder(key, name); });
    QVERIFY(m_rig->waitReady(key, 30000));
    QCOMPARE(m_rig->on([&] { return engine->folderError(key); }), QString());
}

void TestLibTorrentApiMoves::moveDuringACheckWaitsForIt()
{
    const QString name = QStringLiteral("@checkedmove");
    const QString key = addCompleteMod(name, 10);
    QVERIFY(!key.isEmpty());
    LibTorrentApi *engine = m_rig->engine();
    // In one call on the engine's thread, so the check cannot end in between: libtorrent must
    // not move the files the checker reads.
    QVERIFY(m_rig->on([&] {
        const bool checking = engine->checkFolder(key);
        engine->moveFolder(key, m_target->path(), false);
        return checking && engine->folderChecking(key) && !engine->folderMovingFiles(key);
    }));
    const QString destination = m_target->path() + '/' + name;
    QVERIFY(TestWait::waitUntil([&] {
        return m_rig->on([&] { return engine->folderPath(key) == destination; });
    }, 30000));
    QVERIFY(waitMoved(key));
    QVERIFY(m_rig->waitRepaired(key, 30000));
    QCOMPARE(RigFiles::treeDifference(m_seedRoot.path() + '/' + name, destination), QString());
    QVERIFY(RigFiles::relativeFiles(m_downloads->path() + '/' + name).isEmpty());
    QVERIFY(!m_rig->on([&] { return engine->folderPaused(key); }));
}

void TestLibTorrentApiMoves::moveWhoseAlertIsLostEnds()
{
    // A queue of one alert takes two of libtorrent's high-priority alerts and three critical
    // ones: after a pause, a resume and a first move, the alerts of the later moves are dropped
    // (unless a tick pops the queue in between, which two later moves make unlikely).
    SessionOptions options = SessionOptions::loopbackOnly();
    options.alertQueueSize = 1;
    m_rig->setSessionOptions(options);
    QVERIFY(m_rig->start());
    m_rig->setSessionOptions(SessionOptions::loopbackOnly());
    const QString name = QStringLiteral("@lostalert");
    const QString key = addCompleteMod(name, 11);
    QVERIFY(!key.isEmpty());
    LibTorrentApi *engine = m_rig->engine();
    QTemporaryDir first;
    QTemporaryDir second;
    QVERIFY(first.isValid() && second.isValid());
    LogCapture log;
    QVERIFY(m_rig->on([&] {
        engine->setFolderPaused(key, true);
        engine->setFolderPaused(key, false);
        engine->moveFolder(key, first.path(), true);
        engine->moveFolder(key, second.path(), true);
        engine->moveFolder(key, m_target->path(), true);
        return engine->folderMovingFiles(key);
    }));
    QVERIFY(waitMoved(key, 20000));
    QVERIFY(log.contains("Storage move alerts were lost"));
    QVERIFY(log.contains("Move of " + key + " to " + m_target->path() + '/' + name + " ended from its save path"));
    QCOMPARE(m_rig->on([&] { return engine->folderPath(key); }), m_target->path() + '/' + name);
    QCOMPARE(RigFiles::treeDifference(m_seedRoot.path() + '/' + name, m_target->path() + '/' + name), QString());
    QVERIFY(m_rig->on([&] { return engine->folderError(key).isEmpty(); }));
}

void TestLibTorrentApiMoves::shutdownWhileAMoveRuns()
{
    // To another file system, so libtorrent copies instead of renaming.
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/morvane-move-XXXXXX"));
    if (!elsewhere.isValid())
        QSKIP("no /dev/shm");
    const QString name = QStringLiteral("@bigmove");
    const QString key = addCompleteMod(name, 9, 160 * 1024 * 1024);
    QVERIFY(!key.isEmpty());
    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    LibTorrentApi *engine = m_rig->engine();
    QVERIFY(m_rig->on([&] {
        engine->setShutdownDeadline(5000);
        engine->moveFolder(key, elsewhere.path(), false);
        return engine->folderMovingFiles(key);
    }));
    m_rig->stop();
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(log.contains("libtorrent shutdown"));
    // The copy still runs when the shutdown comes to the session: the session ends all the same,
    // within the shutdown's deadline or, later, on its own.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("Session deleted"), 30000);
    // Either way the files end up whole in one of the two places.
    const QString published = m_seedRoot.path() + '/' + name;
    QVERIFY(TestWait::waitUntil([&] {
        return RigFiles::treeDifference(published, elsewhere.path() + '/' + name).isEmpty()
            || RigFiles::treeDifference(published, m_downloads->path() + '/' + name).isEmpty();
    }, 30000));
}

QTEST_MAIN(TestLibTorrentApiMoves)
#include "tst_libtorrentapi_moves.moc"
