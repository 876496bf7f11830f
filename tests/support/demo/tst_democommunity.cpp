/*
 * Runs the demo executable as a child process and checks it from outside, through its files, HTTP
 * and BitTorrent. initTestCase() starts it once, waits for its URL file and keeps the URL and
 * document for the later tests. Qt Test runs the slots in the order they are declared, and the
 * ones in between need the process alive, so the slot that ends it comes last.
 */
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "TestFiles.h"
#include "TestSeeder.h"
#include "TestWait.h"
#include "sync/DeltaPatchName.h"

namespace {

// Returns an empty array on a time-out or a network error, so callers check the content instead of
// an error code. Waiting through waitUntil() keeps the event loop turning, without which the reply
// would never finish.
QByteArray fetch(const QString &url)
{
    QNetworkAccessManager manager;
    // Keeps a proxy configured on the machine from taking the loopback request.
    manager.setProxy(QNetworkProxy::NoProxy);
    // Declared after the manager, so the reply is deleted first. The manager is its parent and
    // would otherwise delete it too.
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(url))));
    if (!TestWait::waitUntil([&reply] { return reply->isFinished(); }, 30000))
        return {};
    return reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
}

} // namespace

// The demo community as the run script starts it: the real executable, asked questions only
// over loopback HTTP and BitTorrent.
class TestDemoCommunity : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void servesADocumentThatParses();
    void writesAProgramFolderThatLeadsToIt();
    void seedsAModByteForByte();
    // Has to stay last, since the demo serves nothing afterwards.
    void endsWithZeroOnSigterm();

private:
    // Declared before m_demo, so the process is destroyed, and thereby ended, before its folder is
    // removed.
    QTemporaryDir m_root;
    QProcess m_demo;
    QString m_url;
    QByteArray m_document;
};

// A failure here makes Qt Test skip the other tests, so they can rely on m_url and m_document
// being set.
void TestDemoCommunity::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_demo.setProgram(QStringLiteral(DEMO_COMMUNITY_EXECUTABLE));
    m_demo.setArguments({"--folder", m_root.filePath("community"), "--home", m_root.filePath("home"),
                         "--url-file", m_root.filePath("url")});
    m_demo.setStandardInputFile(QProcess::nullDevice());
    m_demo.setStandardOutputFile(m_root.filePath("demo.out"));
    // Kept in a file so that its text can serve as the failure message when the demo exits early.
    m_demo.setStandardErrorFile(m_root.filePath("demo.err"));
    m_demo.start();
    QVERIFY(m_demo.waitForStarted(30000));
    // Generating the patch runs 7-Zip and xdelta3; be generous under load.
    QVERIFY2(TestWait::waitUntil([this] {
                 // Also stops waiting when the process has ended, so a failed start is reported at
                 // once and not after the full 180 seconds.
                 return QFileInfo::exists(m_root.filePath("url")) || m_demo.state() == QProcess::NotRunning;
             }, 180000),
             "the demo community wrote no URL within 180 s");
    QVERIFY2(m_demo.state() == QProcess::Running, readTestFile(m_root.filePath("demo.err")).constData());
    // The demo writes this file after the program folder, so once it exists the home folder is
    // complete too. Trimming drops the newline that follows the URL.
    m_url = QString::fromUtf8(readTestFile(m_root.filePath("url"))).trimmed();
    QVERIFY(m_url.startsWith("http://127.0.0.1:"));
    m_document = fetch(m_url);
    QVERIFY(!m_document.isEmpty());
}

