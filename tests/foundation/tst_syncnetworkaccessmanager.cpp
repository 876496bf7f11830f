#include <QElapsedTimer>
#include <QNetworkReply>
#include <QTcpServer>
#include <QtTest>

#include "LogCapture.h"
#include "TestHttpServer.h"
#include "foundation/SyncNetworkAccessManager.h"

// Blocking fetches from this (the main) thread against a loopback server on its own thread.
class TestSyncNetworkAccessManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void fetch_data();
    void fetch();
    void refusesOtherUrls_data();
    void refusesOtherUrls();
    void masksCredentials_data();
    void masksCredentials();
    void credentialsNeverReachTheLog();
    void refusesAFetchOnItsOwnThread();
    void threadAndShutdown();

private:
    TestHttpServer m_server;
};

namespace {
const QByteArray document = R"({"repositories": []})";

// A loopback port on which nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}
} // namespace

void TestSyncNetworkAccessManager::initTestCase()
{
    QVERIFY(m_server.listen());
    m_server.setRoute(QStringLiteral("/repositories.json"), document);
    m_server.setRoute(QStringLiteral("/server-error"), "<html>internal error</html>", 500);
    m_server.setRoute(QStringLiteral("/empty"), QByteArray());
    m_server.setRoute(QStringLiteral("/huge"), QByteArray(SyncNetworkAccessManager::maximumBodySize + 1, 'x'));
    m_server.setBehaviour(QStringLiteral("/missing"), TestHttpServer::Behaviour::NotFound);
    m_server.setBehaviour(QStringLiteral("/stall"), TestHttpServer::Behaviour::Stall);
    m_server.setRoute(QStringLiteral("/cut-off"), document);
    m_server.setBehaviour(QStringLiteral("/cut-off"), TestHttpServer::Behaviour::CutOff);
}

void TestSyncNetworkAccessManager::fetch_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("warning"); // the reason after "Unable to download <url>: "
    QTest::addColumn<bool>("timesOut");

    const auto url = [this](const char *path) { return m_server.url(QString::fromLatin1(path)); };
    QTest::newRow("200 with a body") << url("/repositories.json") << document << QString() << false;
    QTest::newRow("404 error page") << url("/missing") << QByteArray() << QStringLiteral("Error transferring")
                                    << false;
    QTest::newRow("500 error page") << url("/server-error") << QByteArray()
                                    << QStringLiteral("Error transferring") << false;
    QTest::newRow("empty answer") << url("/empty") << QByteArray() << QStringLiteral("empty answer") << false;
    QTest::newRow("over 64 MiB") << url("/huge") << QByteArray()
                                 << QStringLiteral("the answer is larger than 67108864 bytes") << false;
    QTest::newRow("refused connection")
        << QStringLiteral("http://127.0.0.1:%1/repositories.json").arg(closedPort()) << QByteArray()
        << QStringLiteral("Connection refused") << false;
    QTest::newRow("stall") << url("/stall") << QByteArray() << QStringLiteral("no complete answer within 3000 ms")
                           << true;
    QTest::newRow("body cut off") << url("/cut-off") << QByteArray()
                                  << QStringLiteral("no complete answer within 3000 ms") << true;
}

void TestSyncNetworkAccessManager::fetch()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, expected);
    QFETCH(QString, warning);
    QFETCH(bool, timesOut);

    SyncNetworkAccessManager manager;
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(manager.fetchBytes(url), expected);
    const qint64 elapsed = clock.elapsed();

    const QStringList infos = log.withSeverity(QStringLiteral("info"));
    const QStringList warnings = log.withSeverity(QStringLiteral("warning"));
    const QStringList errors = log.withSeverity(QStringLiteral("error"));
    if (warning.isEmpty()) {
        QCOMPARE(infos.size(), 1);
        QVERIFY(infos.first().startsWith(QStringLiteral("Downloaded ") + url + QLatin1Char(' ')));
        QVERIFY(warnings.isEmpty());
    } else {
        QVERIFY(infos.isEmpty());
        QCOMPARE(warnings.size(), 1);
        const QString prefix = QStringLiteral("Unable to download ") + url + QStringLiteral(": ");
        QVERIFY2(warnings.first().startsWith(prefix + warning), qPrintable(warnings.first()));
    }
    if (timesOut) {
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().startsWith(QStringLiteral("Request timeout from url ") + url + QLatin1Char(' ')));
        QVERIFY(elapsed >= SyncNetworkAccessManager::timeoutMs);
    } else {
        QVERIFY(errors.isEmpty());
    }
    QVERIFY(elapsed < SyncNetworkAccessManager::timeoutMs + 2000);
    // Every reply is gone once the fetch has returned (the manager's thread is idle now).
    QVERIFY(manager.findChildren<QNetworkReply *>().isEmpty());
}

