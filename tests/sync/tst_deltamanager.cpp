#include <memory>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "foundation/SettingsModel.h"
#include "sync/DeltaHash.h"
#include "sync/DeltaManager.h"
#include "sync/DeltaPatcher.h"
#include "tst_deltafixtures.h"

using namespace DeltaFixtures;

namespace {


// An empty first file counts as different. readFile also returns empty bytes for a file it cannot
// open, so a download that has not appeared yet cannot pass as a match.
bool sameBytes(const QString &first, const QString &second)
{
    const QByteArray bytes = readFile(first);
    return !bytes.isEmpty() && bytes == readFile(second);
}

// Answers every request with a long body, one byte every 100 ms: never silent long enough for a
// transfer time-out, never done. Lives on the test's thread, whose event loop the waits run.
class TricklingServer final : public QObject
{
public:
    bool listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // The timer below is a child of the socket and the socket a child of this object,
                // so destroying the server object also ends the trickling.
                socket->setParent(this);
                // After the first byte 99999 are still owed. At one per 100 ms that takes nearly
                // 10000 seconds, far beyond the wait of any test here.
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/x-bittorrent\r\n"
                              "Content-Length: 100000\r\n\r\nd");
                auto *timer = new QTimer(socket);
                connect(timer, &QTimer::timeout, socket, [socket] { socket->write("4"); });
                timer->start(100);
            }
        });
        // Without a port argument the system picks a free one, so url() is only useful after
        // listen() has succeeded.
        return m_server.listen(QHostAddress::LocalHost);
    }
    QString url(const QString &path) const
    {
        // The path goes in last because it may hold percent escapes such as "%40", which a later
        // arg() call would take for a place marker.
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }

private:
    QTcpServer m_server;
};

// Meant for a single path segment: a slash would be encoded too. "@b two" becomes "%40b%20two".
QString percentEncoded(const QString &name)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(name));
}

} // namespace

class TestDeltaManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void twoModsInSequence();
    void twoKeysOneFolder();
    void cancelledKeyGetsNoResult();
    void failedDownloadHandsModBack_data();
    void failedDownloadHandsModBack();
    void stalePatchesAreRemoved();
    void mirrorFetchesEveryPatchOnce();
    void destructionStopsARunningPatch();

private:
    QString modPath(const QString &name) const { return m_mods.filePath(name); }
    // The URL carries the encoded archive name, while the routes on m_http are registered under
    // the plain name.
    QString urlFor(const QString &archive) const
    {
        return m_http.url(QStringLiteral("/patches/") + percentEncoded(archive) + QStringLiteral(".torrent"));
    }

    QTemporaryDir m_home;
    QTemporaryDir m_mods;
    QTemporaryDir m_work;
    // Declared before the tracker that is built on it, so it is destroyed after it. The session,
    // declared later still, goes before the tracker, the seeder and the temporary folders.
    TestHttpServer m_http;
    std::unique_ptr<TestTracker> m_tracker;
    std::unique_ptr<TestSeeder> m_seeder;
    std::unique_ptr<lt::session> m_session;
    // Both the "@" and the space change under percent encoding, so a patch URL never spells its
    // archive name the way the patches folder does.
    QStringList m_mods_ = {QStringLiteral("@a"), QStringLiteral("@b two")};
    QHash<QString, QString> m_archives; // mod -> archive name
    // In the order of m_mods_: index 0 is the patch for "@a", index 1 the one for "@b two". Tests
    // that replace or drop one URL rely on this.
    QStringList m_urls;
};

