/*
 * Tests how libtorrent alerts become log lines and transfer rates. The meter is fed made-up
 * counters directly, while the other tests run real sessions and pass their popped alerts to an
 * AlertHandler, then read its effects from a LogCapture or its change signal. Alerts belong to the
 * session and stay valid only until the next pop, so each batch is handled before another is
 * taken. Between them the tests cover hostile tracker text, an alert whose torrent is gone, and a
 * download with known size.
 */
#include <algorithm>
#include <memory>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "TestWait.h"
#include "sync/AlertHandler.h"
#include "sync/TransferRateMeter.h"

namespace {

constexpr qint64 ms = 1000000; // nanoseconds

std::unique_ptr<lt::session> loopbackSession()
{
    return std::make_unique<lt::session>(lt::session_params(TestSeeder::loopbackSettings()));
}

lt::torrent_handle addTorrent(lt::session &session, const QByteArray &torrent, const QString &savePath)
{
    lt::add_torrent_params params;
    // Parsed from the bytes in memory; both this and add_torrent() throw on bad input, so a broken
    // torrent ends the test.
    params.ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(torrent.constData(), torrent.size()), lt::from_span);
    params.save_path = savePath.toStdString();
    // Both flags are set by default. Without clearing them the torrent would start paused, or be
    // started and stopped by the session's queue.
    params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    return session.add_torrent(std::move(params));
}

// Pops the session's alerts into the handler until the condition holds.
bool pumpUntil(lt::session &session, AlertHandler &handler, const std::function<bool()> &done,
               int timeoutMs)
{
    return TestWait::waitUntil([&] {
        std::vector<lt::alert *> alerts;
        // The pointers last only until the next pop_alerts(), so they go to the handler in the
        // same turn, before the condition is looked at.
        session.pop_alerts(&alerts);
        handler.handleAlerts(alerts);
        return done();
    }, timeoutMs);
}

} // namespace

class TestAlertHandler : public QObject
{
    Q_OBJECT

private slots:
    void meter_data();
    void meter();
    void trackerTextIsEscapedAndLosesItsQuery();
    void removedTorrentCostsOnlyItsOwnAlert();
    void ratesAndNamesFromARealDownload();
};

void TestAlertHandler::meter_data()
{
    // Samples (received, sent, time in ms) fed in order after a base sample of zero counters at
    // 100000 ms; the expected result of each update and the rates at the end.
    QTest::addColumn<QList<qint64>>("samples");
    // One entry for each three numbers in samples.
    QTest::addColumn<QList<bool>>("changed");
    QTest::addColumn<qint64>("download");
    QTest::addColumn<qint64>("upload");

    // 3000 * 1000 / 2999 is 1000.3, cut to 1000.
    QTest::newRow("2999 ms, 3000 bytes: truncated to 1000/s")
        << QList<qint64>{3000, 0, 102999} << QList<bool>{true} << qint64(1000) << qint64(0);
    // 101000 is only 1000 ms after the base and is dropped. 102000 gives 8000 / 2 s = 4000 and 200
    // / 2 s = 100. 103000 is dropped again, and 104000 is measured against 102000: (18000 - 8000)
    // / 2 s = 5000, upload still 100.
    QTest::newRow("1000 ms apart: every second sample counts, against the last one used")
        << QList<qint64>{5000, 100, 101000, 8000, 200, 102000, 9000, 300, 103000, 18000, 400, 104000}
        << QList<bool>{false, true, false, true} << qint64(5000) << qint64(100);
    // One millisecond short of the 2000 ms minimum, so the rates stay 0.
    QTest::newRow("below 2000 ms dropped")
        << QList<qint64>{1000, 1000, 101999} << QList<bool>{false} << qint64(0) << qint64(0);
    // 104000 gives 1000/s again, so nothing changes, yet it must become the new reference.
    // Otherwise 105000 would lie 3000 ms after 102000 and give 2000 / 3 s = 666, a change.
    QTest::newRow("same rates: no change, but the sample is kept")
        << QList<qint64>{2000, 0, 102000, 4000, 0, 104000, 4000, 0, 105000, 6000, 0, 106000}
        << QList<bool>{true, false, false, false} << qint64(1000) << qint64(0);
    QTest::newRow("upload alone changes")
        << QList<qint64>{0, 6000, 102000} << QList<bool>{true} << qint64(0) << qint64(3000);
    // 40 GiB times 1000000000 is about 4.3e19, beyond the 9.2e18 a qint64 holds, so scaling the
    // bytes by nanoseconds before dividing would overflow.
    QTest::newRow("tens of GB without overflow")
        << QList<qint64>{40LL * 1024 * 1024 * 1024, 30LL * 1024 * 1024 * 1024, 102000}
        << QList<bool>{true} << qint64(20LL * 1024 * 1024 * 1024) << qint64(15LL * 1024 * 1024 * 1024);
}

