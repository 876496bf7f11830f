// Mods, their adapters and repositories against the real engine on its worker thread, a loopback
// seeder, tracker and torrent-file server.

#include <memory>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "ModelWorld.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "foundation/FileUtils.h"
#include "model/SyncStatus.h"
#include "platform/ProgramFolder.h"

namespace {

// One mod offered to the engine: the torrent file is served at route, key is the full address of
// that route and at the same time the key under which engine and model know the mod, and
// seedFolder holds the original files for comparison.
struct Published
{
    QString name;
    QString key;
    QString route;
    QString seedFolder;
    QByteArray torrent;
};

// Serves one torrent file, but only when told: the engine's fetch stays open until then.
class HeldTorrentServer final
{
public:
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/held.torrent").arg(m_server.serverPort()); }
    bool waitForRequest(int timeoutMs)
    {
        // Accepts connections inside the polled condition, so no signal handler is needed. The
        // request is left unread and unanswered, which keeps the engine's download open until
        // release().
        return TestWait::waitUntil([this] {
            while (m_server.hasPendingConnections())
                m_held.append(m_server.nextPendingConnection());
            return !m_held.isEmpty();
        }, timeoutMs);
    }
    // Answers the held connections with a complete HTTP response. disconnectFromHost() closes a
    // socket only after its buffered bytes are written, so the body is not cut, and Content-Length
    // lets the client notice if it were.
    void release(const QByteArray &body)
    {
        for (QTcpSocket *socket : std::as_const(m_held)) {
            socket->readAll();
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/x-bittorrent\r\nConnection: close\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->flush();
            socket->disconnectFromHost();
        }
    }

private:
    QTcpServer m_server;
    // The sockets are children of m_server, as QTcpServer hands them out, and are deleted with it.
    QList<QTcpSocket *> m_held;
};

} // namespace

class TestMod : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void downloadsToReadyOnceAndDeletesOnlyItsOwnExtraFiles();
    void untickedModStaysPausedWhenItsTorrentArrives();
    void recheckRepairsDamageOfActiveModsOnly();
    void twoRepositoriesShareOneMod();
    void sizeLearntAfterAnAdapterWentReachesTheOthers();
    void moveCleansTheOldFolderAndKeepsTheDestination();
    void conflictingTorrentGoesBeforeTheAdd();
    void refusedTorrentShowsTheEngineReason();
    void modWithoutItsTorrentSaysWhy();
    void folderOfTheProgramsOwnIsRefused_data();
    void folderOfTheProgramsOwnIsRefused();
    void torrentErrorWinsOverTheTorrentsState();
    void finishedModWaitsForItsWritesOnDisk();

private:
    Published publish(const QString &name, const QHash<QString, QByteArray> &files);
    Published publishGenerated(const QString &name, quint32 seed, qint64 bytes = 512 * 1024);
    QString downloads() const { return m_fix.downloads->path(); }
    // Compares the whole status text; for an error the expected text must include the reason. The
    // 60 s default covers a real download by the engine.
    bool waitStatus(const QSharedPointer<Mod> &mod, const QString &status, int timeoutMs = 60000)
    {
        return TestWait::waitUntil([&] { return mod->status() == status; }, timeoutMs);
    }

    // Shared by the tests: seeder, tracker and HTTP server with its routes, plus the engine rig,
    // which cleanup() stops after each test.
    EngineFixture m_fix;
};

void TestMod::initTestCase()
{
    if (m_fix.start())
        m_fix.makeGameFolders();
}

void TestMod::init()
{
    m_fix.restart(20000);
}

// Called after a failed test too, since a failing QVERIFY merely leaves the test function; the
// engine therefore does not run on into the next one.
void TestMod::cleanup()
{
    m_fix.rig->stop();
}

// The steps build on each other: the torrent is made from the files on disk, it must be seeded
// before a mod can download it, and the route has to exist before the key is handed out.
Published TestMod::publish(const QString &name, const QHash<QString, QByteArray> &files)
{
    Published mod;
    mod.name = name;
    mod.seedFolder = m_fix.seedRoot.path() + '/' + name;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        writeTestFile(mod.seedFolder + '/' + it.key(), it.value());
    mod.torrent = TestSeeder::makeTorrent(mod.seedFolder, m_fix.tracker->announceUrl());
    // An all-zero hash means that seeding failed. QVERIFY cannot be used here because it returns
    // without a value, so the failure is only logged and the test then fails by waiting in vain.
    if (m_fix.seeder->seed(mod.torrent, m_fix.seedRoot.path()).is_all_zeros())
        qWarning("seeding %s failed", qPrintable(name));
    mod.route = "/mods/" + name + ".torrent";
    m_fix.http.setRoute(mod.route, mod.torrent);
    mod.key = m_fix.http.url(mod.route);
    return mod;
}