void TestDeltaManager::initTestCase()
{
    QVERIFY(m_home.isValid() && m_mods.isValid() && m_work.isValid());
    // Set before the first use of SettingsModel here, so that anything read from the environment
    // at that point is already the temporary folder.
    qputenv("MORVANE_HOME", m_home.path().toUtf8());
    SettingsModel::instance()->setModDownloadPath(m_mods.path(), false);
    QVERIFY(m_http.listen());
    m_tracker = std::make_unique<TestTracker>(m_http, 1);
    m_seeder = std::make_unique<TestSeeder>();
    m_tracker->addFixedPeer(m_seeder->port());

    // Two versions of each mod and the patch between them, published and seeded.
    const QString publish = m_work.filePath("publish");
    QVERIFY(QDir().mkpath(publish));
    DeltaPatcher generator(publish);
    for (const QString &mod : std::as_const(m_mods_)) {
        // 300000 bytes seeded by the mod name, with the 5000 bytes from offset 1000 to 5999
        // replaced in the new version. The signature file changes from "old" to "new" as well.
        QVERIFY(writeModVersions(m_work.path(), mod, 300000, 1000, 5000, 7));
        QVERIFY(generator.delta(m_work.filePath("old/" + mod), m_work.filePath("new/" + mod)));
        // The hash is taken over the old folder, which ties the archive to the content it starts
        // from. It can only be computed once writeModVersions has filled that folder.
        const QString archive = mod + ".0." + computeDeltaHash(m_work.filePath("old/" + mod)) + ".7z";
        const QByteArray torrent = TestSeeder::makeFileTorrent(publish + "/" + archive, m_tracker->announceUrl());
        QVERIFY(!torrent.isEmpty());
        QVERIFY(!m_seeder->seed(torrent, publish).is_all_zeros());
        m_http.setRoute("/patches/" + archive + ".torrent", torrent);
        m_archives.insert(mod, archive);
        m_urls << urlFor(archive);
    }
}

void TestDeltaManager::init()
{
    for (const QString &mod : std::as_const(m_mods_)) {
        // The old copy has to go first: QFile::copy does not overwrite, so copyTree would fail on
        // files left by the previous test.
        QDir(modPath(mod)).removeRecursively();
        QVERIFY(copyTree(m_work.filePath("old/" + mod), modPath(mod)));
    }
    // The folder is not made again here. A test that needs files in it gets the folder from
    // writeFile.
    QDir(SettingsModel::instance()->patchesPath()).removeRecursively();
    m_session = std::make_unique<lt::session>(lt::session_params(TestSeeder::loopbackSettings()));
}

void TestDeltaManager::cleanup()
{
    // Destroying the proxy blocks until the session has shut down. It outlives the reset below, so
    // when this function returns no torrent is still writing into folders that the next init()
    // removes.
    lt::session_proxy proxy = m_session->abort();
    m_session.reset();
}

void TestDeltaManager::twoModsInSequence()
{
    DeltaManager manager(m_urls, m_session.get());
    QSignalSpy patched(&manager, &DeltaManager::patched);
    const QString keyA = m_http.url("/mods/a.torrent");
    const QString keyB = m_http.url("/mods/b.torrent");

    // Availability is answered from the URL list alone; nothing has been fetched yet.
    QVERIFY(manager.patchAvailable("@a"));
    QVERIFY(manager.patchAvailable("@b two"));
    QVERIFY(!manager.patchAvailable("@c"));
    QVERIFY(manager.patch("@a", keyA));
    QVERIFY(manager.patch("@b two", keyB));
    // Read before the test lets the event loop run, while both keys are still at the download
    // stage.
    QVERIFY(manager.isPatching(keyA) && manager.isDownloadingPatches(keyA));
    QVERIFY(!manager.isWaitingToPatch(keyA) && !manager.isApplyingPatch(keyA));
    QCOMPARE(manager.modNameForKey(keyB), QStringLiteral("@b two"));
    QCOMPARE(manager.pendingPatches().size(), 2);

    // At no moment may both mods be with the patcher.
    int overlap = 0;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, [&] {
        // The bool adds 0 or 1, so overlap counts the ticks at which both keys were being applied.
        // The ticks fire inside the wait below, which runs the event loop.
        overlap += manager.isApplyingPatch(keyA) && manager.isApplyingPatch(keyB);
    });
    watcher.start(5);
    QTRY_COMPARE_WITH_TIMEOUT(patched.size(), 2, 60000);
    QCOMPARE(overlap, 0);

    // Each key gets one result; which mod goes first depends on which patch torrent finishes
    // first, so the order is not part of what the manager promises.
    QMap<QString, QVariantList> byKey;
    for (const QVariantList &result : std::as_const(patched))
        byKey.insert(result.at(0).toString(), result);
    // Two signals for the same key would leave a single entry in the map, so this proves that both
    // keys were answered.
    QCOMPARE(byKey.size(), 2);
    QCOMPARE(byKey.value(keyA), (QVariantList{keyA, "@a", true}));
    QCOMPARE(byKey.value(keyB), (QVariantList{keyB, "@b two", true}));
    for (const QString &mod : std::as_const(m_mods_)) {
        QCOMPARE(snapshot(modPath(mod)), snapshot(m_work.filePath("new/" + mod)));
        QVERIFY(QFileInfo(SettingsModel::instance()->patchesPath() + "/" + m_archives.value(mod)).isFile());
    }
    LogCapture log;
    QVERIFY(!manager.isPatching(keyA));
    // Once its result is out a key is unknown again: the query gives -1 and logs the key. The
    // capture starts just above, so the message comes from these calls.
    QCOMPARE(manager.totalWantedDone(keyA), -1);
    QVERIFY(log.contains("Key " + keyA + " not found!"));

    // The patch torrents stay in the session to seed and are known by their URLs.
    const QList<lt::torrent_handle> handles = manager.patchHandles();
    QCOMPARE(handles.size(), 2);
    QStringList urls;
    for (const lt::torrent_handle &handle : handles)
        urls << manager.urlForHandle(handle);
    // The order of the handles does not matter, so both lists are sorted before they are compared.
    urls.sort();
    QStringList expected = m_urls;
    expected.sort();
    QCOMPARE(urls, expected);
}

