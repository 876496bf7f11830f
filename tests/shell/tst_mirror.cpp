#include <csignal>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "ProgramRun.h"
#include "TestHttpServer.h"
#include "TestTracker.h"

using namespace ProgramRun;

namespace {

using Snapshot = QMap<QString, QByteArray>;


QByteArray fetch(const QString &url)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(url))));
    if (!TestWait::waitUntil([&reply] { return reply->isFinished(); }, 30000))
        return {};
    return reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
}

// A TCP port nobody listens on at the moment.
quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

// The mirror end to end, as a community's server runs it: the real executable mirrors the demo
// community into a folder, seeds it to another BitTorrent client, ends on SIGTERM and resumes from
// its saved state, and ends on a hang-up just as orderly.
class TestMirror : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void mirrorsEveryModAndThePatch();
    void seedsToAnotherClient();
    void endsOnSigtermAndResumes();
    void endsOnHangUpWithItsStateSaved();
    void mirrorsFromAnAddressOnlyDocument();

private:
    void startMirror(const QString &stem);
    // Waits until the mirror has every mod and goes on to the patches, or has ended.
    bool waitMirroringPatches();
    QString mirrorLog() const { return m_root.filePath(m_stem + ".out"); }

    QTemporaryDir m_root;
    Demo m_demo;
    TestHttpServer m_documentServer;
    QJsonObject m_document;
    QString m_home;
    QString m_mirror;
    quint16 m_port = 0;
    QProcess m_program;
    QString m_stem;
};

void TestMirror::initTestCase()
{
    QVERIFY(m_root.isValid());
    QString error;
    QVERIFY2(m_demo.start(QStringLiteral(DEMO_COMMUNITY_EXECUTABLE), m_root.filePath("demo"), &error),
             qPrintable(error));

    // The community's document, served by this test with a newer program version added; its
    // "updateUrl" leads here, so the refresh keeps the version entries.
    m_document = QJsonDocument::fromJson(m_demo.document()).object();
    QVERIFY(m_documentServer.listen());
    m_document.insert("updateUrl", m_documentServer.url("/repositories.json"));
    m_document.insert("latestVersion", "9.1");
    m_document.insert("versionUrl", "https://downloads.example.org/morvane");
    const QByteArray document = QJsonDocument(m_document).toJson();
    m_documentServer.setRoute("/repositories.json", document);

    m_home = m_root.filePath("home");
    m_mirror = m_root.filePath("mirror");
    QVERIFY(QDir().mkpath(m_mirror));
    QVERIFY(writeHome(m_home, document));
    QVERIFY(QFile::setPermissions(m_home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                              | QFile::ExeOther));
    m_port = freePort();
    QVERIFY(m_port != 0);
}

void TestMirror::cleanupTestCase()
{
    if (m_program.state() != QProcess::NotRunning) {
        m_program.kill();
        m_program.waitForFinished(30000);
    }
}

void TestMirror::startMirror(const QString &stem)
{
    m_stem = stem;
    start(m_program, MORVANE_EXECUTABLE, {"--mirror", m_mirror, "--port", QString::number(m_port)},
          environment(m_home), m_root.filePath(stem));
}

bool TestMirror::waitMirroringPatches()
{
    return TestWait::waitUntil([&] {
        return m_program.state() != QProcess::Running
            || logHas(mirrorLog(), "All mods downloaded. Mirroring delta patches ...");
    }, 120000);
}

// Every mod of both repositories, the optional one too, and the delta patch arrive byte for byte.
void TestMirror::mirrorsEveryModAndThePatch()
{
    startMirror("first");
    QVERIFY(m_program.waitForStarted(30000));

    const QString community = m_demo.communityFolder();
    const QStringList mods = QDir(community + "/mods").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(mods.size(), 3);
    const Snapshot patches = folderSnapshot(community + "/patches");
    QCOMPARE(patches.size(), 1);

    const auto mirrored = [&] {
        for (const QString &mod : mods) {
            if (folderSnapshot(m_mirror + "/" + mod) != folderSnapshot(community + "/mods/" + mod))
                return false;
        }
        return folderSnapshot(m_mirror + "/morvane_patches") == patches;
    };
    QVERIFY2(TestWait::waitUntil([&] { return m_program.state() != QProcess::Running || mirrored(); }, 180000),
             qPrintable(logLines(mirrorLog()).join('\n')));
    QVERIFY2(m_program.state() == QProcess::Running, qPrintable(logLines(mirrorLog()).join('\n')));
    QVERIFY(logHas(mirrorLog(), "All mods downloaded. Mirroring delta patches ..."));
    QVERIFY(logHas(mirrorLog(), "Delta updates enabled due to the mirror mode."));
    // The update the mirror cannot ask about is one line with the version and its page.
    QVERIFY(logHas(mirrorLog(), "A new version of Morvane is available: 9.1 at https://downloads.example.org/morvane"));
}

