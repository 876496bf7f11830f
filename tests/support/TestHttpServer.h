#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QString>
#include <QThread>

class QTcpServer;

// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for tests. It runs on a thread
// of its own, so a test whose main thread blocks in a synchronous fetch is still answered. Every
// answer closes its connection. Paths are matched without their query and percent-decoded.
class TestHttpServer final
{
public:
    enum class Behaviour {
        Normal,   // the route's status and body (404 page when there is no route)
        NotFound, // 404 with an HTML error page
        Garbage,  // 200 with random bytes that are neither bencoding nor JSON
        Stall,    // reads the request and never answers
        CutOff,   // announces a longer body than it sends, then stays open and silent
    };

    struct Request
    {
        QByteArray method;
        QByteArray target; // as sent: path and query
        QString path;      // decoded, without the query
        QByteArray query;  // raw, without the "?"
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        QHostAddress peerAddress;
        quint16 peerPort = 0;
    };

    struct Response
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
    };

    // Runs on the server's thread; must not block.
    using Handler = std::function<Response(const Request &)>;

    TestHttpServer();
    ~TestHttpServer();

    TestHttpServer(const TestHttpServer &) = delete;
    TestHttpServer &operator=(const TestHttpServer &) = delete;

    // On the given port, or on one the system chooses (0).
    bool listen(quint16 port = 0);
    quint16 port() const;
    QString url(const QString &path) const;

    void setRoute(const QString &path, const QByteArray &body, int status = 200);
    void setHandler(const QString &path, Handler handler);
    void removeRoute(const QString &path);
    void setBehaviour(const QString &path, Behaviour behaviour);

    int requestCount(const QString &path) const;
    // A header of the latest request for the path (name in any case); empty when none.
    QByteArray lastRequestHeader(const QString &path, const QByteArray &name) const;

    QThread *thread() const { return m_thread.get(); }

    static QString normalisedPath(const QString &pathOrTarget);

private:
    struct Route
    {
        QByteArray body;
        int status = 200;
        Handler handler;
    };

    void acceptConnections();
    void handleRequest(class QTcpSocket *socket, const Request &request);

    mutable QMutex m_mutex;
    QHash<QString, Route> m_routes;
    QHash<QString, Behaviour> m_behaviours;
    QHash<QString, int> m_counts;
    QHash<QString, QHash<QByteArray, QByteArray>> m_lastHeaders;

    std::unique_ptr<QThread> m_thread;
    QTcpServer *m_server = nullptr; // lives on m_thread
    quint16 m_port = 0;
};
