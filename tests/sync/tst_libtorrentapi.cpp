// The engine against a real libtorrent seeder, an HTTP tracker and the torrent files it fetches,
// all on loopback.

#include <iterator>
#include <memory>
#include <vector>

#include <libtorrent/address.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "foundation/SettingsModel.h"
#include "tst_libtorrentapi_rig.h"

namespace {

// One torrent as the tests handle it: the folder it was made from, the torrent file served for it,
// and the two ways to address it. The engine is asked by key, the HTTP server by route.
struct Published
{
    QString name;
    // The full URL of route on m_http. Calls to the engine take it as written here, while
    // folderKeys() and some log lines give it in lower case, hence the toLower() in comparisons.
    QString key;
    QString route;
    QString seedFolder; // the published copy
    // The bytes of the torrent file. Its info hash, not the key or the name, is the stem of the
    // engine's state files.
    QByteArray torrent;
};

// The warnings and errors of a capture, one per line, for failure messages.
QString problems(const LogCapture &log)
{
    // Warnings come first and errors after them, so the order is by severity and not by time.
    // simplified() folds line breaks inside a record, which keeps each record on one line.
    QStringList lines;
    for (const QString &severity : {QStringLiteral("warning"), QStringLiteral("error")}) {
        for (const QString &record : log.withSeverity(severity))
            lines << record.simplified();
    }
    return lines.join('\n');
}

QString fixturesPath()
{
    // The fallback applies only when the variable is not set at all; set but empty, it yields an
    // empty path.
    return qEnvironmentVariable("MORVANE_FIXTURES", QStringLiteral("/work/shared/fixtures"));
}

} // namespace

class TestLibTorrentApi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void downloadsToReadyWithOneRequest();
    void readyOnlyOnceTheFilesHoldTheirBytes();
    void restartAddsFromStateAndRecheckRepairs();
    void interruptedPatchRunIsCheckedInFull();
    void removalKeepsPayloadAndDeletesStateFiles();
    void pboRecheckDeletesTamperedArchive();
    void liveRecheckRepairsFromTheKnownSeeder();
    void withoutSeederNoPeers();
    void slowTransferShowsRatesAndReadyAtOnce();
    void rateLimitsHoldForLoopbackPeers_data();
    void rateLimitsHoldForLoopbackPeers();
    void failedTorrentFileCanBeRetried_data();
    void failedTorrentFileCanBeRetried();
    void secondKeyForOneTorrentIsRefused();
    void unsafeKeysAndNamesAreRefused_data();
    void unsafeKeysAndNamesAreRefused();
    void postponedAddsAreReplayed_data();
    void postponedAddsAreReplayed();
    void portIsAppliedOnlyWhenValid();
    void removalDuringACheck();
    void removalWhileTheTorrentFileIsFetched();
    void queuedAndForcedTorrents();
    void mirrorModeKeepsTorrentsOutOfTheQueue();

private:
    Published publish(const QString &name, quint32 seed, qint64 bytes = 3 * 1024 * 1024, bool seedIt = true);
    QString modPath(const QString &name) const { return m_fix.downloads->path() + '/' + name; }
    QString syncPath() const { return SettingsModel::syncDataPath(); }
    bool addAndWaitReady(const Published &mod);
    bool waitRepaired(const Published &mod);

    EngineFixture m_fix;
};

void TestLibTorrentApi::initTestCase()
{
    m_fix.start();
}

void TestLibTorrentApi::init()
{
    if (!m_fix.restart(3000))
        return;
    QCOMPARE(SettingsModel::instance()->modDownloadPath(), m_fix.downloads->path());
}

void TestLibTorrentApi::cleanup()
{
    m_fix.rig->stop();
}

Published TestLibTorrentApi::publish(const QString &name, quint32 seed, qint64 bytes, bool seedIt)
{
    Published mod;
    mod.name = name;
    ModFolderLayout layout;
    layout.seed = seed;
    layout.dataBytes = bytes;
    layout.trackerUrl = m_fix.tracker->announceUrl();
    mod.torrent = TestSeeder::makeModFolder(m_fix.seedRoot.path(), name, layout);
    mod.seedFolder = m_fix.seedRoot.path() + '/' + name;
    if (seedIt && m_fix.seeder->seed(mod.torrent, m_fix.seedRoot.path()).is_all_zeros())
        qWarning("seeding %s failed", qPrintable(name));
    mod.route = "/mods/" + name + ".torrent";
    m_fix.http.setRoute(mod.route, mod.torrent);
    mod.key = m_fix.http.url(mod.route);
    return mod;
}

bool TestLibTorrentApi::addAndWaitReady(const Published &mod)
{
    m_fix.rig->on([&] { return m_fix.rig->engine()->addFolder(mod.key, mod.name); });
    return m_fix.rig->waitReady(mod.key);
}

bool TestLibTorrentApi::waitRepaired(const Published &mod)
{
    // From the seeder that served the first download: no other peer is brought in.
    return m_fix.rig->waitRepaired(mod.key, 30000);
}