// Another client, told of no peer but the mirror (no tracker of the community, no DHT, no local
// discovery, no peer exchange), downloads a mod from it alone.
void TestMirror::seedsToAnotherClient()
{
    const QString aria2 = QStandardPaths::findExecutable("aria2c");
    if (aria2.isEmpty())
        QSKIP("aria2c is not installed (scripts/install-deps.sh installs it)");
    QCOMPARE(m_program.state(), QProcess::Running);

    const QJsonObject mod = m_document.value("repositories").toArray().at(0).toObject()
                                .value("mods").toArray().at(0).toObject();
    const QString name = mod.value("name").toString();
    const QByteArray torrent = fetch(mod.value("key").toString());
    QVERIFY(!torrent.isEmpty());
    const QString torrentFile = m_root.filePath("aria2.torrent");
    QVERIFY(writeTestFile(torrentFile, torrent));

    // A tracker of this test's own that names only the mirror.
    TestHttpServer trackerServer;
    QVERIFY(trackerServer.listen());
    TestTracker tracker(trackerServer);
    tracker.addFixedPeer(m_port);

    const QString target = m_root.filePath("aria2");
    QProcess client;
    client.setStandardInputFile(QProcess::nullDevice());
    client.setStandardOutputFile(m_root.filePath("aria2.out"));
    client.setStandardErrorFile(m_root.filePath("aria2.err"));
    client.start(aria2, {"--dir=" + target, "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                         "--enable-peer-exchange=false", "--bt-exclude-tracker=*",
                         "--bt-tracker=" + tracker.announceUrl(), "--listen-port=" + QString::number(freePort()),
                         "--seed-time=0", "--check-integrity=true", "--console-log-level=warn",
                         "--summary-interval=0", "--bt-stop-timeout=120", torrentFile});
    QVERIFY(client.waitForStarted(30000));
    QVERIFY(TestWait::waitUntil([&] { return client.state() == QProcess::NotRunning; }, 180000));
    QVERIFY2(client.exitCode() == 0, readTestFile(m_root.filePath("aria2.out")).constData());
    QCOMPARE(folderSnapshot(target + "/" + name), folderSnapshot(m_demo.communityFolder() + "/mods/" + name));
}