void TestAlertHandler::meter()
{
    QFETCH(QList<qint64>, samples);
    QFETCH(QList<bool>, changed);
    QFETCH(qint64, download);
    QFETCH(qint64, upload);

    TransferRateMeter meter;
    QVERIFY(!meter.update(0, 0, 100000 * ms)); // measured against time 0: rates stay 0
    // Sample i takes three entries: for i = 1 these are samples[3], samples[4] and samples[5], the
    // time turned from ms to ns.
    for (int i = 0; i < changed.size(); ++i)
        QCOMPARE(meter.update(samples[3 * i], samples[3 * i + 1], samples[3 * i + 2] * ms), changed[i]);
    QCOMPARE(meter.downloadRate(), download);
    QCOMPARE(meter.uploadRate(), upload);
}

void TestAlertHandler::trackerTextIsEscapedAndLosesItsQuery()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    TestTracker tracker(server);
    // Holds a line break that could forge a log record, an escape character and the control
    // character U+009B in UTF-8. The literal is split before 31m because the hex escape would
    // otherwise swallow the digits 3 and 1.
    tracker.setFailureReason("denied\n2024-01-01 [error] forged line\x1b[2J\xc2\x9b" "31m");

    QTemporaryDir dir;
    ModFolderLayout layout;
    layout.dataBytes = 64 * 1024;
    // The query stands for a private key in a tracker address; it must reach no log record.
    layout.trackerUrl = tracker.announceUrl() + "?passkey=S3CRETPASS";
    const QByteArray torrent = TestSeeder::makeModFolder(dir.path(), "@tracked", layout);
    QVERIFY(!torrent.isEmpty());

    LogCapture log;
    auto session = loopbackSession();
    AlertHandler handler;
    addTorrent(*session, torrent, dir.path());
    QVERIFY2(pumpUntil(*session, handler, [&] { return log.contains("Tracker error: "); }, 15000),
             qPrintable(log.records().join('\n')));
    QVERIFY(server.requestCount("/announce") >= 1);

    const QStringList errors = log.matching("Tracker error: ");
    const QString line = errors.first();
    // The bracket closes right after the path, so the query was cut off, not merely masked.
    QVERIFY2(line.contains("/announce)"), qPrintable(line));
    QVERIFY2(line.contains("denied\\n2024-01-01 [error] forged line\\x1b[2J\\u009b31m"), qPrintable(line));
    QVERIFY(log.withSeverity("warning").contains(line));
    // Every record is searched, not just the error, since other alerts can carry the same address.
    for (const QString &record : log.records()) {
        QVERIFY2(!record.contains("S3CRETPASS"), qPrintable(record));
        QVERIFY2(!record.contains('\n') && !record.contains(QChar(0x1b)) && !record.contains(QChar(0x9b)),
                 qPrintable(record));
    }
    // The announce was logged as well, so the search above covered a second kind of tracker
    // record.
    QVERIFY(log.contains("Tracker announce: "));
}

void TestAlertHandler::removedTorrentCostsOnlyItsOwnAlert()
{
    QTemporaryDir dir;
    ModFolderLayout layout;
    layout.dataBytes = 64 * 1024;
    const QByteArray torrent = TestSeeder::makeModFolder(dir.path(), "@gone", layout);

    auto session = loopbackSession();
    const lt::torrent_handle handle = addTorrent(*session, torrent, dir.path());
    // Polled through the handle, not by popping alerts, so the checked alert stays in the
    // session's queue. The files are already in the folder, so checking them ends in seeding
    // without a download.
    QTRY_VERIFY_WITH_TIMEOUT(handle.status().state == lt::torrent_status::seeding, 10000);
    session->remove_torrent(handle);
    // The handle goes invalid once libtorrent has dropped the torrent object itself.
    QTRY_VERIFY_WITH_TIMEOUT(!handle.is_valid(), 10000);

    // Popped only now, so the checked alert refers to a torrent that no longer exists.
    std::vector<lt::alert *> alerts;
    session->pop_alerts(&alerts);
    lt::alert *checked = nullptr;
    lt::alert *listening = nullptr;
    for (lt::alert *alert : alerts) {
        if (alert->type() == lt::torrent_checked_alert::alert_type)
            checked = alert;
        if (alert->type() == lt::listen_succeeded_alert::alert_type)
            listening = alert;
    }
    // Without both alerts the checks below would prove nothing.
    QVERIFY(checked && listening);

    LogCapture log;
    AlertHandler handler;
    // The alert of the lost torrent goes first: its exception must be caught for that alert alone,
    // so that the next one is still handled.
    handler.handleAlerts({checked, listening});
    const QStringList caught = log.matching("Caught exception in: ");
    QCOMPARE(caught.size(), 1);
    QVERIFY(caught.first().contains("handleAlert"));
    QVERIFY(log.withSeverity("warning").contains(caught.first()));
    // The failed alert leaves no half-written message of its own.
    QVERIFY(!log.contains("checked"));
    QVERIFY(log.contains("Received listen succeeded alert: listen_succeeded"));
}

