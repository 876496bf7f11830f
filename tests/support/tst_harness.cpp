/*
 * Tests the shared test helpers themselves: the local HTTP server, the torrent seeder and tracker,
 * and the call that runs a function on another thread. The HTTP tests set a route or behaviour on
 * a server, send it a request through fetch() or a raw socket, then check both the answer and what
 * the server counted. The torrent tests build mod folders from a seed and compare them by
 * folderDigest(), once after a real transfer between two sessions. Each test builds its own
 * servers, sessions and folders, so the tests share no state and need no order.
 */
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <libtorrent/torrent_status.hpp>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QTemporaryDir>

#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "TestWait.h"

namespace {

struct Fetched
{
    bool finished = false;
    // Stays 0 when no response header arrived, because a missing attribute converts to 0.
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};

// A GET from the test's own thread with a transfer limit, so a silent server cannot hang it.
Fetched fetch(const QString &url, int transferTimeoutMs = 3000)
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply *reply = manager.get(request);
    QByteArray body;
    // Collected as it arrives, because a reply cancelled by its transfer limit is closed and its
    // buffer can no longer be read. This keeps the part of the body that came before a cut.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] { body += reply->readAll(); });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // Waits 2000 ms longer than the transfer limit, so the request's own timeout ends it first:
    // with 800 ms the wait lasts up to 2800 ms.
    finished.wait(transferTimeoutMs + 2000);
    Fetched result;
    // State, status and error are read before abort() below, which would turn an unfinished reply
    // into a cancelled one.
    result.finished = reply->isFinished();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    if (reply->isOpen())
        body += reply->readAll();
    result.body = body;
    reply->abort();
    // Deleted here, while the manager that is its parent and the body its lambda writes to still
    // exist.
    delete reply;
    return result;
}

// Relative path -> SHA-1 of every file below the folder.
QHash<QString, QByteArray> folderDigest(const QString &folder)
{
    QHash<QString, QByteArray> digest;
    // Hidden files are included, so a leftover hidden file also makes two folders differ. Empty
    // folders leave no entry.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        QFile file(it.filePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QCryptographicHash hash(QCryptographicHash::Sha1);
        hash.addData(&file);
        // Keys are relative to the folder, so copies under different roots compare equal.
        digest.insert(QDir(folder).relativeFilePath(it.filePath()), hash.result());
    }
    return digest;
}

} // namespace

class TestHarness : public QObject
{
    Q_OBJECT

private slots:
    void httpBehaviours_data();
    void httpBehaviours();
    void httpCountsWithoutQueryAndServesABlockedThread();
    void httpStopsPromptlyWithStalledConnections();
    void modFolderIsDeterministic();
    void seederServesAPlainSession_data();
    void seederServesAPlainSession();
    void runOnReturnsAndFailsOnTimeout();
};

void TestHarness::httpBehaviours_data()
{
    QTest::addColumn<TestHttpServer::Behaviour>("behaviour");
    QTest::addColumn<bool>("finishes");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("bodyStart"); // empty: not checked

    using B = TestHttpServer::Behaviour;
    QTest::newRow("normal") << B::Normal << true << 200 << QByteArray("d8:announce");
    QTest::newRow("not found") << B::NotFound << true << 404 << QByteArray("<!DOCTYPE html>");
    QTest::newRow("garbage") << B::Garbage << true << 200 << QByteArray("\xff\xfe");
    // Only the cancelled request and an empty body are checked for this row; its status is not
    // compared.
    QTest::newRow("stall") << B::Stall << false << 0 << QByteArray();
    QTest::newRow("cut off") << B::CutOff << false << 200 << QByteArray("d8:announce");
}