// SIGTERM ends the mirror in order, with its state saved; the next start resumes from that state
// instead of hashing every mod again. To tell the two apart, one byte of a mirrored file is
// changed behind the engine's back, with its size and time kept: a recheck from zero would find
// and repair it, a resume trusts the saved state and leaves it.
void TestMirror::endsOnSigtermAndResumes()
{
    QCOMPARE(m_program.state(), QProcess::Running);
    QVERIFY(sendSignal(m_program, SIGTERM));
    QVERIFY(m_program.waitForFinished(60000));
    QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.exitCode(), 0);
    const QStringList lines = logLines(mirrorLog());
    QVERIFY2(message(lines.last()).startsWith("Safe subpaths: "), qPrintable(lines.last()));
    QVERIFY(logHas(mirrorLog(), "libtorrent shutdown"));
    // Resume data for the three mods and the patch.
    QCOMPARE(QDir(m_home + "/settings/sync").entryList({"*.fastresume"}, QDir::Files).size(), 4);
    // The program folder holds the servers' passwords (the document) and the launch parameters
    // (the settings file): it was made open to others as an older version left it, and now it and
    // every file the mirror wrote there are the owner's alone.
    const QFile::Permissions userBits = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    QCOMPARE(QFile::permissions(m_home) & ~userBits, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDirIterator written(m_home + "/settings", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int files = 0;
    while (written.hasNext()) {
        const QString path = written.next();
        ++files;
        QVERIFY2((QFile::permissions(path) & ~userBits) == (QFile::ReadOwner | QFile::WriteOwner), qPrintable(path));
    }
    // The document, the settings file and three files for each of the four torrents.
    QCOMPARE(files, 14);

    const QString file = m_mirror + "/@demo_maps/addons/data_0.bin";
    QFile changed(file);
    QVERIFY(changed.open(QIODevice::ReadWrite));
    const QDateTime modified = changed.fileTime(QFileDevice::FileModificationTime);
    QVERIFY(changed.seek(1000));
    const char original = changed.peek(1).at(0);
    const char flipped = char(~original);
    QVERIFY(changed.write(&flipped, 1) == 1);
    changed.close();
    QVERIFY(changed.open(QIODevice::ReadWrite));
    QVERIFY(changed.setFileTime(modified, QFileDevice::FileModificationTime));
    changed.close();

    startMirror("second");
    QVERIFY(m_program.waitForStarted(30000));
    QVERIFY2(waitMirroringPatches(), qPrintable(logLines(mirrorLog()).join('\n')));
    QVERIFY(logHas(mirrorLog(), "Loaded @demo_maps from " + m_home + "/settings/sync/"));
    QFile reread(file);
    QVERIFY(reread.open(QIODevice::ReadOnly));
    QVERIFY(reread.seek(1000));
    QCOMPARE(reread.read(1).at(0), flipped);

    QVERIFY(sendSignal(m_program, SIGINT));
    QVERIFY(m_program.waitForFinished(60000));
    QCOMPARE(m_program.exitCode(), 0);
}

// The terminal a mirror was started from is closed: the hang-up ends it like SIGTERM, with the
// engine's state saved for the next start.
void TestMirror::endsOnHangUpWithItsStateSaved()
{
    startMirror("third");
    QVERIFY(m_program.waitForStarted(30000));
    QVERIFY2(waitMirroringPatches(), qPrintable(logLines(mirrorLog()).join('\n')));
    // The state files are written at the end alone: gone now, they must be there again after it.
    const QStringList links = QDir(m_home + "/settings/sync").entryList({"*.link"}, QDir::Files);
    QCOMPARE(links.size(), 4);
    for (const QString &link : links)
        QVERIFY(QFile::remove(m_home + "/settings/sync/" + link));

    QVERIFY(sendSignal(m_program, SIGHUP));
    QVERIFY(m_program.waitForFinished(60000));
    QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.exitCode(), 0);
    const QStringList lines = logLines(mirrorLog());
    QVERIFY(logHas(mirrorLog(), QString("Signal %1 received; shutting down").arg(SIGHUP)));
    QVERIFY(logHas(mirrorLog(), "libtorrent shutdown"));
    QVERIFY2(message(lines.last()).startsWith("Safe subpaths: "), qPrintable(lines.last()));
    QCOMPARE(QDir(m_home + "/settings/sync").entryList({"*.link"}, QDir::Files), links);
}

// A program folder whose document names only the community's address: the mirror fetches the
// community's document at start and mirrors every mod and the patch it lists.
void TestMirror::mirrorsFromAnAddressOnlyDocument()
{
    const QString home = m_root.filePath("address-home");
    const QString mirror = m_root.filePath("address-mirror");
    QVERIFY(QDir().mkpath(mirror));
    const QJsonObject address{{"updateUrl", m_documentServer.url("/repositories.json")}};
    QVERIFY(writeHome(home, QJsonDocument(address).toJson()));
    const QString stem = m_root.filePath("address");
    QProcess program;
    start(program, MORVANE_EXECUTABLE, {"--mirror", mirror, "--port", QString::number(freePort())},
          environment(home), stem);
    QVERIFY(program.waitForStarted(30000));

    const QString community = m_demo.communityFolder();
    const QStringList mods = QDir(community + "/mods").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(mods.size(), 3);
    const auto mirrored = [&] {
        for (const QString &mod : mods) {
            if (folderSnapshot(mirror + "/" + mod) != folderSnapshot(community + "/mods/" + mod))
                return false;
        }
        return folderSnapshot(mirror + "/morvane_patches") == folderSnapshot(community + "/patches");
    };
    const QString log = stem + ".out";
    QVERIFY2(TestWait::waitUntil([&] { return program.state() != QProcess::Running || mirrored(); }, 180000),
             qPrintable(logLines(log).join('\n') + '\n' + QString::fromUtf8(readTestFile(stem + ".err"))));
    QVERIFY2(program.state() == QProcess::Running, qPrintable(logLines(log).join('\n')));
    QCOMPARE(QJsonDocument::fromJson(readTestFile(home + "/settings/repositories.json")).object(), m_document);

    QVERIFY(sendSignal(program, SIGTERM));
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestMirror)
#include "tst_mirror.moc"