// Same steps as publish(), but with contents that makeModFolder() generates from seed and size, so
// a test needs no file list of its own. The default is 512 KiB of data.
Published TestMod::publishGenerated(const QString &name, quint32 seed, qint64 bytes)
{
    Published mod;
    mod.name = name;
    ModFolderLayout layout;
    layout.seed = seed;
    layout.dataBytes = bytes;
    layout.trackerUrl = m_fix.tracker->announceUrl();
    mod.torrent = TestSeeder::makeModFolder(m_fix.seedRoot.path(), name, layout);
    mod.seedFolder = m_fix.seedRoot.path() + '/' + name;
    if (m_fix.seeder->seed(mod.torrent, m_fix.seedRoot.path()).is_all_zeros())
        qWarning("seeding %s failed", qPrintable(name));
    mod.route = "/mods/" + name + ".torrent";
    m_fix.http.setRoute(mod.route, mod.torrent);
    mod.key = m_fix.http.url(mod.route);
    return mod;
}

void TestMod::downloadsToReadyOnceAndDeletesOnlyItsOwnExtraFiles()
{
    QByteArray data(300 * 1024, Qt::Uninitialized);
    // The index is widened to 64 bits first: the last one, 307199, times 7919 is 2432708881, which
    // does not fit into a signed 32-bit int.
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((qint64(i) * 7919) >> 3);
    const Published ace = publish("@ace", {{"addons/ace_main.pbo", data}, {"Keys/ace.bikey", "key"}, {"mod.cpp", "name=ace"}});

    // Around the mod's folder: a sibling whose name differs only in case, one that shares the
    // prefix, a loose file and a folder outside, reached through links from inside the mod.
    const QString mod = downloads() + "/@ace";
    QTemporaryDir outside;
    QVERIFY(writeTestFile(mod + "/extra.txt", "extra"));
    QVERIFY(writeTestFile(mod + "/addons/ACE_MAIN.pbo", "differs from a listed file only in case"));
    QVERIFY(writeTestFile(mod + "/addons/old/stale.pbo", "stale"));
    QVERIFY(writeTestFile(mod + "/.hidden", "hidden files stay"));
    QVERIFY(writeTestFile(downloads() + "/@ACE/extra.txt", "another mod's file"));
    QVERIFY(writeTestFile(downloads() + "/@ACE/addons/ace_main.pbo", "another mod's file"));
    QVERIFY(writeTestFile(downloads() + "/@ace_other/extra.txt", "another mod's file"));
    QVERIFY(writeTestFile(downloads() + "/loose.txt", "the user's file"));
    QVERIFY(writeTestFile(outside.path() + "/outside.txt", "outside"));
    QVERIFY(writeTestFile(outside.path() + "/folder/inside.txt", "outside"));
    // A cleanup that followed these links would reach files outside the download folder. The
    // outside folder is part of both snapshots, so a deletion there would be noticed.
    QVERIFY(QFile::link(outside.path() + "/outside.txt", mod + "/linked.txt"));
    QVERIFY(QFile::link(outside.path() + "/folder", mod + "/addons/linked_folder"));
    const QMap<QString, QByteArray> before = ModelFiles::treeHashes({downloads(), outside.path()});
    // These three must go: a file the torrent does not list, one that differs from a listed file
    // only in case, and one in an unlisted subfolder. Whatever else is in the first snapshot has
    // to stay with the same content.
    const QSet<QString> extra{mod + "/extra.txt", mod + "/addons/ACE_MAIN.pbo", mod + "/addons/old/stale.pbo"};

    LogCapture log;
    ModelWorld world(*m_fix.rig);
    auto repository = world.repository("Main", true);
    QSharedPointer<Mod> aceMod = world.mod("@ace", ace.key);
    world.list(aceMod, repository, false);
    repository->startUpdates();

    // READY is accepted as well, because a small download can finish between two looks at the
    // status.
    QVERIFY2(TestWait::waitUntil([&] { return aceMod->status() == SyncStatus::DOWNLOADING || aceMod->status() == SyncStatus::READY; }, 30000),
             qPrintable(aceMod->status() + '\n' + logProblems(log)));
    QVERIFY2(waitStatus(aceMod, SyncStatus::READY), qPrintable(aceMod->status() + '\n' + logProblems(log)));
    // Completion work leaves the mod's key in the settings, which is how a later start can tell
    // that this torrent was processed already.
    QCOMPARE(SettingsModel::instance()->processed("@ace"), ace.key);
    QCOMPARE(aceMod->progressText(), QStringLiteral("1 / 1"));

    const QMap<QString, QByteArray> after = ModelFiles::treeHashes({downloads(), outside.path()});
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (extra.contains(it.key()))
            QVERIFY2(!after.contains(it.key()), qPrintable(it.key()));
        else
            QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
    }
    QVERIFY(!QFileInfo::exists(mod + "/addons/old"));
    // Paths in the torrent begin with the folder name: "@ace/mod.cpp" loses its first five
    // characters and becomes "mod.cpp", valid below both the mod and the seed folder.
    for (const QString &file : TestSeeder::torrentFiles(ace.torrent).keys()) {
        const QString relative = file.mid(QStringLiteral("@ace/").size());
        QCOMPARE(readTestFile(mod + '/' + relative), readTestFile(ace.seedFolder + '/' + relative));
    }
    // The count catches files that appeared without being expected: the old ones, less the three
    // deleted, plus those listed in the torrent.
    QCOMPARE(after.size(), before.size() - extra.size() + TestSeeder::torrentFiles(ace.torrent).size());

    // The completion work ran once; later ticks keep "Ready".
    QTest::qWait(2500);
    QCOMPARE(aceMod->status(), SyncStatus::READY);
    QCOMPARE(log.matching("@ace synced").size(), 1);
}

