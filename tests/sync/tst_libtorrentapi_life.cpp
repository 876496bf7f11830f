// What a torrent's files go through around the engine's life: a folder removed while the engine
// seeds it, and a recheck that the end of the engine cuts short. Against a real libtorrent
// seeder and tracker on loopback, real restarts of the engine, and real mods for the status.

#include <memory>

#include <libtorrent/torrent_handle.hpp>

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

#include "../model/ModelWorld.h"
#include "LogCapture.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "model/SyncStatus.h"
#include "tst_libtorrentapi_rig.h"

namespace {

struct Published
{
    QString name;
    QString key;
    QString seedFolder;
    QByteArray torrent;
};

} // namespace

class TestLibTorrentApiLife : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void vanishedFolderIsDownloadedAgain_data();
    void vanishedFolderIsDownloadedAgain();
    void recheckCutShortRunsAtTheNextStart_data();
    void recheckCutShortRunsAtTheNextStart();

private:
    Published publish(const QString &name, quint32 seed);
    QString downloads() const { return m_fix.downloads->path(); }

    EngineFixture m_fix;
};

void TestLibTorrentApiLife::initTestCase()
{
    if (m_fix.start())
        m_fix.makeGameFolders();
}

void TestLibTorrentApiLife::init()
{
    m_fix.restart(20000);
}

void TestLibTorrentApiLife::cleanup()
{
    m_fix.rig->stop();
}

Published TestLibTorrentApiLife::publish(const QString &name, quint32 seed)
{
    Published mod;
    mod.name = name;
    ModFolderLayout layout;
    layout.seed = seed;
    layout.dataBytes = 2 * 1024 * 1024;
    layout.trackerUrl = m_fix.tracker->announceUrl();
    mod.torrent = TestSeeder::makeModFolder(m_fix.seedRoot.path(), name, layout);
    mod.seedFolder = m_fix.seedRoot.path() + '/' + name;
    if (m_fix.seeder->seed(mod.torrent, m_fix.seedRoot.path()).is_all_zeros())
        qWarning("seeding %s failed", qPrintable(name));
    const QString route = "/mods/" + name + ".torrent";
    m_fix.http.setRoute(route, mod.torrent);
    mod.key = m_fix.http.url(route);
    return mod;
}

void TestLibTorrentApiLife::vanishedFolderIsDownloadedAgain_data()
{
    QTest::addColumn<bool>("wholeDownloadFolder");
    QTest::newRow("the mod's folder") << false;
    QTest::newRow("the whole download folder") << true;
}

// libtorrent learns of files gone from a finished torrent only when a peer asks it for a piece,
// and the only peer here is a seed: without a look at the disk the mod would stay "Ready" with
// nothing there. It must be checked again, download everything and be "Ready" once more.
void TestLibTorrentApiLife::vanishedFolderIsDownloadedAgain()
{
    QFETCH(bool, wholeDownloadFolder);
    const Published published = publish(wholeDownloadFolder ? "@everything" : "@vanished", wholeDownloadFolder ? 52 : 51);
    const QString folder = downloads() + '/' + published.name;
    LogCapture log;

    ModelWorld world(*m_fix.rig);
    auto repository = world.repository("Main", true);
    QSharedPointer<Mod> mod = world.mod(published.name, published.key);
    world.list(mod, repository, false);
    repository->startUpdates();
    QVERIFY2(TestWait::waitUntil([&] { return mod->status() == SyncStatus::READY; }, 60000),
             qPrintable(mod->status() + '\n' + logProblems(log)));
    QCOMPARE(RigFiles::treeDifference(published.seedFolder, folder), QString());

    QVERIFY(QDir(wholeDownloadFolder ? downloads() : folder).removeRecursively());
    QVERIFY2(TestWait::waitUntil([&] { return mod->status() != SyncStatus::READY; }, 20000),
             qPrintable(mod->status() + '\n' + logProblems(log)));
    QVERIFY(log.contains("The folder " + folder + " of " + published.key.toLower() + " has vanished"));
    QVERIFY2(TestWait::waitUntil([&] {
        return mod->status() == SyncStatus::READY && RigFiles::treeDifference(published.seedFolder, folder).isEmpty();
    }, 60000),
        qPrintable(mod->status() + '\n' + RigFiles::treeDifference(published.seedFolder, folder) + '\n' + logProblems(log)));
    // Downloaded anew, the completion work ran once more.
    QCOMPARE(log.matching(published.name + " synced").size(), 2);
}

void TestLibTorrentApiLife::recheckCutShortRunsAtTheNextStart_data()
{
    QTest::addColumn<bool>("queuedInLibtorrent");
    // The PBO check comes first and has the torrent paused; libtorrent's recheck follows it.
    QTest::newRow("PBO check still running") << false;
    // As after a move of a paused torrent onto files that were there: hashed once it runs.
    QTest::newRow("recheck queued in libtorrent") << true;
}

// A recheck asked for and not done when the engine ends must not leave resume data that vouches
// for the damaged files: at the next start the torrent is hashed, and it repairs the damage
// instead of being "Ready" at once.
void TestLibTorrentApiLife::recheckCutShortRunsAtTheNextStart()
{
    QFETCH(bool, queuedInLibtorrent);
    const Published mod = publish(queuedInLibtorrent ? "@queued" : "@pbochecked", queuedInLibtorrent ? 62 : 61);
    const QString folder = downloads() + '/' + mod.name;
    m_fix.rig->on([&] { return m_fix.rig->engine()->addFolder(mod.key, mod.name); });
    QVERIFY(m_fix.rig->waitReady(mod.key));
    m_fix.rig->stop();

    // Started again from the saved state, which claims every piece: "Ready" without hashing.
    QVERIFY(m_fix.rig->start());
    QVERIFY(m_fix.rig->on([&] { return m_fix.rig->engine()->addFolder(mod.key, mod.name); }));
    QVERIFY(m_fix.rig->waitReady(mod.key, 15000));

    // A byte changed behind the engine's back, size and time kept: only hashing finds it.
    const QString corrupted = RigFiles::largestFile(folder);
    QVERIFY(RigFiles::corruptKeepingTime(corrupted));

    LogCapture log;
    bool asked = false;
    m_fix.rig->stopRightAfter([&](LibTorrentApi *engine) {
        if (queuedInLibtorrent) {
            const std::optional<lt::torrent_status> status = engine->folderStatus(mod.key);
            if (!status)
                return;
            status->handle.unset_flags(lt::torrent_flags::auto_managed);
            status->handle.pause();
            status->handle.force_recheck();
            asked = true;
        } else {
            asked = engine->checkFolder(mod.key);
        }
    });
    QVERIFY(asked);

    QVERIFY(m_fix.rig->start());
    LibTorrentApi *engine = m_fix.rig->engine();
    QVERIFY(m_fix.rig->on([&] { return engine->addFolder(mod.key, mod.name); }));
    QVERIFY2(m_fix.rig->waitRepaired(mod.key, 60000), qPrintable(logProblems(log)));
    QCOMPARE(RigFiles::treeDifference(mod.seedFolder, folder), QString());
}

QTEST_GUILESS_MAIN(TestLibTorrentApiLife)

#include "tst_libtorrentapi_life.moc"
