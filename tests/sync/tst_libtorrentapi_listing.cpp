// What the engine tells the mods about a torrent beyond its state: the files it lists in their
// exact case, and why a key's torrent file could not be fetched or read.

#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "foundation/SettingsModel.h"
#include "tst_libtorrentapi_rig.h"

// Runs a real engine against a local HTTP server and a local seeder, and checks the file list and
// the error text it keeps for a key, which here is the URL of the torrent file. Server, seeder and
// rig live for the whole run, while every test and data row gets a new download folder, emptied
// sync data and a newly started engine. Test bodies reach the engine through the rig's on(), which
// runs the call on the worker thread, and poll for what an add brings about later.
class TestLibTorrentApiListing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void filesAreListedInTheirExactCase();
    void failedFetchesTellWhy_data();
    void failedFetchesTellWhy();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_seedRoot;
    std::unique_ptr<QTemporaryDir> m_downloads;
    TestHttpServer m_http;
    std::unique_ptr<TestSeeder> m_seeder;
    // Declared last, so destroyed first: the engine and its thread end before the seeder, the
    // server and the folders go.
    std::unique_ptr<EngineRig> m_rig;
};

void TestLibTorrentApiListing::initTestCase()
{
    QVERIFY(m_home.isValid() && m_seedRoot.isValid());
    // Set before the first SettingsModel::instance() call here, so the settings start out with the
    // temporary home.
    qputenv("MORVANE_HOME", m_home.path().toUtf8());
    SettingsModel::instance()->setDeltaPatchingEnabled(false);
    QVERIFY(m_http.listen());
    m_seeder = std::make_unique<TestSeeder>();
    m_rig = std::make_unique<EngineRig>();
}

void TestLibTorrentApiListing::init()
{
    m_downloads = std::make_unique<QTemporaryDir>();
    QVERIFY(m_downloads->isValid());
    SettingsModel::instance()->setModDownloadPath(m_downloads->path(), false);
    // Emptied while no engine runs, so the one started next finds nothing left by the test before.
    QDir(SettingsModel::syncDataPath()).removeRecursively();
    QVERIFY(m_rig->start());
}

void TestLibTorrentApiListing::cleanup()
{
    m_rig->stop();
}

void TestLibTorrentApiListing::filesAreListedInTheirExactCase()
{
    const QString folder = m_seedRoot.path() + "/@Case";
    // Addons and addons differ only in case, so a listing that folds case would fail the
    // comparison below.
    QVERIFY(writeTestFile(folder + "/Addons/Data.PBO", QByteArray(40000, 'a')));
    QVERIFY(writeTestFile(folder + "/addons/other.pbo", QByteArray(30000, 'b')));
    QVERIFY(writeTestFile(folder + "/Keys/key.bikey", "key"));
    const QByteArray torrent = TestSeeder::makeTorrent(folder);
    QVERIFY(!m_seeder->seed(torrent, m_seedRoot.path()).is_all_zeros());
    m_http.setRoute("/case.torrent", torrent);
    const QString key = m_http.url("/case.torrent");

    LibTorrentApi *engine = m_rig->engine();
    m_rig->on([&] { engine->addFolder(key, "@Case"); });
    // Does not wait for folderReady(): the listing is compared as soon as the path is set, whether
    // or not the download has ended.
    QVERIFY(TestWait::waitUntil([&] { return m_rig->on([&] { return engine->folderExists(key) && engine->folderPath(key).endsWith("/@Case"); }); }, 20000));

    const QSet<QString> expected{"Addons/Data.PBO", "addons/other.pbo", "Keys/key.bikey"};
    QCOMPARE(m_rig->on([&] { return engine->folderFiles(key); }), expected);
    QCOMPARE(m_rig->on([&] { return engine->folderFiles("http://127.0.0.1:1/unknown.torrent"); }), QSet<QString>());
}

void TestLibTorrentApiListing::failedFetchesTellWhy_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");

    // No route exists for this path at the first attempt, so the fetch itself fails; the garbage
    // row is fetched but cannot be parsed.
    QTest::newRow("torrent file missing") << "/missing.torrent" << "@named" << "Torrent download failed: ";
    QTest::newRow("no torrent") << "/garbage.torrent" << "@named" << "Could not convert downloaded data to torrent params: ";
}

void TestLibTorrentApiListing::failedFetchesTellWhy()
{
    QFETCH(QString, route);
    QFETCH(QString, name);
    QFETCH(QString, reason);

    const QByteArray torrent = TestSeeder::makeModFolder(m_seedRoot.path(), "@named");
    m_http.setRoute("/mod.torrent", torrent);
    m_http.setRoute("/garbage.torrent", "<html>not found</html>");
    const QString key = m_http.url(route);
    LibTorrentApi *engine = m_rig->engine();
    LogCapture log;

    m_rig->on([&] { engine->addFolder(key, name); });
    // The reason must outlast the folder: the key is no longer known, yet its error can still be
    // read.
    QVERIFY(TestWait::waitUntil([&] { return m_rig->on([&] { return !engine->folderExists(key) && !engine->folderError(key).isEmpty(); }); }, 20000));
    const QString error = m_rig->on([&] { return engine->folderError(key); });
    // Only the start is compared, as the rest of the text depends on the failure.
    QVERIFY2(error.startsWith(reason), qPrintable(error));
    // Asked once a second, the question itself writes nothing to the log.
    QVERIFY(!log.contains("Key " + key + " not found"));

    // A new attempt clears the old reason; a successful add leaves none.
    m_http.setRoute(route, torrent);
    m_rig->on([&] { engine->addFolder(key, "@named"); });
    QVERIFY(m_rig->on([&] { return engine->folderError(key).isEmpty(); }));
    // Nothing seeds this torrent, so the add counts as successful once the path is set, without
    // any data.
    QVERIFY(TestWait::waitUntil([&] { return m_rig->on([&] { return engine->folderPath(key).endsWith("/@named"); }); }, 20000));
    QCOMPARE(m_rig->on([&] { return engine->folderError(key); }), QString());
}

QTEST_GUILESS_MAIN(TestLibTorrentApiListing)
#include "tst_libtorrentapi_listing.moc"