void TestSyncNetworkAccessManager::refusesOtherUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("file") << QStringLiteral("file:///etc/hostname");
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/repositories.json");
    QTest::newRow("no scheme") << QStringLiteral("127.0.0.1/repositories.json");
    QTest::newRow("no host") << QStringLiteral("http:///repositories.json");
    QTest::newRow("empty") << QString();
}

void TestSyncNetworkAccessManager::refusesOtherUrls()
{
    QFETCH(QString, url);
    SyncNetworkAccessManager manager;
    LogCapture log;
    QVERIFY(manager.fetchBytes(url).isEmpty());
    QCOMPARE(log.matching(QStringLiteral(": not an http or https URL")).size(), 1);
    QCOMPARE(log.records().size(), 1);
}

void TestSyncNetworkAccessManager::masksCredentials_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("masked");
    QTest::newRow("user and password") << "https://user:secret@example.org/a@b?c=d@e"
                                       << "https://***@example.org/a@b?c=d@e";
    QTest::newRow("user only") << "http://user@example.org:8080/" << "http://***@example.org:8080/";
    QTest::newRow("'@' in the password") << "http://u:p@ss@example.org/x" << "http://***@example.org/x";
    QTest::newRow("unparsable") << "http://us er:pa ss@exa mple/%zz" << "http://***@exa mple/%zz";
    QTest::newRow("none") << "http://example.org/a?mail=x@y" << "http://example.org/a?mail=x@y";
    // A URL read from a file must not start a line of its own in the log.
    QTest::newRow("control characters") << "http://u:p@h/a\nb\r\tc\x01"
                                        << "http://***@h/a\\nb\\r\\tc\\x01";
}

void TestSyncNetworkAccessManager::masksCredentials()
{
    QFETCH(QString, url);
    QFETCH(QString, masked);
    QCOMPARE(SyncNetworkAccessManager::maskedUrl(url), masked);
}

void TestSyncNetworkAccessManager::credentialsNeverReachTheLog()
{
    SyncNetworkAccessManager manager;
    LogCapture log;
    const QString hostAndPort = QStringLiteral("127.0.0.1:%1").arg(m_server.port());
    QCOMPARE(manager.fetchBytes(QStringLiteral("http://mirror:hunter2@%1/repositories.json").arg(hostAndPort)),
             document);
    QVERIFY(manager.fetchBytes(QStringLiteral("http://mirror:hunter2@%1/stall").arg(hostAndPort)).isEmpty());
    // Qt's error text for an HTTP error quotes the address as requested.
    QVERIFY(manager.fetchBytes(QStringLiteral("http://mirror:hunter2@%1/missing").arg(hostAndPort)).isEmpty());

    QCOMPARE(log.records().size(), 4);
    for (const QString &record : log.records())
        QVERIFY2(!record.contains(QStringLiteral("hunter2")) && !record.contains(QStringLiteral("mirror")),
                 qPrintable(record));
    QVERIFY(log.contains(QStringLiteral("Downloaded http://***@") + hostAndPort + QStringLiteral("/repositories.json")));
    QVERIFY(log.contains(QStringLiteral("Request timeout from url http://***@") + hostAndPort));
    QVERIFY(log.contains(QStringLiteral("transferring http://***@") + hostAndPort + QStringLiteral("/missing")));
}

void TestSyncNetworkAccessManager::refusesAFetchOnItsOwnThread()
{
    SyncNetworkAccessManager manager;
    LogCapture log;
    QByteArray result = "unchanged";
    // Waiting on its own thread for itself would never end.
    QMetaObject::invokeMethod(
        &manager, [&] { result = manager.fetchBytes(m_server.url(QStringLiteral("/repositories.json"))); },
        Qt::BlockingQueuedConnection);
    QVERIFY(result.isEmpty());
    QCOMPARE(log.matching(QStringLiteral("on the manager's own thread")).size(), 1);
}

void TestSyncNetworkAccessManager::threadAndShutdown()
{
    auto manager = std::make_unique<SyncNetworkAccessManager>();
    QThread *thread = manager->thread();
    QVERIFY(thread != QThread::currentThread());
    QCOMPARE(thread->objectName(), QStringLiteral("SyncNetworkManager Thread"));
    QVERIFY(thread->isRunning());
    QCOMPARE(manager->fetchBytes(m_server.url(QStringLiteral("/repositories.json"))), document);

    QElapsedTimer clock;
    clock.start();
    manager.reset();
    QVERIFY(clock.elapsed() < 1000);
}

QTEST_GUILESS_MAIN(TestSyncNetworkAccessManager)
#include "tst_syncnetworkaccessmanager.moc"