void TestMod::untickedModStaysPausedWhenItsTorrentArrives()
{
    const Published held = publishGenerated("@held", 21);
    HeldTorrentServer server;
    QVERIFY(server.listen());
    const QString key = server.url();
    LibTorrentApi *engine = m_fix.rig->engine();

    ModelWorld world(*m_fix.rig);
    auto repository = world.repository("Optional", true);
    QSharedPointer<Mod> mod = world.mod("@held", key);
    ModAdapter *adapter = world.list(mod, repository, true);
    adapter->setTicked(true);
    repository->startUpdates();
    // The engine has asked for the torrent file but has no answer yet, so the untick below falls
    // between the add and the arrival.
    QVERIFY(server.waitForRequest(20000));

    // Unticked while its torrent file is on its way: the torrent that arrives must not run.
    adapter->checkboxClicked();
    QVERIFY(!adapter->ticked());
    QVERIFY(waitStatus(mod, SyncStatus::INACTIVE, 10000));
    server.release(held.torrent);
    // The engine reports this path once the torrent has arrived and been added; before that,
    // looking at its paused state would prove nothing.
    QVERIFY(TestWait::waitUntil(
        [&] { return m_fix.rig->on([&] { return engine->folderPath(key).endsWith("/@held"); }); }, 20000));
    // Time for a torrent that wrongly runs to fetch data, which folderTotalWantedDone() would then
    // show.
    QTest::qWait(3000);
    QVERIFY(m_fix.rig->on([&] { return engine->folderPaused(key) && engine->folderTotalWantedDone(key) == 0; }));
    QCOMPARE(mod->status(), SyncStatus::INACTIVE);
    QCOMPARE(mod->progressText(), QStringLiteral("???"));

    // Ticked again, it downloads.
    adapter->checkboxClicked();
    QVERIFY(waitStatus(mod, SyncStatus::READY));
    QCOMPARE(RigFiles::treeDifference(held.seedFolder, downloads() + "/@held"), QString());
}

void TestMod::recheckRepairsDamageOfActiveModsOnly()
{
    const Published damaged = publishGenerated("@damaged", 31);
    const Published resting = publishGenerated("@resting", 32);
    LibTorrentApi *engine = m_fix.rig->engine();
    LogCapture log;

    ModelWorld world(*m_fix.rig);
    auto repository = world.repository("Checked", true);
    QSharedPointer<Mod> damagedMod = world.mod("@damaged", damaged.key);
    QSharedPointer<Mod> restingMod = world.mod("@resting", resting.key);
    world.list(damagedMod, repository, false);
    ModAdapter *restingAdapter = world.list(restingMod, repository, true);
    restingAdapter->setTicked(true);
    repository->startUpdates();
    QVERIFY2(waitStatus(damagedMod, SyncStatus::READY) && waitStatus(restingMod, SyncStatus::READY),
        qPrintable(logProblems(log)));

    restingAdapter->setTicked(false);
    QVERIFY(waitStatus(restingMod, SyncStatus::INACTIVE, 10000));
    QVERIFY(RigFiles::corrupt(RigFiles::largestFile(downloads() + "/@damaged")));
    QVERIFY(RigFiles::corrupt(RigFiles::largestFile(downloads() + "/@resting")));
    repository->updateStatus();
    // Drops the records of the first download, so the lines looked for below can only come from
    // what follows.
    log.clear();

    repository->check();
    // Both conditions are needed. The status can still be READY right after check() is called,
    // before the engine has begun, so the status alone could end the wait with the file still
    // damaged.
    QVERIFY2(TestWait::waitUntil([&] {
        return damagedMod->status() == SyncStatus::READY
            && RigFiles::treeDifference(damaged.seedFolder, downloads() + "/@damaged").isEmpty();
    }, 90000), qPrintable(damagedMod->status() + '\n' + logProblems(log)));
    QVERIFY(log.contains("Checking torrent with key " + damaged.key));
    // The unticked mod was neither checked nor resumed.
    QVERIFY(!log.contains("Checking torrent with key " + resting.key));
    QVERIFY(m_fix.rig->on([&] { return engine->folderPaused(resting.key); }));
    QCOMPARE(restingMod->status(), SyncStatus::INACTIVE);
}

