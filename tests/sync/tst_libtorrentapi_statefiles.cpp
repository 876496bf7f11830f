// The engine's state files across restarts: what is written, what is trusted when it is read
// back, and what is cleaned up.

#include <iterator>
#include <memory>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>

#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestHttpServer.h"
#include "TestFiles.h"
#include "TestSeeder.h"
#include "foundation/SettingsModel.h"
#include "tst_libtorrentapi_rig.h"

namespace {

const QStringList stateSuffixes{".torrent", ".link", ".fastresume"};

// The v1 torrent of the folder with an extra entry in its info dictionary, which libtorrent
// keeps but a re-encoding from its parsed form would drop.
QByteArray torrentWithExtraInfoKey(const QString &folder)
{
    lt::file_storage storage;
    lt::add_files(storage, QFileInfo(folder).absoluteFilePath().toStdString());
    lt::create_torrent torrent(storage, 16 * 1024, lt::create_torrent::v1_only);
    lt::error_code error;
    lt::set_piece_hashes(torrent, QFileInfo(folder).absolutePath().toStdString(), error);
    if (error)
        return {};
    lt::entry metainfo = torrent.generate();
    metainfo["info"]["x-publisher-note"] = "kept in the info hash";
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), metainfo);
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

} // namespace

class TestLibTorrentApiStateFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void savedTorrentKeepsItsInfoHash();
    void stateUnderAnotherNameIsNotLoaded();
    void newerStateOfAKeyReplacesTheOlder();
    void unusedStateIsRemovedWhateverTheLetterCase();
    void keysInStateFilesAreMaskedInTheLog();

private:
    // A complete mod folder in the download folder and its torrent served at the route.
    QString serveCompleteMod(const QString &name, quint32 seed, const QString &route, QByteArray *torrent = nullptr);
    bool addAndWaitReady(const QString &key, const QString &name);
    QString sync() const { return SettingsModel::syncDataPath(); }
    bool hasState(const QString &stem) const
    {
        for (const QString &suffix : stateSuffixes) {
            if (!QFile::exists(sync() + '/' + stem + suffix))
                return false;
        }
        return true;
    }
    bool hasNoState(const QString &stem) const
    {
        for (const QString &suffix : stateSuffixes) {
            if (QFile::exists(sync() + '/' + stem + suffix))
                return false;
        }
        return true;
    }

    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_downloads;
    TestHttpServer m_http;
    std::unique_ptr<EngineRig> m_rig;
};

void TestLibTorrentApiStateFiles::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("MORVANE_HOME", m_home.path().toUtf8());
    SettingsModel::instance()->setDeltaPatchingEnabled(false);
    QVERIFY(m_http.listen());
    m_rig = std::make_unique<EngineRig>();
}

void TestLibTorrentApiStateFiles::init()
{
    m_downloads = std::make_unique<QTemporaryDir>();
    QVERIFY(m_downloads->isValid());
    SettingsModel::instance()->setModDownloadPath(m_downloads->path(), false);
    QDir(sync()).removeRecursively();
    QVERIFY(m_rig->start());
}

void TestLibTorrentApiStateFiles::cleanup()
{
    m_rig->stop();
}

QString TestLibTorrentApiStateFiles::serveCompleteMod(const QString &name, quint32 seed, const QString &route,
                                                      QByteArray *torrentOut)
{
    ModFolderLayout layout;
    layout.seed = seed;
    layout.dataBytes = 256 * 1024;
    const QByteArray torrent = TestSeeder::makeModFolder(m_downloads->path(), name, layout);
    m_http.setRoute(route, torrent);
    if (torrentOut)
        *torrentOut = torrent;
    return m_http.url(route);
}

bool TestLibTorrentApiStateFiles::addAndWaitReady(const QString &key, const QString &name)
{
    m_rig->on([&] { m_rig->engine()->addFolder(key, name); });
    return m_rig->waitReady(key, 20000);
}