void TestLibTorrentApi::downloadsToReadyWithOneRequest()
{
    const Published mod = publish("@first", 11);
    LibTorrentApi *engine = m_fix.rig->engine();
    LogCapture log;

    // While the torrent file is on its way the key exists and has no figures yet. Asked in the
    // same call as the add, so a quick reply cannot be taken in between.
    QVERIFY(m_fix.rig->on([&] {
        return !engine->addFolder(mod.key, mod.name) && engine->folderExists(mod.key)
            && engine->folderDownloading(mod.key) && engine->folderTotalWanted(mod.key) == -1
            && engine->folderTotalWantedDone(mod.key) == -1;
    }));
    QVERIFY(!m_fix.rig->on([&] { return engine->addFolder(mod.key, mod.name); }));
    QVERIFY(log.contains("Torrent already added."));

    QVERIFY2(m_fix.rig->waitReady(mod.key), qPrintable(m_fix.seeder->alertLog().join('\n')));
    QCOMPARE(RigFiles::treeDifference(mod.seedFolder, modPath(mod.name)), QString());
    QCOMPARE(m_fix.http.requestCount(mod.route), 1);
    QCOMPARE(m_fix.rig->addedCount(mod.key), 1);

    qint64 size = 0;
    for (const qint64 fileSize : TestSeeder::torrentFiles(mod.torrent))
        size += fileSize;
    QVERIFY(m_fix.rig->on([&] {
        return engine->folderTotalSize(mod.key) == size && engine->folderTotalWanted(mod.key) == size
            && engine->folderTotalWantedDone(mod.key) == size && !engine->folderDownloading(mod.key)
            && !engine->folderNoPeers(mod.key) && !engine->folderChecking(mod.key)
            && !engine->folderQueued(mod.key) && engine->folderError(mod.key).isEmpty();
    }));
    QCOMPARE(m_fix.rig->on([&] { return engine->folderPath(mod.key); }), modPath(mod.name));
    QCOMPARE(m_fix.rig->on([&] { return engine->folderKeys(); }), QList<QString>{mod.key.toLower()});

    QSet<QString> expected;
    for (const QString &file : RigFiles::relativeFiles(modPath(mod.name)))
        expected.insert((modPath(mod.name) + '/' + file).toUpper());
    QCOMPARE(m_fix.rig->on([&] { return engine->folderFilesUpper(mod.key); }), expected);

    // Pause and resume as the mods do.
    m_fix.rig->on([&] { engine->setFolderPaused(mod.key, true); });
    QVERIFY(m_fix.rig->on([&] { return engine->folderPaused(mod.key); }));
    m_fix.rig->on([&] { engine->setFolderPaused(mod.key, false); });
    QVERIFY(!m_fix.rig->on([&] { return engine->folderPaused(mod.key); }));
}

// libtorrent calls a torrent finished once its pieces pass their hashes, which can be before its
// last blocks are in the files. The moment the engine first says a folder is ready, its files
// hold the published bytes: several mods at once, each looked at every few milliseconds.
void TestLibTorrentApi::readyOnlyOnceTheFilesHoldTheirBytes()
{
    QList<Published> mods;
    for (int i = 0; i < 8; ++i)
        mods << publish(QStringLiteral("@flushed%1").arg(i), 200 + i, 1024 * 1024);
    LibTorrentApi *engine = m_fix.rig->engine();
    QHash<QString, QString> firstReady; // key -> difference from the seed when first ready
    QTimer *watcher = m_fix.rig->on([&] {
        auto *timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, engine, [&] {
            for (const Published &mod : std::as_const(mods)) {
                if (firstReady.contains(mod.key) || !engine->folderExists(mod.key))
                    continue;
                // As a mod that is ticked again does: the engine asks libtorrent afresh.
                engine->setFolderPaused(mod.key, false);
                if (engine->folderReady(mod.key))
                    firstReady.insert(mod.key, RigFiles::treeDifference(mod.seedFolder, modPath(mod.name)));
            }
        });
        timer->start(2);
        for (const Published &mod : std::as_const(mods))
            engine->addFolder(mod.key, mod.name);
        return timer;
    });
    const auto stopWatcher = qScopeGuard([&] { m_fix.rig->on([watcher] { delete watcher; }); });
    QVERIFY(TestWait::waitUntil([&] { return m_fix.rig->on([&] { return firstReady.size() == mods.size(); }); },
                                60000));
    for (const Published &mod : std::as_const(mods))
        QCOMPARE(m_fix.rig->on([&] { return firstReady.value(mod.key); }), QString());
}