void TestHarness::httpBehaviours()
{
    QFETCH(TestHttpServer::Behaviour, behaviour);
    QFETCH(bool, finishes);
    QFETCH(int, status);
    QFETCH(QByteArray, bodyStart);

    TestHttpServer server;
    QVERIFY(server.listen());
    // 11 + 4000 + 1 = 4012 bytes, long enough that a cut-off answer can hold the start and still
    // be visibly short.
    const QByteArray body = "d8:announce" + QByteArray(4000, 'x') + "e";
    server.setRoute("/mods/a.torrent", body);
    server.setBehaviour("/mods/a.torrent", behaviour);

    // Rows that never finish run into the client's limit, so they get 800 ms instead of 3000 to
    // keep the test short.
    const Fetched result = fetch(server.url("/mods/a.torrent"), finishes ? 3000 : 800);
    // The request is counted whatever the answer, and exactly once: a repeated request would show
    // as 2.
    QCOMPARE(server.requestCount("/mods/a.torrent"), 1);
    if (finishes) {
        QCOMPARE(result.status, status);
        QVERIFY(result.body.startsWith(bodyStart));
        if (behaviour == TestHttpServer::Behaviour::Normal)
            QCOMPARE(result.body, body);
        if (behaviour == TestHttpServer::Behaviour::Garbage)
            QVERIFY(result.body != body && result.body.size() > 16);
    } else {
        // The client gives up on its own limit; the server never completes the answer.
        QCOMPARE(result.error, QNetworkReply::OperationCanceledError);
        if (behaviour == TestHttpServer::Behaviour::CutOff) {
            // The header and the start of the body got through before the cut, so the status is
            // 200 although the request failed.
            QCOMPARE(result.status, status);
            QVERIFY(result.body.startsWith(bodyStart));
            QVERIFY(result.body.size() < body.size());
        } else {
            QVERIFY(result.body.isEmpty());
        }
    }
}

void TestHarness::httpCountsWithoutQueryAndServesABlockedThread()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/repositories.json", "{\"a\":1}");

    // A raw blocking socket: the test's thread runs no events while it waits for the answer.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(socket.waitForConnected(3000));
    socket.write("GET /repositories.json?key=secret HTTP/1.1\r\nHost: x\r\nUser-Agent: probe\r\n\r\n");
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    // The answer may come in several pieces, so reading goes on until the body is there or about 5
    // s have passed.
    while (!answer.contains("{\"a\":1}") && timer.elapsed() < 5000) {
        if (socket.waitForReadyRead(500))
            answer += socket.readAll();
    }
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
    QVERIFY(answer.endsWith("{\"a\":1}"));

    QCOMPARE(server.requestCount("/repositories.json"), 1);
    // The lookup drops the query too: another query on the same path finds the same single
    // request.
    QCOMPARE(server.requestCount("/repositories.json?other=query"), 1);
    // Sent as User-Agent, found under the lower-case name.
    QCOMPARE(server.lastRequestHeader("/repositories.json", "user-agent"), QByteArray("probe"));

    // Unknown paths are counted and answered with the 404 page.
    const Fetched missing = fetch(server.url("/nothing%20here"));
    QCOMPARE(missing.status, 404);
    // Requested with %20 but counted under the decoded path, with a space.
    QCOMPARE(server.requestCount("/nothing here"), 1);
}