void TestMod::twoRepositoriesShareOneMod()
{
    const Published shared = publishGenerated("@shared", 41);
    LibTorrentApi *engine = m_fix.rig->engine();
    LogCapture log;

    auto world = std::make_unique<ModelWorld>(*m_fix.rig);
    auto optionalRepo = world->repository("Optional there", true);
    auto requiredRepo = world->repository("Required here", true);
    QSharedPointer<Mod> mod = world->mod("@shared", shared.key);
    // Listed as optional and not ticked, so it alone would not run the mod; the required listing
    // in the other repository does.
    ModAdapter *optionalAdapter = world->list(mod, optionalRepo, true);
    world->list(mod, requiredRepo, false);
    optionalRepo->startUpdates();
    requiredRepo->startUpdates();
    QVERIFY(waitStatus(mod, SyncStatus::READY));
    QVERIFY(mod->optional());
    QCOMPARE(optionalRepo->fileSize(), requiredRepo->fileSize());
    QVERIFY(optionalRepo->fileSize() > 0);

    // Unticked in one repository, it still runs for the other, which requires it.
    QVERIFY(!optionalAdapter->ticked());
    QVERIFY(mod->ticked());
    optionalAdapter->checkboxClicked();
    QVERIFY(optionalAdapter->ticked());
    optionalAdapter->checkboxClicked();
    QVERIFY(!optionalAdapter->ticked());
    // A stop would come from the engine's thread with a delay, so the pause lets it show before
    // the status is checked again.
    QTest::qWait(1500);
    QVERIFY(mod->ticked());
    QCOMPARE(mod->status(), SyncStatus::READY);

    // The required listing goes: the unticked optional one alone stops the mod.
    requiredRepo->removeAdaptersWithKey(shared.key);
    QCOMPARE(requiredRepo->fileSize(), std::int64_t(0));
    QVERIFY(waitStatus(mod, SyncStatus::INACTIVE, 10000));
    QVERIFY(m_fix.rig->on([&] { return engine->folderPaused(shared.key); }));
    QVERIFY(log.contains("All repositories inactive or mod unchecked. Stopping @shared"));

    // Ticked again it resumes; the last adapter's departure deletes the mod on its thread.
    optionalAdapter->checkboxClicked();
    QVERIFY(waitStatus(mod, SyncStatus::READY, 30000));
    // The guarded pointer becomes null when the mod is destroyed. The test's own reference has to
    // go before the last adapter does, or it would keep the mod alive.
    QPointer<QObject> watch(mod.data());
    mod.reset();
    optionalRepo->removeAdaptersWithKey(shared.key);
    QVERIFY(TestWait::waitUntil([&] { return watch.isNull(); }, 10000));
    QVERIFY(log.contains("@shared destructed"));
}

// An adapter of a shared mod goes while the mod's torrent file is still on its way: the size the
// mod learns afterwards reaches the adapter that stayed and its repository, nothing else.
void TestMod::sizeLearntAfterAnAdapterWentReachesTheOthers()
{
    const Published sized = publishGenerated("@sized", 45);
    HeldTorrentServer server;
    QVERIFY(server.listen());
    ModelWorld world(*m_fix.rig);
    auto kept = world.repository("Kept", true);
    auto dropped = world.repository("Dropped", true);
    QSharedPointer<Mod> mod = world.mod("@sized", server.url());
    ModAdapter *keptAdapter = world.list(mod, kept, false);
    QPointer<ModAdapter> droppedAdapter = world.list(mod, dropped, false);
    QSignalSpy learnt(keptAdapter, &ModAdapter::fileSizeInitialized);
    kept->startUpdates();
    dropped->startUpdates();
    // Both repositories have started and the torrent file is still held, so no size is known when
    // the adapter is removed.
    QVERIFY(server.waitForRequest(20000));

    dropped->removeAdaptersWithKey(server.url());
    QVERIFY(!droppedAdapter);
    server.release(sized.torrent);
    QVERIFY(learnt.wait(30000));
    QVERIFY(keptAdapter->fileSize() > 0);
    QCOMPARE(kept->fileSize(), keptAdapter->fileSize());
    QCOMPARE(dropped->fileSize(), std::int64_t(0));
    QVERIFY(waitStatus(mod, SyncStatus::READY));
    QCOMPARE(learnt.count(), 1);
}

