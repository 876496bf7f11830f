// Delta patching inside the engine: mods handed to the delta manager by addFolder, patched one
// after the other, then added with their own torrents; a mod whose patch cannot be fetched is
// handed back and downloaded by its torrent alone.
#include <csignal>
#include <cstdio>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

#include <libtorrent/create_torrent.hpp>

#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "foundation/SettingsModel.h"
#include "sync/DeltaHash.h"
#include "sync/DeltaPatcher.h"
#include "sync/DeltaStaging.h"
#include "tst_deltafixtures.h"
#include "tst_libtorrentapi_rig.h"

using namespace DeltaFixtures;

class TestDeltaEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void patchedThenTorrentAdded();
    void patchWaitsUntilItsArchiveIsOnDisk();
    void removedWhilePatching();
    void moveWhilePatchingWaitsForTheTorrent();
    void disablingRemovesThePatchTorrents();
    void killedPatchRunIsClearedWhenItsModIsAdded();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_mods;
    QTemporaryDir m_work;
    TestHttpServer m_http;
    std::unique_ptr<TestTracker> m_tracker;
    std::unique_ptr<TestSeeder> m_seeder;
    const QStringList m_names{QStringLiteral("@a"), QStringLiteral("@b two"), QStringLiteral("@c")};
    QList<QString> m_deltaUrls;
    QHash<QString, QByteArray> m_modTorrents;
    QHash<QString, QByteArray> m_patchTorrents;
};

void TestDeltaEngine::initTestCase()
{
    QVERIFY(m_home.isValid() && m_mods.isValid() && m_work.isValid());
    qputenv("MORVANE_HOME", m_home.path().toUtf8());
    SettingsModel::instance()->setModDownloadPath(m_mods.path(), false);
    SettingsModel::instance()->setDeltaPatchingEnabled(true);
    QVERIFY(m_http.listen());
    m_tracker = std::make_unique<TestTracker>(m_http, 1);
    m_seeder = std::make_unique<TestSeeder>();
    m_tracker->addFixedPeer(m_seeder->port());

    // For each mod an old version (in the download folder) and a new one (seeded), and the patch
    // between them; the patch of @c is listed but cannot be fetched.
    const QString publish = m_work.filePath("publish");
    QVERIFY(QDir().mkpath(publish));
    DeltaPatcher generator(publish);
    for (const QString &mod : m_names) {
        QVERIFY(writeModVersions(m_work.path(), mod, 400000, 50000, 20000, 9));
        QVERIFY(writeFile(m_work.filePath("new/" + mod + "/addons/added.txt"), "added by the patch"));

        const QByteArray modTorrent = TestSeeder::makeTorrent(m_work.filePath("new/" + mod), m_tracker->announceUrl());
        QVERIFY(!m_seeder->seed(modTorrent, m_work.filePath("new")).is_all_zeros());
        m_http.setRoute("/mods/" + mod + ".torrent", modTorrent);
        m_modTorrents.insert(mod, modTorrent);

        QVERIFY(generator.delta(m_work.filePath("old/" + mod), m_work.filePath("new/" + mod)));
        const QString archive = mod + ".0." + computeDeltaHash(m_work.filePath("old/" + mod)) + ".7z";
        const QString route = "/patches/" + archive + ".torrent";
        if (mod == "@c") {
            m_http.setBehaviour(route, TestHttpServer::Behaviour::NotFound);
        } else {
            const QByteArray patchTorrent = TestSeeder::makeFileTorrent(publish + "/" + archive, m_tracker->announceUrl());
            QVERIFY(!m_seeder->seed(patchTorrent, publish).is_all_zeros());
            m_http.setRoute(route, patchTorrent);
            m_patchTorrents.insert(mod, patchTorrent);
        }
        m_deltaUrls << m_http.url("/patches/" + QString::fromLatin1(QUrl::toPercentEncoding(archive)) + ".torrent");
    }
}