void TestLibTorrentApi::restartAddsFromStateAndRecheckRepairs()
{
    const Published mod = publish("@restart", 12);
    QVERIFY(addAndWaitReady(mod));
    m_fix.rig->stop();

    const QString stem = TestSeeder::infoHashHex(mod.torrent);
    for (const char *suffix : {".torrent", ".link", ".fastresume"})
        QVERIFY2(QFile::exists(syncPath() + '/' + stem + suffix), suffix);
    QCOMPARE(RigFiles::read(syncPath() + '/' + stem + ".link"), mod.key.toUtf8());

    // A byte changed behind the engine's back, size and time kept: only a full hash of the
    // files would notice, and a restart from saved state must not hash them.
    const QString corrupted = RigFiles::largestFile(modPath(mod.name));
    QVERIFY(RigFiles::corruptKeepingTime(corrupted));

    QVERIFY(m_fix.rig->start());
    LibTorrentApi *engine = m_fix.rig->engine();
    QVERIFY(m_fix.rig->on([&] { return engine->addFolder(mod.key, mod.name); }));
    QCOMPARE(m_fix.rig->addedCount(mod.key), 1);
    QVERIFY(m_fix.rig->waitReady(mod.key, 15000));
    QCOMPARE(m_fix.http.requestCount(mod.route), 1);
    QVERIFY(!RigFiles::treeDifference(mod.seedFolder, modPath(mod.name)).isEmpty());

    // The recheck finds the changed byte, and a deleted file, and the torrent brings both back.
    QStringList files = RigFiles::relativeFiles(modPath(mod.name));
    files.removeAll(QDir(modPath(mod.name)).relativeFilePath(corrupted));
    QVERIFY(QFile::remove(modPath(mod.name) + '/' + files.last()));
    // Started, reported as checking with nothing done, and one check at a time.
    QVERIFY(m_fix.rig->on([&] {
        return engine->checkFolder(mod.key) && engine->folderChecking(mod.key)
            && engine->folderTotalWantedDone(mod.key) == 0 && !engine->checkFolder(mod.key);
    }));
    QVERIFY(waitRepaired(mod));
    QCOMPARE(RigFiles::treeDifference(mod.seedFolder, modPath(mod.name)), QString());
}

// A patch run killed while it moved files into place leaves its working folder, with the originals
// it set aside, beside the mod; a file of the mod may then be half moved at its full size. The saved
// state claims every piece and would give that file only a size check.
void TestLibTorrentApi::interruptedPatchRunIsCheckedInFull()
{
    const Published mod = publish("@interrupted", 19);
    QVERIFY(addAndWaitReady(mod));
    m_fix.rig->stop();

    const QString halfMoved = RigFiles::largestFile(modPath(mod.name));
    QVERIFY(RigFiles::corruptKeepingTime(halfMoved));
    // Named as a run of a process that is gone leaves it (no pid reaches this number).
    const QString work = m_fix.downloads->path() + "/.delta_work-99999999-k1ll3d";
    QVERIFY(QDir().mkpath(work + "/store"));
    QVERIFY(RigFiles::write(work + "/mod", mod.name.toUtf8()));
    QVERIFY(RigFiles::write(work + "/backup-1", "the original"));

    LogCapture log;
    QVERIFY(m_fix.rig->start());
    QVERIFY2(QFileInfo::exists(work), "kept until its mod is checked");
    LibTorrentApi *engine = m_fix.rig->engine();
    QVERIFY(m_fix.rig->on([&] { return engine->addFolder(mod.key, mod.name); }));
    QVERIFY(!QFileInfo::exists(work));
    QVERIFY(log.contains(mod.key + " is checked in full: a delta patch run was interrupted in its folder"));
    // With the working folder gone, the saved state is what a start after another kill reads: it
    // claims no piece, so that start checks in full as well.
    const QByteArray saved = RigFiles::read(syncPath() + '/' + TestSeeder::infoHashHex(mod.torrent) + ".fastresume");
    lt::error_code error;
    const lt::add_torrent_params resumed = lt::read_resume_data({saved.constData(), saved.size()}, error);
    QVERIFY2(!error, error.message().c_str());
    QCOMPARE(resumed.have_pieces.count(), 0);
    QVERIFY(waitRepaired(mod));
    QCOMPARE(RigFiles::treeDifference(mod.seedFolder, modPath(mod.name)), QString());
    QCOMPARE(m_fix.http.requestCount(mod.route), 1);
}

void TestLibTorrentApi::removalKeepsPayloadAndDeletesStateFiles()
{
    const Published mod = publish("@removed", 13);
    QVERIFY(addAndWaitReady(mod));
    m_fix.rig->stop();
    QVERIFY(m_fix.rig->start());
    LibTorrentApi *engine = m_fix.rig->engine();
    QVERIFY(m_fix.rig->on([&] { return engine->addFolder(mod.key, mod.name); }));

    LogCapture log;
    m_fix.rig->on([&] { engine->removeFolder("http://127.0.0.1:1/never-added.torrent"); });
    m_fix.rig->on([&] { engine->removeFolder(mod.key); });
    QVERIFY(TestWait::waitUntil([&] { return !m_fix.rig->on([&] { return engine->folderExists(mod.key); }); }, 10000));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("Removed alert received. Returning..."), 10000);
    QVERIFY(log.contains("Key http://127.0.0.1:1/never-added.torrent not found"));

    QCOMPARE(RigFiles::treeDifference(mod.seedFolder, modPath(mod.name)), QString());
    const QString stem = TestSeeder::infoHashHex(mod.torrent);
    for (const char *suffix : {".torrent", ".link", ".fastresume"})
        QVERIFY2(!QFile::exists(syncPath() + '/' + stem + suffix), suffix);
    QVERIFY(m_fix.rig->on([&] { return engine->folderKeys().isEmpty(); }));
}