// Two repositories may list the same folder under different keys: each key gets its own result.
void TestDeltaManager::twoKeysOneFolder()
{
    DeltaManager manager(m_urls, m_session.get());
    QSignalSpy patched(&manager, &DeltaManager::patched);
    QVERIFY(manager.patch("@a", "key one"));
    QVERIFY(manager.patch("@a", "key two"));
    QTRY_COMPARE_WITH_TIMEOUT(patched.size(), 2, 60000);
    // Unlike with two different mods, the order is fixed here: the key that asked first gets the
    // patch.
    QCOMPARE(patched.at(0), (QVariantList{"key one", "@a", true}));
    // By then the folder is at the newest version: nothing left to apply.
    QCOMPARE(patched.at(1), (QVariantList{"key two", "@a", false}));
    QCOMPARE(snapshot(modPath("@a")), snapshot(m_work.filePath("new/@a")));
}

// A mod that left the repositories while it waited for its patches: dropped without a result, and
// its folder is not patched.
void TestDeltaManager::cancelledKeyGetsNoResult()
{
    DeltaManager manager(m_urls, m_session.get());
    QSignalSpy patched(&manager, &DeltaManager::patched);
    const auto before = snapshot(modPath("@a"));
    QVERIFY(manager.patch("@a", "gone"));
    // The second mod gives the test something to wait for: its result shows that the manager
    // carried on after the cancellation.
    QVERIFY(manager.patch("@b two", "stays"));
    QVERIFY(manager.cancel("gone"));
    // The first call already removed the key, so a repeated cancel reports false.
    QVERIFY(!manager.cancel("gone"));
    QVERIFY(!manager.isPatching("gone"));
    QCOMPARE(manager.pendingPatches().keys(), QList<QString>{"stays"});

    QTRY_COMPARE_WITH_TIMEOUT(patched.size(), 1, 60000);
    QCOMPARE(patched.at(0), (QVariantList{"stays", "@b two", true}));
    QCOMPARE(snapshot(modPath("@a")), before);
}

void TestDeltaManager::failedDownloadHandsModBack_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("logged");
    // An empty second column means the row does not check the log for a particular message.
    for (const char *failure : {"not found", "no torrent", "stalls", "other file", "not http", "no patch fits"})
        QTest::newRow(failure) << QString::fromLatin1(failure) << QString();
    QTest::newRow("trickles") << "trickles" << "no complete answer for ";
    // The route for this row serves 11 * 1000 * 1000 = 11000000 bytes, one million over the limit
    // named in the message.
    QTest::newRow("too large") << "too large" << "is larger than 10000000 bytes";
}