void TestMod::moveCleansTheOldFolderAndKeepsTheDestination()
{
    const Published moved = publishGenerated("@moved", 51);
    LogCapture log;
    ModelWorld world(*m_fix.rig);
    auto repository = world.repository("Moving", true);
    QSharedPointer<Mod> mod = world.mod("@moved", moved.key);
    world.list(mod, repository, false);
    repository->startUpdates();
    QVERIFY(waitStatus(mod, SyncStatus::READY));

    // The user keeps the copy already in the new folder ("Use Destination Files").
    const QString oldFolder = downloads() + "/@moved";
    QTemporaryDir destination;
    const QString newFolder = destination.path() + "/@moved";
    // The destination holds a full copy of the published files, so the move can finish by checking
    // them instead of downloading.
    QVERIFY(RigFiles::copyTree(moved.seedFolder, newFolder));
    QVERIFY(writeTestFile(newFolder + "/kept.txt", "the user's own file"));
    QVERIFY(writeTestFile(oldFolder + "/extra.txt", "extra in the torrent's folder"));
    // Files replaced by a new copy normally get another inode even when their bytes are equal; the
    // same numbers afterwards show that the files of the destination stayed in place.
    QMap<QString, ino_t> inodes;
    for (const QString &file : RigFiles::relativeFiles(newFolder))
        inodes.insert(file, ModelFiles::inode(newFolder + '/' + file));

    // The setting changes first; the mods move afterwards.
    SettingsModel::instance()->setModDownloadPath(destination.path(), false);
    mod->moveFiles(false);
    // The status may still be READY from the old folder, so the engine must also report the new
    // path before the result counts.
    QVERIFY2(TestWait::waitUntil([&] {
        return mod->status() == SyncStatus::READY
            && m_fix.rig->on([&] { return m_fix.rig->engine()->folderPath(moved.key) == newFolder; });
    }, 60000), qPrintable(mod->status() + '\n' + logProblems(log)));

    QVERIFY(!QFileInfo::exists(oldFolder + "/extra.txt"));
    QCOMPARE(readTestFile(newFolder + "/kept.txt"), QByteArray("the user's own file"));
    for (auto it = inodes.cbegin(); it != inodes.cend(); ++it)
        QVERIFY2(ModelFiles::inode(newFolder + '/' + it.key()) == it.value(), qPrintable(it.key()));
    // The user's file is not part of the torrent and would show as a difference in the comparison
    // that follows.
    QVERIFY(QFile::remove(newFolder + "/kept.txt"));
    QCOMPARE(RigFiles::treeDifference(moved.seedFolder, newFolder), QString());

    // The old folder admitted deletions only while the torrent's files lay there.
    const QString probe = oldFolder + "/probe.txt";
    // safeRemove() refuses paths outside the admitted folders. The condition writes the probe and
    // tries to delete it: while the old folder is still admitted the probe vanishes and is written
    // again on the next look, and once the admission is withdrawn it survives, which ends the
    // wait.
    QVERIFY2(TestWait::waitUntil([&] {
        if (!QFileInfo::exists(probe) && !writeTestFile(probe, "probe"))
            return false;
        FileUtils::safeRemove(probe);
        return QFileInfo::exists(probe);
    }, 10000), qPrintable(FileUtils::safeSubpaths().join(' ')));
    QVERIFY(!FileUtils::safeSubpaths().contains(FileUtils::comparablePath(oldFolder)));
    // The settings object outlives this test, while the destination folder is deleted at its end.
    SettingsModel::instance()->setModDownloadPath(downloads(), false);
}

void TestMod::conflictingTorrentGoesBeforeTheAdd()
{
    const Published dup = publishGenerated("@dup", 61);
    LibTorrentApi *engine = m_fix.rig->engine();
    {
        // A first run leaves the state of the mod's torrent behind.
        ModelWorld world(*m_fix.rig);
        auto repository = world.repository("Dup", true);
        QSharedPointer<Mod> mod = world.mod("@dup", dup.key);
        world.list(mod, repository, false);
        repository->startUpdates();
        QVERIFY(waitStatus(mod, SyncStatus::READY));
    }
    QVERIFY(m_fix.rig->start());
    // The engine is asked for again after the rig's new start, since the pointer from before may
    // no longer be valid.
    engine = m_fix.rig->engine();

    // The same torrent under another key occupies the folder.
    m_fix.http.setRoute("/mods/renamed.torrent", dup.torrent);
    const QString otherKey = m_fix.http.url("/mods/renamed.torrent");
    m_fix.rig->on([&] { engine->addFolder(otherKey, "@dup"); });
    // The engine reports its keys in lower case, so the address is lowered for the comparison;
    // waiting for exactly this list also shows that the key of the first run is not loaded.
    QVERIFY(TestWait::waitUntil(
        [&] { return m_fix.rig->on([&] { return engine->folderKeys() == QList<QString>{otherKey.toLower()}; }); }, 20000));
    const int fetches = m_fix.http.requestCount(dup.route);

    LogCapture log;
    ModelWorld world(*m_fix.rig);
    auto repository = world.repository("Dup", true);
    QSharedPointer<Mod> mod = world.mod("@dup", dup.key);
    world.list(mod, repository, false);
    repository->startUpdates();
    QVERIFY2(waitStatus(mod, SyncStatus::READY, 30000), qPrintable(mod->status() + '\n' + logProblems(log)));
    QVERIFY(log.contains("Removing conflicting (" + otherKey.toLower()));
    QCOMPARE(m_fix.rig->on([&] { return engine->folderKeys(); }), QList<QString>{dup.key.toLower()});
    // Added from its saved state once the removal was done: never refused, never fetched.
    QVERIFY(!log.contains("is in the session already"));
    QCOMPARE(m_fix.http.requestCount(dup.route), fetches);
}