void TestLibTorrentApi::pboRecheckDeletesTamperedArchive()
{
    const QString fixtures = fixturesPath() + "/pbo";
    if (!QFile::exists(fixtures + "/ace_fcs.pbo"))
        QSKIP("PBO fixtures missing");
    const QString name = "@signed";
    const QString folder = m_fix.seedRoot.path() + '/' + name;
    for (const char *file : {"ace_fcs.pbo", "ace_fcs.pbo.ace_3.5.1.0.bisign", "ace_vehiclelock.pbo",
                             "ace_vehiclelock.pbo.ace_3.5.1.0.bisign"})
        QVERIFY(RigFiles::write(folder + "/addons/" + file, RigFiles::read(fixtures + '/' + file)));
    QVERIFY(RigFiles::write(folder + "/keys/ace_3.5.1.0.bikey", RigFiles::read(fixtures + "/ace_3.5.1.0.bikey")));

    Published mod;
    mod.name = name;
    mod.seedFolder = folder;
    mod.torrent = TestSeeder::makeTorrent(folder, m_fix.tracker->announceUrl());
    QVERIFY(!mod.torrent.isEmpty());
    QVERIFY(!m_fix.seeder->seed(mod.torrent, m_fix.seedRoot.path()).is_all_zeros());
    mod.route = "/mods/signed.torrent";
    m_fix.http.setRoute(mod.route, mod.torrent);
    mod.key = m_fix.http.url(mod.route);
    QVERIFY(addAndWaitReady(mod));

    const QString tampered = modPath(name) + "/addons/ace_fcs.pbo";
    QVERIFY(RigFiles::corrupt(tampered));
    LogCapture log;
    LibTorrentApi *engine = m_fix.rig->engine();
    QVERIFY(m_fix.rig->on([&] { return engine->checkFolder(mod.key); }));
    // The failing archive is deleted by the check (the good one stays), then the torrent brings
    // it back.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("Removed " + tampered), 30000);
    QVERIFY(!log.contains("Removed " + modPath(name) + "/addons/ace_vehiclelock.pbo"));
    QVERIFY(waitRepaired(mod));
    QCOMPARE(RigFiles::treeDifference(mod.seedFolder, modPath(name)), QString());
}

void TestLibTorrentApi::liveRecheckRepairsFromTheKnownSeeder()
{
    const Published mod = publish("@damaged", 22, 4 * 1024 * 1024);
    QVERIFY(addAndWaitReady(mod));
    const lt::sha1_hash hash = TestSeeder::infoHash(mod.torrent);
    const std::int64_t servedFirst = m_fix.seeder->uploadedBytes(hash);
    QVERIFY(servedFirst > 0);

    // Overwritten in places (sizes kept) and truncated, while the engine seeds the folder.
    const QString folder = modPath(mod.name);
    int damaged = 0;
    for (const QString &file : RigFiles::relativeFiles(folder)) {
        QFile data(folder + '/' + file);
        if (!file.endsWith(".bin") || !data.open(QIODevice::ReadWrite))
            continue;
        if (damaged++ % 2 == 0) {
            for (const qint64 at : {qint64(0), data.size() / 3, data.size() - 100}) {
                data.seek(at);
                data.write(QByteArray(100, 'x'));
            }
        } else {
            QVERIFY(data.resize(data.size() / 2));
        }
    }
    QVERIFY(damaged >= 2);

    LibTorrentApi *engine = m_fix.rig->engine();
    QVERIFY(m_fix.rig->on([&] { return engine->checkFolder(mod.key); }));
    QVERIFY2(waitRepaired(mod), qPrintable(m_fix.seeder->alertLog().join('\n')));
    QCOMPARE(RigFiles::treeDifference(mod.seedFolder, folder), QString());
    QVERIFY(m_fix.seeder->uploadedBytes(hash) > servedFirst);
}

void TestLibTorrentApi::withoutSeederNoPeers()
{
    const Published mod = publish("@unseeded", 14, 256 * 1024, false);
    LibTorrentApi *engine = m_fix.rig->engine();
    m_fix.rig->on([&] { engine->addFolder(mod.key, mod.name); });
    QVERIFY(TestWait::waitUntil([&] { return m_fix.rig->addedCount(mod.key) == 1; }, 10000));
    QVERIFY(TestWait::waitUntil([&] { return m_fix.rig->on([&] { return engine->folderNoPeers(mod.key); }); }, 20000));
    QVERIFY(!m_fix.rig->on([&] { return engine->folderReady(mod.key); }));
    // An unknown key has no peers either.
    QVERIFY(m_fix.rig->on([&] { return engine->folderNoPeers("http://127.0.0.1:1/unknown.torrent"); }));
}