void TestDeltaManager::failedDownloadHandsModBack()
{
    QFETCH(QString, failure);
    QFETCH(QString, logged);
    const QString archive = m_archives.value("@a");
    TricklingServer trickling;
    // The plain path is for registering the route, the encoded URL below for the manager. In the
    // "not found" row the space is sent as "%20".
    const QString path = "/failing/" + failure + "/" + archive + ".torrent";
    QString url = m_http.url("/failing/" + percentEncoded(failure) + "/" + percentEncoded(archive) + ".torrent");
    // The branches break different steps. Some spoil the HTTP answer; "other file" serves a real
    // torrent whose file is not named like the archive; "not http" points at an archive that
    // exists, so only the scheme is wrong. The last branch leaves the download intact and changes
    // the mod folder instead, so that its hash no longer matches the archive name.
    if (failure == "not found") {
        m_http.setBehaviour(path, TestHttpServer::Behaviour::NotFound);
        // Credentials in a URL stay out of the log.
        url.replace("http://", "http://user:s3cret@");
    }
    else if (failure == "no torrent")
        m_http.setBehaviour(path, TestHttpServer::Behaviour::Garbage);
    else if (failure == "stalls")
        m_http.setBehaviour(path, TestHttpServer::Behaviour::Stall);
    else if (failure == "other file")
        m_http.setRoute(path, TestSeeder::makeFileTorrent(m_work.filePath("publish/" + archive),
                                                m_tracker->announceUrl(), "renamed.7z"));
    else if (failure == "not http")
        url = QUrl::fromLocalFile(m_work.filePath("publish/" + archive)).toString();
    else if (failure == "trickles") {
        QVERIFY(trickling.listen());
        url = trickling.url("/trickles/" + percentEncoded(archive) + ".torrent");
    } else if (failure == "too large")
        m_http.setRoute(path, QByteArray(11 * 1000 * 1000, 'd'));
    else
        QVERIFY(writeFile(modPath("@a/local change.txt"), "makes a version no patch starts from"));

    // Only the URL for "@a" is replaced; the one for "@b two" stays valid.
    DeltaManager manager(QStringList{url, m_urls.at(1)}, m_session.get());
    // Has to precede patch() to cover its fetch. In the "trickles" row about ten bytes arrive
    // within these 1000 ms, so a limit on silence alone would not end the transfer.
    manager.setFetchTimeout(1000);
    QSignalSpy patched(&manager, &DeltaManager::patched);
    // Taken after the branches above, so the local change of the "no patch fits" row is part of
    // the state that must survive.
    const auto before = snapshot(modPath("@a"));
    LogCapture log;
    manager.patch("@a", "key");
    QTRY_COMPARE_WITH_TIMEOUT(patched.size(), 1, 20000);
    QCOMPARE(patched.at(0), (QVariantList{"key", "@a", false}));
    QVERIFY(!manager.isPatching("key") && !manager.isDownloadingPatches("key"));
    QCOMPARE(snapshot(modPath("@a")), before);
    QVERIFY(manager.pendingPatches().isEmpty());
    // Only the "not found" row puts credentials into its URL; for the other rows this holds
    // trivially.
    QVERIFY(!log.records().join('\n').contains("s3cret"));
    if (!logged.isEmpty())
        QVERIFY2(log.contains(logged), qPrintable(log.records().join('\n')));
}

void TestDeltaManager::stalePatchesAreRemoved()
{
    const QString patches = SettingsModel::instance()->patchesPath();
    // Named by a URL (percent-encoded there), by nothing, and the file of a torrent in the session.
    QVERIFY(writeFile(patches + "/" + m_archives.value("@b two"), "named"));
    QVERIFY(writeFile(patches + "/@b two.1.x.7z", "stale"));
    QVERIFY(writeFile(patches + "/@b.0.x.7z", "stale: a prefix of a named archive"));
    QVERIFY(writeFile(patches + "/seeding.7z", "in the session"));
    QVERIFY(writeFile(patches + "/sub/kept.txt", "folders are left alone"));
    // Added straight to the session before the manager exists, so the manager can only learn from
    // the session that this file is in use.
    lt::add_torrent_params params;
    // The torrent's bytes are a temporary that lives until the end of this statement, which is
    // enough because torrent_info keeps its own copy.
    params.ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(TestSeeder::makeFileTorrent(patches + "/seeding.7z", m_tracker->announceUrl())), lt::from_span);
    params.save_path = patches.toStdString();
    m_session->add_torrent(params);
    // The working folder of a patch run that was killed (its process has ended).
    QProcess ended;
    ended.start("true", QStringList());
    QVERIFY(ended.waitForStarted(30000));
    // Must be read between start and finish: QProcess reports 0 once the process has ended.
    const qint64 deadPid = ended.processId();
    QVERIFY(ended.waitForFinished(30000) && deadPid > 0);
    // The folder name carries the process id, here one whose process is gone.
    const QString leftover = modPath(QStringLiteral(".delta_work-%1-x").arg(deadPid));
    QVERIFY(writeFile(leftover + "/store/1", "of a killed run"));

    DeltaManager manager(m_urls, m_session.get());
    // Checked without running the event loop, so the constructor itself has to do the cleaning.
    QVERIFY(!QFileInfo::exists(leftover));
    QStringList left = QDir(patches).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    left.sort();
    QStringList expected{m_archives.value("@b two"), "seeding.7z", "sub"};
    expected.sort();
    QCOMPARE(left, expected);

    // A later list that no longer names the archive removes it.
    manager.setDeltaUrls({m_urls.at(0)});
    QVERIFY(!QFileInfo::exists(patches + "/" + m_archives.value("@b two")));
    QVERIFY(QFileInfo::exists(patches + "/seeding.7z"));
}