void TestDeltaEngine::init()
{
    for (const QString &mod : m_names) {
        QDir(m_mods.filePath(mod)).removeRecursively();
        QVERIFY(copyTree(m_work.filePath("old/" + mod), m_mods.filePath(mod)));
    }
}

void TestDeltaEngine::cleanupTestCase()
{
    SettingsModel::instance()->setDeltaPatchingEnabled(false);
}

void TestDeltaEngine::patchedThenTorrentAdded()
{
    EngineRig rig;
    QVERIFY(rig.start(&m_deltaUrls));
    LogCapture log;
    QStringList keys;
    for (const QString &mod : m_names) {
        const QString key = m_http.url("/mods/" + QString::fromLatin1(QUrl::toPercentEncoding(mod)) + ".torrent");
        keys << key;
        LibTorrentApi *engine = rig.engine();
        // Handed to delta patching: the torrent is not added now.
        QCOMPARE(rig.on([&] { return engine->addFolder(key, mod); }), false);
        QVERIFY(rig.on([&] { return engine->folderExists(key); }));
    }
    QVERIFY(rig.on([&] { return rig.engine()->folderDownloadingPatches(keys.at(0)); }));

    // Pausing a mod while it is patched must not pause the patch torrent it waits for.
    LibTorrentApi *engine = rig.engine();
    const QString pausedKey = keys.at(0);
    QTimer *pauser = rig.on([&] {
        auto *timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, engine, [&rig, engine, pausedKey] {
            if (rig.addedCount(pausedKey) == 0)
                engine->setFolderPaused(pausedKey, true);
        });
        timer->start(20);
        return timer;
    });
    const auto stopPauser = qScopeGuard([&] { rig.on([pauser] { delete pauser; }); });

    for (int i = 0; i < keys.size(); ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.addedCount(keys.at(i)), 1, 60000);
        QVERIFY2(rig.waitReady(keys.at(i)), qPrintable(m_names.at(i)));
        QCOMPARE(RigFiles::treeDifference(m_work.filePath("new/" + m_names.at(i)), m_mods.filePath(m_names.at(i))),
                 QString());
    }

    // @a and @b came through their patches, one after the other; @c was handed back.
    const QStringList done = log.matching("Patching done. Staring the mod torrent ... ");
    QCOMPARE(done.size(), 3);
    QStringList order;
    for (const QString &line : done) {
        for (int i = 0; i < keys.size(); ++i) {
            if (line.contains(keys.at(i) + " " + m_names.at(i) + " "))
                order << m_names.at(i) + (line.contains(m_names.at(i) + " 1") ? " 1" : " 0");
        }
    }
    QCOMPARE(order.size(), 3);
    QVERIFY2(order.indexOf("@a 1") >= 0 && order.indexOf("@b two 1") > order.indexOf("@a 1"),
             qPrintable(order.join(", ")));
    QVERIFY(order.contains("@c 0"));
    QVERIFY(log.contains("Delta patching successful! targetPath = " + m_mods.filePath("@b two")));
    QVERIFY(!log.contains("Delta patching successful! targetPath = " + m_mods.filePath("@c")));
}