void TestLibTorrentApi::slowTransferShowsRatesAndReadyAtOnce()
{
    const Published mod = publish("@slow", 15, 6 * 1024 * 1024);
    // Peers on the local network are exempt from rate limits unless they are put into the
    // global peer class: the seeder is held to 1 MiB/s so the transfer spans several samples.
    lt::ip_filter everyoneGlobal;
    everyoneGlobal.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                            1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    const lt::ip_filter previous = m_fix.seeder->session().get_peer_class_filter();
    m_fix.seeder->session().set_peer_class_filter(everyoneGlobal);
    lt::settings_pack slow;
    slow.set_int(lt::settings_pack::upload_rate_limit, 1024 * 1024);
    m_fix.seeder->session().apply_settings(slow);
    LibTorrentApi *engine = m_fix.rig->engine();
    QCOMPARE(engine->downloadSpeed(), std::int64_t(0));

    LogCapture log;
    m_fix.rig->on([&] { engine->addFolder(mod.key, mod.name); });
    // The rates are atomics the window reads from its own thread, as here.
    QTRY_VERIFY_WITH_TIMEOUT(engine->downloadSpeed() > 100 * 1024, 20000);
    // Ready in the tick that brings libtorrent's finished alert, not with a later status update.
    const QString finished = "Torrent " + mod.name + " has finished.";
    QVERIFY(TestWait::waitUntil([&] { return log.contains(finished); }, 30000));
    QVERIFY(m_fix.rig->on([&] { return engine->folderReady(mod.key); }));
    QTRY_COMPARE_WITH_TIMEOUT(engine->downloadSpeed(), std::int64_t(0), 10000);

    lt::settings_pack fast;
    fast.set_int(lt::settings_pack::upload_rate_limit, 0);
    m_fix.seeder->session().apply_settings(fast);
    m_fix.seeder->session().set_peer_class_filter(previous);
}

void TestLibTorrentApi::rateLimitsHoldForLoopbackPeers_data()
{
    // A peer on 127.0.0.1 stands for a community mirror on the LAN: libtorrent's local peer
    // class is not held by the session's limits.
    QTest::addColumn<bool>("upload");
    QTest::newRow("download from a loopback seed") << false;
    QTest::newRow("upload to a loopback peer") << true;
}

void TestLibTorrentApi::rateLimitsHoldForLoopbackPeers()
{
    QFETCH(bool, upload);
    constexpr int limitKiBs = 16;
    constexpr qint64 measuredBytes = 160 * 1024;
    Published mod = publish(upload ? "@limitedup" : "@limiteddown", upload ? 17 : 16, 512 * 1024, !upload);
    if (upload) {
        // Without a tracker: the two peers know only each other.
        mod.torrent = TestSeeder::makeTorrent(mod.seedFolder);
        m_fix.http.setRoute(mod.route, mod.torrent);
    }
    const lt::sha1_hash hash = TestSeeder::infoHash(mod.torrent);
    LibTorrentApi *engine = m_fix.rig->engine();
    if (upload)
        engine->setMaxUpload(limitKiBs);
    else
        engine->setMaxDownload(limitKiBs);

    // Measured where libtorrent counts the payload at once: the engine's own figures follow
    // its status updates, a second or two late.
    QTemporaryDir peerFolder;
    std::unique_ptr<TestSeeder> downloader;
    TestSeeder *peer = m_fix.seeder.get();
    if (upload) {
        // The engine seeds its complete copy; a fresh peer with nothing calls it directly.
        QVERIFY(RigFiles::copyTree(mod.seedFolder, modPath(mod.name)));
        QVERIFY(addAndWaitReady(mod));
        downloader = std::make_unique<TestSeeder>();
        peer = downloader.get();
        QVERIFY(!downloader->addTorrent(mod.torrent, peerFolder.path()).is_all_zeros());
    } else {
        m_fix.rig->on([&] { engine->addFolder(mod.key, mod.name); });
    }
    const quint16 enginePort = quint16(m_fix.rig->on([&] { return engine->listenPort(); }));
    const auto transferred = [&]() -> qint64 {
        peer->pumpAlerts();
        const lt::torrent_status status = peer->status(hash);
        // A peer that calls before the torrent has started is not taken: call again.
        if (upload && status.num_peers == 0)
            peer->connectPeer(hash, "127.0.0.1", enginePort);
        return upload ? status.total_payload_download : status.total_payload_upload;
    };
    QVERIFY2(TestWait::waitUntil([&] { return transferred() > 0; }, 30000), qPrintable(peer->alertLog().join('\n')));
    QElapsedTimer clock;
    clock.start();
    const qint64 first = transferred();
    qint64 total = 0;
    for (const qint64 fileSize : TestSeeder::torrentFiles(mod.torrent))
        total += fileSize;
    QVERIFY(TestWait::waitUntil([&] {
        const qint64 bytes = transferred();
        return bytes >= first + measuredBytes || bytes >= total;
    }, 60000));
    // 160 KiB at 16 KiB/s take about ten seconds; without the limit they pass in a moment.
    const qint64 elapsedMs = clock.elapsed();
    QVERIFY2(elapsedMs >= 6000, qPrintable(QString("%1 bytes in %2 ms").arg(transferred() - first).arg(elapsedMs)));

    if (upload)
        engine->setMaxUpload(0);
    else
        engine->setMaxDownload(0);
}