void TestMod::refusedTorrentShowsTheEngineReason()
{
    const Published named = publishGenerated("@named", 71, 64 * 1024);
    LogCapture log;
    ModelWorld world(*m_fix.rig);
    auto repository = world.repository("Refused", true);
    // The torrent names its folder @named, so the mod, which expects @renamed, must be refused
    // with that difference as its reason.
    QSharedPointer<Mod> mod = world.mod("@renamed", named.key);
    ModAdapter *adapter = world.list(mod, repository, false);
    // Names that are no single folder never become a path, least of all the download folder.
    QSharedPointer<Mod> unusable = world.mod("..", m_fix.http.url("/mods/unusable.torrent"));
    QSharedPointer<Mod> empty = world.mod("", m_fix.http.url("/mods/empty.torrent"));
    world.list(unusable, repository, false);
    world.list(empty, repository, false);
    repository->startUpdates();

    QVERIFY2(waitStatus(mod, "Error: Torrent is named @named, not @renamed", 30000), qPrintable(mod->status()));
    QVERIFY(unusable->path().isEmpty() && empty->path().isEmpty());
    QCOMPARE(mod->path(), downloads() + "/@renamed");
    QVERIFY2(waitStatus(unusable, "Error: Mod name is no usable folder name", 10000), qPrintable(unusable->status()));
    QCOMPARE(m_fix.http.requestCount("/mods/unusable.torrent") + m_fix.http.requestCount("/mods/empty.torrent"), 0);
    QVERIFY(log.contains("Mod name .. of "));

    // The window opens an adapter's folder only once it exists.
    QCOMPARE(adapter->path(), QString());
    // Completion work without a torrent that lists files deletes nothing.
    QVERIFY(writeTestFile(downloads() + "/@renamed/user.txt", "kept"));
    // Writing the user's file created the folder, so the adapter now returns a path where it was
    // empty before.
    QCOMPARE(adapter->path(), downloads() + "/@renamed");
    // Called directly, because a refused torrent does not reach its completion. With no list of
    // files, everything in the folder would look like an extra file, so the cleanup has to stop at
    // the empty list.
    mod->processCompletion();
    QVERIFY(TestWait::waitUntil([&] { return log.contains("@renamed synced"); }, 10000));
    QVERIFY(log.contains("Not deleting extra files because torrent contains 0 files."));
    QCOMPARE(readTestFile(downloads() + "/@renamed/user.txt"), QByteArray("kept"));
}

// A mod whose torrent the engine does not hold says why: taken out by another mod of its folder
// (which the model build never lets in, so the mods are made here directly), or never added
// because the download folder cannot be made.
void TestMod::modWithoutItsTorrentSaysWhy()
{
    const Published first = publishGenerated("@shared", 97, 64 * 1024);
    // A second root is needed because both torrents have a folder named @shared and would
    // otherwise be made in the same place. The other seed, 98 against 97, gives this one different
    // contents.
    QTemporaryDir otherRoot;
    ModFolderLayout layout;
    layout.seed = 98;
    layout.dataBytes = 64 * 1024;
    layout.trackerUrl = m_fix.tracker->announceUrl();
    const QByteArray otherTorrent = TestSeeder::makeModFolder(otherRoot.path(), "@shared", layout);
    QVERIFY(!m_fix.seeder->seed(otherTorrent, otherRoot.path()).is_all_zeros());
    m_fix.http.setRoute("/mods/other-shared.torrent", otherTorrent);

    LogCapture log;
    ModelWorld world(*m_fix.rig);
    auto one = world.repository("One", true);
    QSharedPointer<Mod> holder = world.mod("@shared", first.key);
    world.list(holder, one, false);
    one->startUpdates();
    QVERIFY2(waitStatus(holder, SyncStatus::READY), qPrintable(holder->status() + '\n' + logProblems(log)));

    auto two = world.repository("Two", true);
    QSharedPointer<Mod> taker = world.mod("@shared", m_fix.http.url("/mods/other-shared.torrent"));
    world.list(taker, two, false);
    two->startUpdates();
    QVERIFY2(waitStatus(holder, "Error: Torrent removed: its folder is taken by mod @shared of repository Two", 30000),
             qPrintable(holder->status()));

    // The download folder is a file now: nothing can be added there.
    const QString unusable = downloads() + "/unusable";
    QVERIFY(QDir().mkpath(unusable));
    // The setting is made while the path is still a folder; then a file of the same name takes its
    // place, so the failure appears when the mod is added.
    SettingsModel::instance()->setModDownloadPath(unusable, false);
    QVERIFY(QDir(unusable).removeRecursively() && writeTestFile(unusable, "a file"));
    const Published late = publishGenerated("@late", 99, 64 * 1024);
    auto three = world.repository("Three", true);
    QSharedPointer<Mod> lost = world.mod("@late", late.key);
    world.list(lost, three, false);
    three->startUpdates();
    QVERIFY2(waitStatus(lost, "Error: Download folder " + unusable + " cannot be read", 30000), qPrintable(lost->status()));
}