void TestLibTorrentApiStateFiles::savedTorrentKeepsItsInfoHash()
{
    const QString name = "@noted";
    serveCompleteMod(name, 1, "/mods/noted.torrent");
    const QByteArray published = torrentWithExtraInfoKey(m_downloads->path() + '/' + name);
    QVERIFY(!published.isEmpty());
    m_http.setRoute("/mods/noted.torrent", published);
    const QString key = m_http.url("/mods/noted.torrent");
    QVERIFY(addAndWaitReady(key, name));
    LogCapture log;
    m_rig->stop();

    const QString stem = TestSeeder::infoHashHex(published);
    QVERIFY(hasState(stem));
    // The resume data is written without a line of its own; the torrent and its link say so.
    const QStringList writes = log.matching("Writing file: ");
    QCOMPARE(writes.size(), 2);
    QVERIFY(writes.filter(".fastresume").isEmpty());
    QCOMPARE(writes.filter(sync() + '/' + stem + ".torrent").size(), 1);
    QCOMPARE(writes.filter(sync() + '/' + stem + ".link").size(), 1);
    QCOMPARE(TestSeeder::infoHashHex(RigFiles::read(sync() + '/' + stem + ".torrent")), stem);

    // Read back under its name and added without a fetch.
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->on([&] { return m_rig->engine()->addFolder(key, name); }));
    QCOMPARE(m_http.requestCount("/mods/noted.torrent"), 1);
    QVERIFY(m_rig->waitReady(key, 20000));
}

void TestLibTorrentApiStateFiles::stateUnderAnotherNameIsNotLoaded()
{
    const QString name = "@renamed";
    QByteArray torrent;
    const QString key = serveCompleteMod(name, 2, "/mods/renamed.torrent", &torrent);
    QVERIFY(addAndWaitReady(key, name));
    m_rig->stop();

    const QString stem = TestSeeder::infoHashHex(torrent);
    const QString other = QString(40, QLatin1Char('a'));
    for (const QString &suffix : stateSuffixes)
        QVERIFY(QFile::rename(sync() + '/' + stem + suffix, sync() + '/' + other + suffix));

    LogCapture log;
    QVERIFY(m_rig->start());
    QVERIFY(log.contains("its info hash does not match the file name"));
    // Not trusted: the torrent file is fetched from the key again.
    QVERIFY(!m_rig->on([&] { return m_rig->engine()->addFolder(key, name); }));
    QVERIFY(m_rig->waitReady(key, 20000));
    QCOMPARE(m_http.requestCount("/mods/renamed.torrent"), 2);
}

void TestLibTorrentApiStateFiles::newerStateOfAKeyReplacesTheOlder()
{
    const QString name = "@versioned";
    const QString route = "/mods/versioned.torrent";
    QByteArray first;
    const QString key = serveCompleteMod(name, 3, route, &first);
    QVERIFY(addAndWaitReady(key, name));
    m_rig->stop();
    const QString oldStem = TestSeeder::infoHashHex(first);
    QVERIFY(hasState(oldStem));
    const QString keep = m_home.path() + "/old-state";
    QVERIFY(QDir().mkpath(keep));
    for (const QString &suffix : stateSuffixes)
        QVERIFY(QFile::copy(sync() + '/' + oldStem + suffix, keep + '/' + oldStem + suffix));

    // The repository publishes a new version under the same key; the mod drops the stored
    // state (as it does when it finds the folder changed) and the engine fetches the new one.
    QDir(m_downloads->path() + '/' + name).removeRecursively();
    QByteArray second;
    serveCompleteMod(name, 4, route, &second);
    const QString newStem = TestSeeder::infoHashHex(second);
    QVERIFY(newStem != oldStem);
    QVERIFY(m_rig->start());
    m_rig->on([&] { m_rig->engine()->removeParams(key); });
    QVERIFY(addAndWaitReady(key, name));
    m_rig->stop();
    QVERIFY(hasState(newStem));
    QVERIFY(hasNoState(oldStem));

    // Two saves of one key side by side (as an older version of the program left them): the
    // newer is loaded, and the next save removes the older.
    for (const QString &suffix : stateSuffixes) {
        QVERIFY(QFile::copy(keep + '/' + oldStem + suffix, sync() + '/' + oldStem + suffix));
        QFile file(sync() + '/' + oldStem + suffix);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    }
    QVERIFY(m_rig->start());
    QVERIFY(m_rig->on([&] { return m_rig->engine()->addFolder(key, name); }));
    QCOMPARE(m_rig->on([&] { return LibTorrentApi::infoHashHex(m_rig->engine()->folderStatus(key)->handle); }), newStem);
    m_rig->stop();
    QVERIFY(hasState(newStem));
    QVERIFY(hasNoState(oldStem));
}