// Each row names a way for the torrent file to fail, and a fragment that must appear in the log.
// The two rows with a reason fetch a readable torrent that the engine then turns down.
void TestLibTorrentApi::failedTorrentFileCanBeRetried_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("logged");
    // What folderError shows for a torrent the engine refuses, empty for a failed fetch.
    QTest::addColumn<QString>("reason");
    QTest::newRow("404") << "404" << "Torrent download failed: " << "";
    QTest::newRow("garbage") << "garbage" << "Could not convert downloaded data to torrent params: " << "";
    QTest::newRow("stall") << "stall" << "Torrent download failed: no complete answer for " << "";
    QTest::newRow("too large") << "large" << "is larger than 10000000 bytes" << "";
    QTest::newRow("another folder's torrent") << "name" << ", not @retry" << "Torrent is named @other, not @retry";
    QTest::newRow("no version 1 info hash") << "v2" << "has no version 1 info hash" << "no version 1 info hash";
}

void TestLibTorrentApi::failedTorrentFileCanBeRetried()
{
    QFETCH(QString, failure);
    QFETCH(QString, logged);
    QFETCH(QString, reason);
    const Published mod = publish("@retry", 16, 128 * 1024, false);
    const Published other = publish("@other", 17, 128 * 1024, false);
    if (failure == "404")
        m_fix.http.setBehaviour(mod.route, TestHttpServer::Behaviour::NotFound);
    else if (failure == "garbage")
        m_fix.http.setBehaviour(mod.route, TestHttpServer::Behaviour::Garbage);
    else if (failure == "stall")
        m_fix.http.setBehaviour(mod.route, TestHttpServer::Behaviour::Stall);
    else if (failure == "large")
        m_fix.http.setRoute(mod.route, QByteArray(11 * 1000 * 1000, 'd'));
    else if (failure == "name")
        m_fix.http.setRoute(mod.route, other.torrent);
    else if (failure == "v2")
        m_fix.http.setRoute(mod.route, TestSeeder::makeTorrent(mod.seedFolder, {}, lt::create_torrent::v2_only));

    LogCapture log;
    LibTorrentApi *engine = m_fix.rig->engine();
    QVERIFY(!m_fix.rig->on([&] { return engine->addFolder(mod.key, mod.name); }));
    QVERIFY(TestWait::waitUntil([&] { return !m_fix.rig->on([&] { return engine->folderExists(mod.key); }); }, 10000));
    QVERIFY2(log.contains(logged), qPrintable(problems(log)));
    QCOMPARE(m_fix.rig->addedCount(mod.key), 0);
    QVERIFY(QDir(m_fix.downloads->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    if (!reason.isEmpty()) {
        const QString error = m_fix.rig->on([&] { return engine->folderError(mod.key); });
        QVERIFY2(error.contains(reason), qPrintable(error));
    }

    // Once the key answers properly, the next add fetches it again and adds the torrent.
    m_fix.http.setBehaviour(mod.route, TestHttpServer::Behaviour::Normal);
    m_fix.http.setRoute(mod.route, mod.torrent);
    const int requests = m_fix.http.requestCount(mod.route);
    QVERIFY(!m_fix.rig->on([&] { return engine->addFolder(mod.key, mod.name); }));
    QVERIFY(TestWait::waitUntil([&] { return m_fix.rig->addedCount(mod.key) == 1; }, 10000));
    QCOMPARE(m_fix.http.requestCount(mod.route), requests + 1);
    QCOMPARE(m_fix.rig->on([&] { return engine->folderError(mod.key); }), QString());
}

void TestLibTorrentApi::secondKeyForOneTorrentIsRefused()
{
    const Published mod = publish("@twice", 18, 128 * 1024, false);
    const QString second = m_fix.http.url("/mirror/twice.torrent");
    m_fix.http.setRoute("/mirror/twice.torrent", mod.torrent);
    LibTorrentApi *engine = m_fix.rig->engine();
    LogCapture log;
    m_fix.rig->on([&] { engine->addFolder(mod.key, mod.name); });
    QVERIFY(TestWait::waitUntil([&] { return m_fix.rig->addedCount(mod.key) == 1; }, 10000));
    m_fix.rig->on([&] { engine->addFolder(second, mod.name); });
    QVERIFY(TestWait::waitUntil([&] { return !m_fix.rig->on([&] { return engine->folderExists(second); }); }, 10000));
    QVERIFY(log.contains("is in the session already as " + mod.key.toLower()));
    QVERIFY(m_fix.rig->on([&] { return engine->folderError(second); }).contains("in the session already"));
    QCOMPARE(m_fix.rig->addedCount(second), 0);
    QCOMPARE(m_fix.rig->on([&] { return engine->folderKeys(); }), QList<QString>{mod.key.toLower()});

    // Taking the second key away leaves the first one's torrent alone.
    m_fix.rig->on([&] { engine->removeFolder(second); });
    QVERIFY(m_fix.rig->on([&] { return engine->folderExists(mod.key); }));
}

// Keys that are not http or https URLs or hold control characters, and names that are not a single
// plain folder name.
void TestLibTorrentApi::unsafeKeysAndNamesAreRefused_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("logged");
    // What folderError shows for the key afterwards.
    QTest::addColumn<QString>("reason");
    QTest::newRow("file URL") << "file:///etc/hostname" << "@local" << "is no http or https URL"
                              << "is no http or https URL";
    QTest::newRow("ftp URL") << "ftp://127.0.0.1/mods/@m.torrent" << "@m" << "is no http or https URL"
                             << "is no http or https URL";
    QTest::newRow("parent folder") << "http://127.0.0.1:1/x.torrent" << ".." << "is not a plain folder name"
                                   << "Folder name .. is not a plain folder name";
    QTest::newRow("nested folder") << "http://127.0.0.1:1/x.torrent" << "@a/../../etc" << "is not a plain folder name"
                                   << "is not a plain folder name";
    QTest::newRow("empty name") << "http://127.0.0.1:1/x.torrent" << "" << "is not a plain folder name"
                                << "is not a plain folder name";
    // The name holds a real line break, while the expected text holds a backslash followed by n.
    // The escaped form keeps the name from starting a line of its own in the log.
    QTest::newRow("line break in the name") << "http://127.0.0.1:1/x.torrent" << "@a\nforged log line"
                                            << "Folder name @a\\nforged log line"
                                            << "Folder name @a\\nforged log line";
    QTest::newRow("line break in the key") << "http://127.0.0.1:1/x\r\n.torrent" << "@a" << "holds control characters"
                                           << "holds control characters";
}

void TestLibTorrentApi::unsafeKeysAndNamesAreRefused()
{
    QFETCH(QString, key);
    QFETCH(QString, name);
    QFETCH(QString, logged);
    QFETCH(QString, reason);
    LogCapture log;
    LibTorrentApi *engine = m_fix.rig->engine();
    QVERIFY(!m_fix.rig->on([&] { return engine->addFolder(key, name); }));
    QVERIFY2(log.contains(logged), qPrintable(problems(log)));
    QVERIFY(!m_fix.rig->on([&] { return engine->folderExists(key); }));
    const QString error = m_fix.rig->on([&] { return engine->folderError(key); });
    QVERIFY2(error.contains(reason), qPrintable(error));
    // Removing the key forgets why it was refused.
    m_fix.rig->on([&] { engine->removeFolder(key); });
    QVERIFY(TestWait::waitUntil(
        [&] { return m_fix.rig->on([&] { return engine->folderError(key).isEmpty(); }); }, 5000));
}

void TestLibTorrentApi::postponedAddsAreReplayed_data()
{
    QTest::addColumn<bool>("switchOff");
    QTest::newRow("delta manager created") << false;
    QTest::newRow("delta patching switched off") << true;
}

void TestLibTorrentApi::postponedAddsAreReplayed()
{
    QFETCH(bool, switchOff);
    const Published mod = publish(switchOff ? "@later2" : "@later1", 19, 128 * 1024, false);
    // Built with a delta list while patching is off, then switched on behind its back: no delta
    // manager yet, so adds wait.
    const QList<QString> deltaUrls{m_fix.http.url("/patches/@elsewhere.0.0123456789abcdef0123456789abcdef.7z.torrent")};
    QVERIFY(m_fix.rig->start(&deltaUrls));
    SettingsModel::instance()->setDeltaPatchingEnabled(true);
    LibTorrentApi *engine = m_fix.rig->engine();
    LogCapture log;
    QVERIFY(!m_fix.rig->on([&] { return engine->addFolder(mod.key, mod.name); }));
    QVERIFY(log.contains("Folder add postponed " + mod.key + " " + mod.name));
    QVERIFY(m_fix.rig->on([&] { return engine->folderExists(mod.key); }));
    QCOMPARE(m_fix.http.requestCount(mod.route), 0);

    if (switchOff) {
        SettingsModel::instance()->setDeltaPatchingEnabled(false);
        engine->disableDeltaUpdates();
    } else {
        engine->enableDeltaUpdates();
    }
    QVERIFY(TestWait::waitUntil([&] { return m_fix.rig->addedCount(mod.key) == 1; }, 10000));
    QCOMPARE(m_fix.http.requestCount(mod.route), 1);
    SettingsModel::instance()->setDeltaPatchingEnabled(false);
}

void TestLibTorrentApi::portIsAppliedOnlyWhenValid()
{
    LibTorrentApi *engine = m_fix.rig->engine();
    const int before = m_fix.rig->on([&] { return engine->listenPort(); });
    QVERIFY(before > 0);
    LogCapture log;
    engine->setPort(-1);
    engine->setPort(70000);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("Incorrect port 70000 given"), 5000);
    QVERIFY(log.contains("Incorrect port -1 given"));
    QCOMPARE(m_fix.rig->on([&] { return engine->listenPort(); }), before);

    int freePort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    engine->setPort(freePort);
    QVERIFY(TestWait::waitUntil(
        [&] { return m_fix.rig->on([&] { return engine->listenPort(); }) == freePort; }, 10000));
}