// Mirror mode fetches and seeds every patch; a mod patched later uses the mirrored torrent.
void TestDeltaManager::mirrorFetchesEveryPatchOnce()
{
    DeltaManager manager(m_urls, m_session.get());
    QHash<QString, int> requestsBefore;
    // The HTTP server lives through all tests and its counts keep growing, so only the difference
    // from here on means anything.
    for (const QString &mod : std::as_const(m_mods_))
        requestsBefore[mod] = m_http.requestCount("/patches/" + m_archives.value(mod) + ".torrent");

    manager.mirrorDeltaPatches();
    QTRY_COMPARE_WITH_TIMEOUT(manager.patchHandles().size(), 2, 10000);
    // libtorrent may queue or pause auto-managed torrents to keep within its active limits; with
    // the flag cleared the mirrored ones are left running.
    for (const lt::torrent_handle &handle : manager.patchHandles())
        QVERIFY(!(handle.flags() & lt::torrent_flags::auto_managed));
    const QString patches = SettingsModel::instance()->patchesPath();
    for (const QString &mod : std::as_const(m_mods_))
        QTRY_VERIFY_WITH_TIMEOUT(sameBytes(patches + "/" + m_archives.value(mod),
                                                m_work.filePath("publish/" + m_archives.value(mod))), 30000);
    // Repeated on purpose: the request counts at the end show that this call fetched nothing
    // again.
    manager.mirrorDeltaPatches();

    QSignalSpy patched(&manager, &DeltaManager::patched);
    QVERIFY(manager.patch("@a", "key"));
    QTRY_COMPARE_WITH_TIMEOUT(patched.size(), 1, 30000);
    QCOMPARE(patched.at(0).at(2).toBool(), true);
    // Two mirror calls and one patch together may cost exactly one request per torrent.
    for (const QString &mod : std::as_const(m_mods_))
        QCOMPARE(m_http.requestCount("/patches/" + m_archives.value(mod) + ".torrent"), requestsBefore[mod] + 1);
}

// A patch that outlives the manager's wait for its thread is stopped: the destructor returns only
// after the tool has ended, and the mod folder is left as it was.
void TestDeltaManager::destructionStopsARunningPatch()
{
    // The program folder's own tools come first: an xdelta3 that never finishes.
    const QString fake = m_home.filePath("bin/xdelta3");
    // exec replaces the shell with sleep, so stopping the started process stops the sleep too and
    // leaves no child behind.
    QVERIFY(writeFile(fake, "#!/bin/sh\nexec sleep 120\n"));
    QVERIFY(QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // A failing QVERIFY returns from the function early; the guard removes the fake tool on that
    // path as well.
    const auto removeFake = qScopeGuard([&] { QFile::remove(fake); });

    // Held by pointer so that the test can choose the moment of destruction.
    auto manager = std::make_unique<DeltaManager>(m_urls, m_session.get());
    const auto before = snapshot(modPath("@a"));
    QVERIFY(manager->patch("@a", "key"));
    // Applying but no longer extracting means that the archive is unpacked and the xdelta3 step is
    // next.
    QTRY_VERIFY_WITH_TIMEOUT(manager->isApplyingPatch("key") && !manager->isExtractingPatch("key"), 30000);
    QTest::qWait(200); // into the xdelta3 run

    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    manager.reset();
    // The destructor first waits 10000 ms for the thread, which leaves another 10 s to stop the
    // tool. The fake would sleep for 120 s, so a return within the bound cannot come from it
    // ending by itself.
    QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(log.contains("Patcher Thread still busy after 10000 ms"));
    QCOMPARE(snapshot(modPath("@a")), before);
    // The working folder's name starts with a dot, so the Hidden filter is needed for a leftover
    // to show up.
    QCOMPARE(QDir(m_mods.path()).entryList({".*delta_work*"}, QDir::AllEntries | QDir::Hidden), QStringList());
}

// Creates a QCoreApplication, which gives the tests an event loop without needing a display. The
// moc output is included after it because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestDeltaManager)
#include "tst_deltamanager.moc"