// libtorrent calls a patch torrent finished once its pieces pass their hashes, which may be before
// their last blocks are in the archive, and the patcher reads the archive from the disk. The mod
// goes to the patcher only once libtorrent confirms a flush of the patch torrent; here the
// confirmations are held back, as a slow disk would delay them.
void TestDeltaEngine::patchWaitsUntilItsArchiveIsOnDisk()
{
    // Fetched in this run, so that it has writes to wait for: an archive found whole on the disk
    // (an earlier test's) has none.
    QDir(SettingsModel::instance()->patchesPath()).removeRecursively();
    EngineRig rig;
    QVERIFY(rig.start(&m_deltaUrls));
    LibTorrentApi *engine = rig.engine();
    const QString key = m_http.url("/mods/%40a.torrent");
    LogCapture log;
    QVERIFY(rig.on([&] {
        engine->holdFlushConfirmations(true);
        return !engine->addFolder(key, "@a");
    }));
    // The patch torrent is finished and libtorrent has answered a flush of it.
    QVERIFY2(TestWait::waitUntil([&] {
        return rig.on([&] {
            const std::optional<lt::torrent_status> patch = engine->folderStatus(key);
            return patch && patch->is_finished && engine->heldFlushConfirmations() > 0;
        });
    }, 30000), qPrintable(logProblems(log)));

    // The delta manager looks for finished mods every second: for three of its looks the mod
    // stays with the downloader, and the patcher does not touch the archive.
    const auto withTheDownloader = [&] {
        return engine->folderDownloadingPatches(key) && !engine->folderQueued(key) && !engine->folderPatching(key);
    };
    for (QDeadlineTimer window(3000); !window.hasExpired(); QTest::qWait(20)) {
        QVERIFY(rig.on(withTheDownloader));
        QVERIFY(!log.contains("Patching @a with") && !log.contains("No patches found for @a"));
    }
    QCOMPARE(QFileInfo(m_mods.filePath("@a/addons/added.txt")).exists(), false);

    // Confirmed, the archive is patched in and the mod's own torrent added.
    rig.on([&] { engine->holdFlushConfirmations(false); });
    QTRY_COMPARE_WITH_TIMEOUT(rig.addedCount(key), 1, 60000);
    QVERIFY(log.contains("Delta patching successful! targetPath = " + m_mods.filePath("@a")));
    QVERIFY(rig.waitReady(key));
    QCOMPARE(RigFiles::treeDifference(m_work.filePath("new/@a"), m_mods.filePath("@a")), QString());
}

// A mod that leaves the repositories while it waits for its patches is not added afterwards.
void TestDeltaEngine::removedWhilePatching()
{
    EngineRig rig;
    QVERIFY(rig.start(&m_deltaUrls));
    LibTorrentApi *engine = rig.engine();
    const QString removed = m_http.url("/mods/%40a.torrent");
    const QString kept = m_http.url("/mods/%40b%20two.torrent");
    LogCapture log;
    QCOMPARE(rig.on([&] { return engine->addFolder(removed, "@a"); }), false);
    QCOMPARE(rig.on([&] { return engine->addFolder(kept, "@b two"); }), false);
    rig.on([&] { engine->removeFolder(removed); });
    QTRY_VERIFY_WITH_TIMEOUT(rig.on([&] { return !engine->folderExists(removed); }), 10000);

    // Queued first, its result would have come first.
    QTRY_COMPARE_WITH_TIMEOUT(rig.addedCount(kept), 1, 60000);
    QCOMPARE(rig.addedCount(removed), 0);
    QVERIFY(log.contains("Delta patching of " + removed + " cancelled"));
    QVERIFY(!log.contains("Patching done. Staring the mod torrent ... " + removed));
}