void TestMod::folderOfTheProgramsOwnIsRefused_data()
{
    QTest::addColumn<QString>("place");
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<QString>("relation");
    // The u suffix matters: a row's value must have exactly the type of its column, and quint32 is
    // unsigned.
    QTest::newRow("the patches folder") << "patches" << 91u << "is the patches folder";
    QTest::newRow("the settings folder") << "settings" << 92u << "is the settings folder";
    QTest::newRow("the program folder") << "program" << 93u << "is the program folder";
}

// A published torrent named like a folder of the program's own, with a seed that serves it:
// the mod shows an error, its torrent is never fetched, and nothing in the folder goes.
void TestMod::folderOfTheProgramsOwnIsRefused()
{
    QFETCH(QString, place);
    QFETCH(quint32, seed);
    QFETCH(QString, relation);
    const QString program = ProgramFolder::path();
    QString folder;
    // A mod's folder is the download folder plus its name, so the download folder is set to the
    // parent of the place under test. The patches folder needs no change, as it lies in the
    // download folder already; the comparison after the branches confirms this for all three.
    if (place == "patches") {
        folder = SettingsModel::instance()->patchesPath();
    } else if (place == "settings") {
        SettingsModel::instance()->setModDownloadPath(program, false);
        folder = ProgramFolder::settingsPath();
    } else {
        SettingsModel::instance()->setModDownloadPath(QFileInfo(program).absolutePath(), false);
        folder = program;
    }
    const QString modName = QFileInfo(folder).fileName();
    QCOMPARE(SettingsModel::instance()->modDownloadPath() + '/' + modName, folder);
    const QString patch = folder + "/@other.0.0123abcd.7z";
    QVERIFY(writeTestFile(patch, "a delta patch"));
    const Published owned = publishGenerated(modName, seed, 64 * 1024);

    LogCapture log;
    ModelWorld world(*m_fix.rig);
    auto repository = world.repository("Owned", true);
    QSharedPointer<Mod> mod = world.mod(modName, owned.key);
    world.list(mod, repository, false);
    repository->startUpdates();
    QVERIFY2(waitStatus(mod, "Error: Mod folder " + relation, 30000),
        qPrintable(mod->status() + '\n' + logProblems(log)));
    QVERIFY(log.contains("Refusing mod " + modName + " of repository Owned with key " + owned.key + ": its folder "
                         + folder + ' ' + relation));
    // The repository's status is recomputed by updateStatus(), so it is called again on each look
    // until the mod's error has reached it.
    QVERIFY(TestWait::waitUntil([&] {
        repository->updateStatus();
        return repository->status() == SyncStatus::REPOSITORY_ERROR;
    }, 10000));

    // It stays refused: no fetch, no torrent, the folder's files untouched.
    QTest::qWait(1500);
    QCOMPARE(mod->status(), "Error: Mod folder " + relation);
    QCOMPARE(m_fix.http.requestCount(owned.route), 0);
    QVERIFY(!m_fix.rig->on([&] { return m_fix.rig->engine()->folderExists(owned.key); }));
    QCOMPARE(readTestFile(patch), QByteArray("a delta patch"));
    QVERIFY(QFile::remove(patch));
}

void TestMod::torrentErrorWinsOverTheTorrentsState()
{
    const Published broken = publishGenerated("@broken", 81);
    LogCapture log;
    ModelWorld world(*m_fix.rig);
    auto repository = world.repository("Broken", true);
    QSharedPointer<Mod> mod = world.mod("@broken", broken.key);
    world.list(mod, repository, false);
    repository->startUpdates();
    QVERIFY(waitStatus(mod, SyncStatus::READY));

    // A data file that can no longer be read puts the finished torrent in error; libtorrent
    // leaves it in its checking state, which must not hide the error.
    const QString file = RigFiles::largestFile(downloads() + "/@broken");
    // A folder with the file's name takes its place. Merely removing the file would leave missing
    // pieces that can be downloaded again, whereas a folder cannot be read as a file and gives a
    // lasting error.
    QVERIFY(QFile::remove(file) && QDir().mkpath(file + "/in the way"));
    // Queued, because the mod lives on the engine's thread and forceCheck has to run there, not on
    // the thread of the test.
    QMetaObject::invokeMethod(mod.data(), "forceCheck", Qt::QueuedConnection);
    QVERIFY2(TestWait::waitUntil([&] { return mod->status().startsWith(SyncStatus::ERRORED); }, 30000),
             qPrintable(mod->status() + '\n' + logProblems(log)));
    QVERIFY(mod->status().size() > SyncStatus::ERRORED.size());
}