void TestAlertHandler::ratesAndNamesFromARealDownload()
{
    QTemporaryDir source;
    QTemporaryDir target;
    ModFolderLayout layout;
    layout.dataBytes = 2 * 1024 * 1024;
    const QByteArray torrent = TestSeeder::makeModFolder(source.path(), "@rated", layout);
    // Summed from the torrent, because mod.cpp comes on top of dataBytes.
    qint64 payload = 0;
    for (qint64 size : TestSeeder::torrentFiles(torrent))
        payload += size;
    TestSeeder seeder;
    QVERIFY(!seeder.seed(torrent, source.path()).is_all_zeros());

    LogCapture log;
    auto session = loopbackSession();
    AlertHandler handler;
    QSignalSpy changed(&handler, &AlertHandler::uploadAndDownloadChanged);
    const auto sampleStatistics = [&] {
        // The statistics arrive later as an alert, so the lambda pumps until a handled batch
        // contained one. Other alerts popped on the way reach the handler too.
        session->post_session_stats();
        return TestWait::waitUntil([&] {
            std::vector<lt::alert *> alerts;
            session->pop_alerts(&alerts);
            handler.handleAlerts(alerts);
            return std::any_of(alerts.begin(), alerts.end(), [](const lt::alert *a) {
                return a->type() == lt::session_stats_alert::alert_type;
            });
        }, 5000);
    };

    // The first sample is measured from the clock's start with nothing received: no change.
    QVERIFY(sampleStatistics());
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    QVERIFY(changed.isEmpty());

    // Added only after the first sample, so the whole download falls between the two samples.
    const lt::torrent_handle handle = addTorrent(*session, torrent, target.path());
    handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), seeder.port()));
    QTRY_VERIFY_WITH_TIMEOUT(handle.status().state == lt::torrent_status::seeding, 30000);
    // The meter drops samples less than 2000 ms apart; the extra 100 ms keeps the second one clear
    // of that limit.
    QTRY_VERIFY_WITH_TIMEOUT(sinceFirst.elapsed() > 2100, 5000);

    QVERIFY(sampleStatistics());
    // Close to the meter's own window but not equal, hence the bounds below: for 2097152 bytes and
    // 2200 ms the rate must lie between 2097152000 / 2700 = 776722 and 2097152000 / 2000 =
    // 1048576.
    const qint64 windowMs = sinceFirst.elapsed();
    QCOMPARE(changed.size(), 1);
    // The signal carries the upload rate first, then the download rate.
    const qint64 upload = changed.first().at(0).value<std::int64_t>();
    const qint64 download = changed.first().at(1).value<std::int64_t>();
    QCOMPARE(download, handler.rateMeter().downloadRate());
    // The whole payload arrived within the window, which is at least 2000 ms long.
    QVERIFY2(download >= payload * 1000 / (windowMs + 500) && download <= payload * 1000 / 2000,
             qPrintable(QStringLiteral("%1 B/s over %2 ms").arg(download).arg(windowMs)));
    // The seeder needs nothing from this session, so a 0 also shows that protocol traffic is not
    // counted as upload.
    QCOMPARE(upload, 0);
    // Torrent alerts are named from their handle.
    QVERIFY(log.contains("Torrent @rated checked"));
    QVERIFY(log.contains("Torrent @rated has finished."));
}

QTEST_GUILESS_MAIN(TestAlertHandler)
#include "tst_alerthandler.moc"