// A move asked for while the mod is patched would otherwise act on the patch torrent or be lost:
// it waits until the mod's own torrent is in the session, then moves the patched files.
void TestDeltaEngine::moveWhilePatchingWaitsForTheTorrent()
{
    EngineRig rig;
    QVERIFY(rig.start(&m_deltaUrls));
    LibTorrentApi *engine = rig.engine();
    const QString key = m_http.url("/mods/%40a.torrent");
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    LogCapture log;
    QCOMPARE(rig.on([&] { return engine->addFolder(key, "@a"); }), false);
    rig.on([&] { engine->moveFolder(key, elsewhere.path(), true); });
    QVERIFY(log.contains("Waiting for mod patching to finish before moving files ... " + key));

    QTRY_COMPARE_WITH_TIMEOUT(rig.addedCount(key), 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(rig.on([&] {
        return engine->folderPath(key) == elsewhere.filePath("@a") && !engine->folderMovingFiles(key)
            && engine->folderReady(key);
    }), 60000);
    QCOMPARE(RigFiles::treeDifference(m_work.filePath("new/@a"), elsewhere.filePath("@a")), QString());
    QVERIFY(log.contains("Delta patching successful! targetPath = " + m_mods.filePath("@a")));
    // The patch torrent stayed where it belongs.
    QVERIFY(QDir(SettingsModel::instance()->patchesPath()).entryList({"@a.0.*"}, QDir::Files).size() == 1);
}

// Switched off, delta patching takes its patch torrents out of the session: nothing owns them
// any more, and the shutdown must not save state for them.
void TestDeltaEngine::disablingRemovesThePatchTorrents()
{
    QDir(SettingsModel::syncDataPath()).removeRecursively();
    EngineRig rig;
    QVERIFY(rig.start(&m_deltaUrls));
    LibTorrentApi *engine = rig.engine();
    const QString key = m_http.url("/mods/%40a.torrent");
    QCOMPARE(rig.on([&] { return engine->addFolder(key, "@a"); }), false);
    // Patched and added: the patch torrent seeds on in the session.
    QTRY_COMPARE_WITH_TIMEOUT(rig.addedCount(key), 1, 60000);
    QVERIFY(rig.waitReady(key));

    SettingsModel::instance()->setDeltaPatchingEnabled(false);
    engine->disableDeltaUpdates();
    const auto restore = qScopeGuard([] { SettingsModel::instance()->setDeltaPatchingEnabled(true); });
    QVERIFY(rig.on([&] { return engine->folderReady(key); }));
    rig.stop();

    const QString sync = SettingsModel::syncDataPath();
    const QString modStem = TestSeeder::infoHashHex(m_modTorrents.value("@a"));
    QVERIFY2(QFile::exists(sync + '/' + modStem + ".fastresume"), "the mod's own torrent keeps its state");
    const QString patchStem = TestSeeder::infoHashHex(m_patchTorrents.value("@a"));
    for (const char *suffix : {".fastresume", ".torrent", ".link"})
        QVERIFY2(!QFile::exists(sync + '/' + patchStem + suffix), suffix);
}

// A program killed while a patch moved files into place leaves its working folder with an original
// that is missing from the mod. The next start keeps it until the mod goes to the engine, whose
// check downloads what is missing; then it is removed.
void TestDeltaEngine::killedPatchRunIsClearedWhenItsModIsAdded()
{
    const QString mod = m_mods.filePath("@a");
    const pid_t child = ::fork();
    if (child == 0) {
        // The patch run, killed between moving the original aside and the new version in.
        DeltaStaging staging(mod);
        QString error;
        if (!staging.create(&error))
            ::_exit(1);
        const QByteArray from = QFile::encodeName(mod + "/addons/x.pbo");
        const QByteArray to = QFile::encodeName(staging.workFolder() + "/backup-1");
        if (std::rename(from.constData(), to.constData()) != 0)
            ::_exit(2);
        ::kill(::getpid(), SIGKILL);
        ::_exit(3);
    }
    QVERIFY(child > 0);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const auto workFolders = [&] {
        return QDir(m_mods.path()).entryList({".delta_work-*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    QCOMPARE(workFolders().size(), 1);
    QVERIFY(!QFileInfo::exists(mod + "/addons/x.pbo"));

    LogCapture log;
    EngineRig rig;
    QVERIFY(rig.start(&m_deltaUrls));
    LibTorrentApi *engine = rig.engine();
    const QString key = m_http.url("/mods/%40a.torrent");
    // Started: the folder waits for its mod.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("of an interrupted delta patch run until @a is checked"), 20000);
    QCOMPARE(workFolders().size(), 1);

    // With a file missing, no patch fits the folder: the engine takes it, and the folder goes.
    QVERIFY(rig.on([&] { engine->addFolder(key, "@a"); return true; }));
    QCOMPARE(workFolders(), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(rig.addedCount(key), 1, 60000);
    QVERIFY(rig.waitReady(key));
    QCOMPARE(RigFiles::treeDifference(m_work.filePath("new/@a"), mod), QString());
}

QTEST_GUILESS_MAIN(TestDeltaEngine)
#include "tst_deltaengine.moc"