void TestLibTorrentApi::removalDuringACheck()
{
    const Published mod = publish("@checkremoved", 20);
    QVERIFY(addAndWaitReady(mod));
    LibTorrentApi *engine = m_fix.rig->engine();
    LogCapture log;
    // The removal is posted behind the check; the check's completion then finds no torrent.
    QVERIFY(m_fix.rig->on([&] {
        const bool started = engine->checkFolder(mod.key);
        engine->removeFolder(mod.key);
        return started;
    }));
    QVERIFY(TestWait::waitUntil([&] {
        return m_fix.rig->on([&] { return !engine->folderExists(mod.key) && !engine->folderChecking(mod.key); });
    }, 15000));
    QVERIFY(log.contains("Removed alert received. Returning..."));
    QCOMPARE(RigFiles::treeDifference(mod.seedFolder, modPath(mod.name)), QString());
}

void TestLibTorrentApi::removalWhileTheTorrentFileIsFetched()
{
    const Published mod = publish("@leaving", 21, 64 * 1024, false);
    m_fix.http.setBehaviour(mod.route, TestHttpServer::Behaviour::Stall);
    LibTorrentApi *engine = m_fix.rig->engine();
    LogCapture log;
    m_fix.rig->on([&] { engine->addFolder(mod.key, mod.name); });
    QVERIFY(TestWait::waitUntil([&] { return m_fix.http.requestCount(mod.route) == 1; }, 5000));
    m_fix.rig->on([&] { engine->removeFolder(mod.key); });
    QVERIFY(TestWait::waitUntil([&] { return !m_fix.rig->on([&] { return engine->folderExists(mod.key); }); }, 5000));
    QVERIFY(log.contains("Download of the torrent file of " + mod.key + " cancelled"));
    // Gone for good: nothing is added when the fetch would have ended.
    QTest::qWait(3500);
    QCOMPARE(m_fix.rig->addedCount(mod.key), 0);
    m_fix.http.setBehaviour(mod.route, TestHttpServer::Behaviour::Normal);
}