// libtorrent reports a torrent finished before it confirms that its last blocks are in the
// files. With that confirmation held back, as a slow disk holds it, the mod evaluates itself
// again and again: it keeps what it showed, never an error, and its completion waits. Once the
// confirmation comes it is "Ready", completed once. After a restart from the saved state the
// torrent is complete from the start and has received nothing: it is "Ready" without waiting.
void TestMod::finishedModWaitsForItsWritesOnDisk()
{
    const Published slow = publishGenerated("@slow", 101);
    LogCapture log;
    QStringList seen;
    // The first pass downloads with the confirmations held and then lets them through. The second
    // starts from the saved state and keeps holding them until READY is reached, which shows that
    // a torrent complete from the start does not wait for any.
    for (const bool restarted : {false, true}) {
        LibTorrentApi *engine = m_fix.rig->engine();
        m_fix.rig->on([&] { engine->holdFlushConfirmations(true); });
        ModelWorld world(*m_fix.rig);
        auto repository = world.repository("Slow", true);
        QSharedPointer<Mod> mod = world.mod("@slow", slow.key);
        world.list(mod, repository, false);
        // Adds a status only when it differs from the last one noted, so seen is the path of
        // changes that the test could observe by polling.
        const auto watch = [&] {
            const QString status = mod->status();
            if (seen.isEmpty() || seen.last() != status)
                seen << status;
        };
        repository->startUpdates();
        if (!restarted) {
            QVERIFY2(TestWait::waitUntil([&] {
                watch();
                // Both facts are read in one call on the engine's thread, so they describe the
                // same moment: finished, and at least one confirmation held back.
                return m_fix.rig->on([&] {
                    const std::optional<lt::torrent_status> status = engine->folderStatus(slow.key);
                    return status && status->is_finished && engine->heldFlushConfirmations() > 0;
                });
            }, 60000), qPrintable(seen.join(" -> ") + '\n' + logProblems(log)));
            // Three evaluations are forced in a row on the engine's thread, so the test does not
            // depend on when the mod would next look at itself.
            for (int evaluation = 0; evaluation < 3; ++evaluation) {
                QVERIFY(m_fix.rig->on([&] { return QMetaObject::invokeMethod(mod.data(), "update", Qt::DirectConnection); }));
                watch();
            }
            const QString held = mod->status();
            QVERIFY2(held != SyncStatus::READY && held != SyncStatus::WAITING && !held.startsWith(SyncStatus::ERRORED),
                     qPrintable(seen.join(" -> ")));
            // The key is stored by the completion work, so an empty value shows that this has not
            // run while the writes are unconfirmed.
            QCOMPARE(SettingsModel::instance()->processed("@slow"), QString());
            m_fix.rig->on([&] { engine->holdFlushConfirmations(false); });
        }
        QVERIFY2(TestWait::waitUntil([&] {
            watch();
            return mod->status() == SyncStatus::READY;
        }, 30000), qPrintable(seen.join(" -> ") + '\n' + logProblems(log)));
        // Changes nothing in the first pass, which has let them through already; in the second it
        // ends the hold before the mod and its repository are taken down.
        m_fix.rig->on([&] { engine->holdFlushConfirmations(false); });
        QCOMPARE(RigFiles::treeDifference(slow.seedFolder, downloads() + "/@slow"), QString());
        QCOMPARE(SettingsModel::instance()->processed("@slow"), slow.key);
        // The test's own references go before world.clear(), as a remaining one would keep the mod
        // alive across the engine's restart.
        mod.reset();
        repository.reset();
        QVERIFY(world.clear());
        if (!restarted)
            QVERIFY(m_fix.rig->start());
    }
    QVERIFY2(!log.contains("Unable to determine mod state"), qPrintable(seen.join(" -> ")));
    for (const QString &status : std::as_const(seen))
        QVERIFY2(!status.startsWith(SyncStatus::ERRORED), qPrintable(seen.join(" -> ")));
    // One completion over both passes: the restarted mod finds its key in the settings and does
    // not do the work a second time.
    QCOMPARE(log.matching("@slow synced").size(), 1);
}

QTEST_GUILESS_MAIN(TestMod)
#include "tst_mod.moc"