void TestDemoCommunity::servesADocumentThatParses()
{
    QJsonParseError error;
    const QJsonObject document = QJsonDocument::fromJson(m_document, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.value("updateUrl").toString(), m_url);

    const QJsonArray repositories = document.value("repositories").toArray();
    QCOMPARE(repositories.size(), 2);
    QSet<QString> keys;
    int optional = 0;
    int entries = 0;
    for (const QJsonValue &repository : repositories) {
        QVERIFY(!repository.toObject().value("name").toString().isEmpty());
        for (const QJsonValue &value : repository.toObject().value("mods").toArray()) {
            const QJsonObject mod = value.toObject();
            ++entries;
            keys.insert(mod.value("key").toString());
            // Counts entries, not distinct mods; an optional mod listed in both repositories would
            // count twice.
            optional += mod.value("optional").toBool() ? 1 : 0;
            QVERIFY(mod.value("fileSize").toInteger() > 0);
            // Every key is a torrent file the server hands out.
            const QByteArray torrent = fetch(mod.value("key").toString());
            QVERIFY2(!TestSeeder::infoHash(torrent).is_all_zeros(), qPrintable(mod.value("key").toString()));
            // The hash gives its keys in no fixed order, so this checks one arbitrary path, such
            // as one below @demo_maps/.
            QVERIFY(TestSeeder::torrentFiles(torrent).keys().first().startsWith(mod.value("name").toString() + "/"));
        }
    }
    // Core and maps in one repository plus core and sounds in the other make four entries but
    // three distinct keys, provided the shared mod has the same key in both.
    QCOMPARE(keys.size(), 3);
    QCOMPARE(entries, 4); // one mod shared by both repositories
    QCOMPARE(optional, 1);

    const QJsonArray delta = document.value("deltaUpdates2").toArray();
    QCOMPARE(delta.size(), 1);
    const DeltaPatchName patch = DeltaPatchName::fromUrl(delta.first().toString());
    QVERIFY(patch.isValid());
    QCOMPARE(patch.modName, QStringLiteral("@demo_core"));
    QCOMPARE(patch.index, 0);
    const QByteArray patchTorrent = fetch(delta.first().toString());
    // A torrent of a single file has no folder in its paths, so its only key must equal the file
    // name rebuilt from the URL.
    QCOMPARE(TestSeeder::torrentFiles(patchTorrent).keys(), QStringList{patch.fileName()});
}

// The setting names are spelled out here instead of taken from SettingsKeys, so a change to those
// constants shows up as a failure.
void TestDemoCommunity::writesAProgramFolderThatLeadsToIt()
{
    const QString home = m_root.filePath("home");
    QCOMPARE(readTestFile(home + "/settings/repositories.json"), m_document);
    QSettings ini(home + "/settings/Morvane/Morvane.ini", QSettings::IniFormat);
    QCOMPARE(ini.value("modDownloadPath").toString(), home + "/mods");
    QVERIFY(QFileInfo(home + "/mods").isDir());
    QCOMPARE(ini.value("Demo Community/checked").toBool(), true);
    QCOMPARE(ini.value("Demo Training/checked").toBool(), true);
}

void TestDemoCommunity::seedsAModByteForByte()
{
    const QJsonObject document = QJsonDocument::fromJson(m_document).object();
    // The second entry of the second repository is @demo_sounds, the optional mod and the smallest
    // in the plan.
    const QJsonObject mod =
        document.value("repositories").toArray().at(1).toObject().value("mods").toArray().at(1).toObject();
    const QString name = mod.value("name").toString();
    const QByteArray torrent = fetch(mod.value("key").toString());

    // A peer that knows nothing but the torrent: it finds the seeder through the tracker.
    TestSeeder downloader;
    // Nothing has been written to this folder, so every byte compared below came from the seeder.
    const QString target = m_root.filePath("download");
    const lt::sha1_hash hash = downloader.addTorrent(torrent, target);
    QVERIFY(!hash.is_all_zeros());
    // Waiting this way also turns the event loop that pumps the downloader's alerts, which fill
    // the log shown on failure.
    QVERIFY2(TestWait::waitUntil([&] { return downloader.status(hash).is_seeding; }, 120000),
             qPrintable(downloader.alertLog().join('\n')));
    // Seeding means every piece passed its hash, not that its last blocks are in the files yet.
    QVERIFY(downloader.flushWrites(hash));
    const QMap<QString, QByteArray> downloaded = folderSnapshot(target + "/" + name);
    // Two empty snapshots would compare equal, so an empty download has to be ruled out first.
    QVERIFY(!downloaded.isEmpty());
    QCOMPARE(downloaded, folderSnapshot(m_root.filePath("community/mods/" + name)));
}

// terminate() sends SIGTERM on Unix. A process killed by the signal would be reported as
// CrashExit, so a normal exit with code 0 shows that the demo handled it and left its event loop.
void TestDemoCommunity::endsWithZeroOnSigterm()
{
    m_demo.terminate();
    QVERIFY(m_demo.waitForFinished(60000));
    QCOMPARE(m_demo.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_demo.exitCode(), 0);
}

// Uses a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestDemoCommunity)
#include "tst_democommunity.moc"