void TestLibTorrentApi::queuedAndForcedTorrents()
{
    // Five torrents without peers: libtorrent runs three downloads at a time and queues the rest.
    QList<Published> mods;
    LibTorrentApi *engine = m_fix.rig->engine();
    for (int i = 0; i < 5; ++i) {
        mods << publish(QStringLiteral("@queued%1").arg(i), 30 + i, 64 * 1024, false);
        m_fix.rig->on([&] { engine->addFolder(mods.last().key, mods.last().name); });
        QVERIFY(TestWait::waitUntil([&] { return m_fix.rig->addedCount(mods.last().key) == 1; }, 10000));
    }
    const auto queued = [&] {
        QList<bool> flags;
        for (const Published &mod : std::as_const(mods))
            flags << m_fix.rig->on([&] { return engine->folderQueued(mod.key); });
        return flags;
    };
    QVERIFY(TestWait::waitUntil([&] { return queued() == QList<bool>{false, false, false, true, true}; }, 10000));

    // Forced, the last one leaves the queue.
    m_fix.rig->on([&] { engine->forceStartFolder(mods.last().key); });
    QVERIFY(TestWait::waitUntil(
        [&] { return !m_fix.rig->on([&] { return engine->folderQueued(mods.last().key); }); }, 10000));
    const std::optional<lt::torrent_status> forced =
        m_fix.rig->on([&] { return engine->folderStatus(mods.last().key); });
    QVERIFY(forced && !(forced->flags & lt::torrent_flags::auto_managed) && !(forced->flags & lt::torrent_flags::paused));
}

void TestLibTorrentApi::mirrorModeKeepsTorrentsOutOfTheQueue()
{
    const Published mod = publish("@mirrored", 40, 64 * 1024, false);
    LibTorrentApi *engine = m_fix.rig->engine();
    m_fix.rig->on([&] { engine->addFolder(mod.key, mod.name); });
    QVERIFY(TestWait::waitUntil([&] { return m_fix.rig->addedCount(mod.key) == 1; }, 10000));
    const auto autoManaged = [&] {
        const std::optional<lt::torrent_status> status = m_fix.rig->on([&] { return engine->folderStatus(mod.key); });
        return status && (status->flags & lt::torrent_flags::auto_managed);
    };
    m_fix.rig->on([&] { engine->setFolderPaused(mod.key, false); });
    QVERIFY(autoManaged());
    mirrorMode.store(true);
    m_fix.rig->on([&] { engine->setFolderPaused(mod.key, false); });
    mirrorMode.store(false);
    QVERIFY(!autoManaged());
}

// The class carries Q_OBJECT inside a .cpp file, so the moc output has to be included after it.
QTEST_MAIN(TestLibTorrentApi)
#include "tst_libtorrentapi.moc"