void TestHarness::httpStopsPromptlyWithStalledConnections()
{
    QElapsedTimer timer;
    {
        auto server = std::make_unique<TestHttpServer>();
        QVERIFY(server->listen());
        server->setBehaviour("/stall", TestHttpServer::Behaviour::Stall);
        // This end stays open while the server is destroyed, so the server cannot rely on the
        // client hanging up first.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server->port());
        QVERIFY(socket.waitForConnected(3000));
        socket.write("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
        QVERIFY(socket.waitForBytesWritten(3000));
        // The server must have taken the request before it is destroyed, or the test would only
        // cover an idle connection.
        QTRY_COMPARE_WITH_TIMEOUT(server->requestCount("/stall"), 1, 3000);

        timer.start();
        server.reset();
        QVERIFY(timer.elapsed() < 2000);
        // The stalled connection was closed by the server's end.
        QVERIFY(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(3000));
    }
}

void TestHarness::modFolderIsDeterministic()
{
    QTemporaryDir first;
    QTemporaryDir second;
    ModFolderLayout layout;
    layout.seed = 7;
    // 204803 bytes, deliberately not a multiple of 1024.
    layout.dataBytes = 200 * 1024 + 3;
    const QByteArray a = TestSeeder::makeModFolder(first.path(), "@mod", layout);
    const QByteArray b = TestSeeder::makeModFolder(second.path(), "@mod", layout);
    // Two empty results would also compare equal, so an empty one is ruled out first.
    QVERIFY(!a.isEmpty());
    QCOMPARE(a, b);
    QCOMPARE(folderDigest(first.path()), folderDigest(second.path()));

    const QHash<QString, qint64> files = TestSeeder::torrentFiles(a);
    // The default of -1 tells a missing entry from a file of size 0.
    QCOMPARE(files.value("@mod/empty.txt", -1), 0);
    QVERIFY(files.contains("@mod/addons/extra/data_1.bin"));
    qint64 total = 0;
    for (qint64 size : files)
        total += size;
    // The data files together hold exactly dataBytes; mod.cpp comes on top and empty.txt adds
    // nothing.
    QCOMPARE(total, layout.dataBytes + QFileInfo(first.filePath("@mod/mod.cpp")).size());

    QTemporaryDir third;
    layout.seed = 8;
    // Same name and size, other seed: the info-hash covers the piece hashes, so changed content
    // alone must change it.
    QVERIFY(TestSeeder::infoHash(TestSeeder::makeModFolder(third.path(), "@mod", layout))
            != TestSeeder::infoHash(a));
}

void TestHarness::seederServesAPlainSession_data()
{
    QTest::addColumn<bool>("viaTracker");
    QTest::newRow("direct connection") << false;
    QTest::newRow("tracker") << true;
}

void TestHarness::seederServesAPlainSession()
{
    QFETCH(bool, viaTracker);

    TestHttpServer server;
    QVERIFY(server.listen());
    TestTracker tracker(server);
    TestSeeder seeder;
    TestSeeder downloader;
    QVERIFY(seeder.port() != 0);
    QVERIFY(downloader.port() != 0 && downloader.port() != seeder.port());
    tracker.addFixedPeer(seeder.port());

    QTemporaryDir source;
    QTemporaryDir target;
    ModFolderLayout layout;
    // The direct row leaves the torrent without a tracker and joins the two sessions by
    // connectPeer() below.
    layout.trackerUrl = viaTracker ? tracker.announceUrl() : QString();
    const QByteArray torrent = TestSeeder::makeModFolder(source.path(), "@seeded", layout);
    const lt::sha1_hash hash = seeder.seed(torrent, source.path());
    QVERIFY(!hash.is_all_zeros());

    QCOMPARE(downloader.addTorrent(torrent, target.path()), hash);
    if (!viaTracker)
        QVERIFY(downloader.connectPeer(hash, "127.0.0.1", seeder.port()));
    QTRY_VERIFY_WITH_TIMEOUT(downloader.status(hash).state == lt::torrent_status::seeding, 30000);
    if (viaTracker)
        QVERIFY(tracker.announceCount(TestSeeder::infoHashHex(torrent)) >= 1);
    // Shows that the data really came from the seeder and was not already in the target folder.
    QVERIFY(seeder.uploadedBytes(hash) >= layout.dataBytes);

    // A torrent can count as seeding before its last blocks are on disk, so the files are compared
    // only after a flush.
    QVERIFY(downloader.flushWrites(hash));
    QCOMPARE(folderDigest(target.path()), folderDigest(source.path()));

    QVERIFY(seeder.remove(hash));
    // Removing drops the torrent from the session but leaves its files in place.
    QVERIFY(!seeder.handle(hash).is_valid());
    QVERIFY(QFile::exists(source.filePath("@seeded/mod.cpp")));
}

void TestHarness::runOnReturnsAndFailsOnTimeout()
{
    QThread worker;
    worker.setObjectName("harness worker");
    worker.start();
    const auto onWorker = TestWait::runOn(&worker, [] { return QThread::currentThread()->objectName(); });
    QCOMPARE(onWorker, QString("harness worker"));
    // Called for its own thread, runOn() must not wait for an event loop that this very call is
    // blocking.
    QVERIFY(TestWait::runOn(QThread::currentThread(), [] {}));
    worker.quit();
    QVERIFY(worker.wait(5000));

    // A thread whose loop has ended never answers: the call gives up at its deadline, and the
    // abandoned function does not run once the loop turns again.
    bool ran = false;
    QElapsedTimer timer;
    timer.start();
    // Applies to the next check on this thread, which has to be a failing one inside runOn(). If
    // runOn() timed out without failing a check, the expectation would fall on QVERIFY(!answered),
    // whose pass would then be reported as unexpected.
    QEXPECT_FAIL("", "the worker's event loop is not running", Continue);
    const bool answered = TestWait::runOn(&worker, [&ran] { ran = true; }, 300);
    QVERIFY(!answered);
    QVERIFY(timer.elapsed() < 3000);
    worker.start();
    // A full round trip through the restarted loop: a call left over from before would have run by
    // now, so the check of ran below means something.
    QVERIFY(TestWait::runOn(&worker, [] {}));
    QVERIFY(!ran);
    worker.quit();
    // A QThread must not be destroyed while it runs, so the thread is waited for before it goes
    // out of scope.
    QVERIFY(worker.wait(5000));
}

QTEST_GUILESS_MAIN(TestHarness)
#include "tst_harness.moc"