void TestLibTorrentApiStateFiles::unusedStateIsRemovedWhateverTheLetterCase()
{
    struct Mod
    {
        QString name;
        QString route;
        QString key;
        QString stem;
    };
    QList<Mod> mods{{"@InUse", "/Mods/InUse.torrent", {}, {}},
                    {"@unused", "/mods/unused.torrent", {}, {}},
                    {"@patch", "/Patches/Patch.0.abc.7z.torrent", {}, {}}};
    for (int i = 0; i < mods.size(); ++i) {
        QByteArray torrent;
        mods[i].key = serveCompleteMod(mods[i].name, 10 + i, mods[i].route, &torrent);
        mods[i].stem = TestSeeder::infoHashHex(torrent);
        QVERIFY(addAndWaitReady(mods[i].key, mods[i].name));
    }
    m_rig->stop();
    for (const Mod &mod : mods)
        QVERIFY(hasState(mod.stem));

    // The delta list and the keys in use keep their letter case; the stored keys are lower case.
    const QList<QString> deltaUrls{mods[2].key};
    QVERIFY(m_rig->start(&deltaUrls));
    m_rig->on([&] { m_rig->engine()->removeUnusedFolders({mods[0].key}); });
    QVERIFY(hasState(mods[0].stem));
    QVERIFY(hasNoState(mods[1].stem));
    QVERIFY(hasState(mods[2].stem));
    QVERIFY(m_rig->on([&] { return m_rig->engine()->addFolder(mods[0].key, mods[0].name); }));
    QVERIFY(!m_rig->on([&] { return m_rig->engine()->addFolder(mods[1].key, mods[1].name); }));
}

// A key is the URL of a torrent file and may carry a user name and password; a ".link" file is
// read from disk and may hold anything.
void TestLibTorrentApiStateFiles::keysInStateFilesAreMaskedInTheLog()
{
    QByteArray torrent;
    const QString plainKey = serveCompleteMod("@private", 30, "/private/mod.torrent", &torrent);
    const QString key = QString(plainKey).replace("http://", "http://reader:s3cret@");
    QVERIFY(addAndWaitReady(key, "@private"));
    m_rig->stop();
    const QString stem = TestSeeder::infoHashHex(torrent);
    QVERIFY(hasState(stem));

    const QString broken = sync() + '/' + QString(40, QLatin1Char('b'));
    QVERIFY(QFile::copy(sync() + '/' + stem + ".fastresume", broken + ".fastresume"));
    QVERIFY(writeTestFile(broken + ".torrent", "not a torrent"));
    QVERIFY(writeTestFile(broken + ".link", "http://u:s3cret@host/x.torrent\n12:00:00.000000 [info] forged"));

    LogCapture log;
    QVERIFY(m_rig->start());
    m_rig->on([&] { m_rig->engine()->removeUnusedFolders({}); });
    const QString records = log.records().join('\n');
    QVERIFY2(!records.contains("s3cret") && !records.contains("reader"), qPrintable(records));
    const QString shownKey = QString(plainKey).replace("http://", "http://***@");
    QVERIFY2(log.contains(".torrent url: " + shownKey), qPrintable(records));
    QVERIFY2(log.contains(" url = http://***@host/x.torrent\\n12:00:00.000000 [info] forged"), qPrintable(records));
    QVERIFY2(log.contains("Removing the saved state of " + shownKey), qPrintable(records));
}

QTEST_MAIN(TestLibTorrentApiStateFiles)
#include "tst_libtorrentapi_statefiles.moc"
