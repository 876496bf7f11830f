/*
 * Answers HTTP requests from a table of routes, with a behaviour per path that can override the
 * route. listen() starts the thread and creates the QTcpServer on it; from then on connections and
 * bytes arrive there, are gathered until a request is whole and go to handleRequest(). The tables,
 * counts and last headers are shared with the test's thread under one mutex and keyed by the
 * normalised path. On destruction the server is deleted on its own thread first, and only then is
 * that thread stopped.
 */
#include "TestHttpServer.h"

#include <random>

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include "TestWait.h"

namespace {

constexpr int maxHeaderBytes = 64 * 1024;
constexpr int maxBodyBytes = 16 * 1024 * 1024;
constexpr int threadCallTimeoutMs = 10000;

const QByteArray notFoundPage =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
    "<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>\n";

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A code without an entry still gets a phrase, so the status line keeps its three parts.
    default: return "Status";
    }
}

QByteArray contentTypeFor(const QString &path)
{
    if (path.endsWith(QLatin1String(".torrent")))
        return "application/x-bittorrent";
    if (path.endsWith(QLatin1String(".json")))
        return "application/json";
    return "application/octet-stream";
}

// The length is a parameter of its own, not taken from a body, because CutOff announces more than
// it sends.
QByteArray headerBlock(int status, const QByteArray &contentType, qint64 contentLength)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n"
           + "Content-Type: " + contentType + "\r\n"
           + "Content-Length: " + QByteArray::number(contentLength) + "\r\n"
           + "Connection: close\r\n\r\n";
}

// Random bytes that no parser takes for bencoding ('d', 'l', 'i', digits) or JSON ('{', '[').
QByteArray garbageBytes()
{
    static thread_local std::mt19937 generator(std::random_device{}());
    QByteArray bytes(512, Qt::Uninitialized);
    for (char &c : bytes)
        c = static_cast<char>(generator() & 0xff);
    // Fixed first bytes keep the promise above whatever the generator gave; a random first byte
    // could have been '{' or 'd'.
    bytes[0] = static_cast<char>(0xff);
    bytes[1] = static_cast<char>(0xfe);
    return bytes;
}

// The request as far as it has arrived; complete once the headers and any body are in.
struct PendingRequest
{
    QByteArray buffer;
    // Set with the first answer; bytes that arrive later on the connection are read and dropped,
    // so one connection gets one answer at most.
    bool answered = false;
};

enum class ParseResult { Incomplete, Complete, Bad };

// Starts from the first byte at each call and keeps no state between calls, so the caller passes
// the whole buffer again whenever more has arrived. The request may be partly filled on Incomplete
// or Bad; use it only on Complete.
ParseResult parseRequest(const QByteArray &buffer, TestHttpServer::Request &request)
{
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return buffer.size() > maxHeaderBytes ? ParseResult::Bad : ParseResult::Incomplete;

    // Splitting at '\n' leaves a '\r' at the end of each line, which trimmed() takes off.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() < 2)
        return ParseResult::Bad;
    request.method = requestLine.at(0);
    request.target = requestLine.at(1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        // Skips lines without a colon or with nothing before it.
        if (colon <= 0)
            continue;
        request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const int queryStart = request.target.indexOf('?');
    request.query = queryStart < 0 ? QByteArray() : request.target.mid(queryStart + 1);
    request.path = TestHttpServer::normalisedPath(QString::fromLatin1(request.target));

    bool lengthOk = true;
    // Without a Content-Length the body counts as empty, so a plain GET is complete at the blank
    // line.
    const qint64 length = request.headers.value("content-length", "0").toLongLong(&lengthOk);
    if (!lengthOk || length < 0 || length > maxBodyBytes)
        return ParseResult::Bad;
    // Skips the four bytes of the blank line. With headerEnd at 100 and a length of 10, the
    // request is complete from 114 bytes on.
    const qint64 bodyStart = headerEnd + 4;
    if (buffer.size() - bodyStart < length)
        return ParseResult::Incomplete;
    request.body = buffer.mid(bodyStart, length);
    return ParseResult::Complete;
}

void sendAndClose(QTcpSocket *socket, const QByteArray &bytes)
{
    socket->write(bytes);
    // Waits for the pending bytes before it closes.
    socket->disconnectFromHost();
}

} // namespace

TestHttpServer::TestHttpServer()
    : m_thread(std::make_unique<QThread>())
{
    m_thread->setObjectName(QStringLiteral("TestHttpServer thread"));
}

TestHttpServer::~TestHttpServer()
{
    // Without a call to listen() the thread never ran and there is no server to delete.
    if (m_thread->isRunning()) {
        // Deleting the server on its thread aborts every connection it holds, stalled ones too.
        TestWait::runOn(m_thread.get(), [this] {
            delete m_server;
            m_server = nullptr;
        }, threadCallTimeoutMs);
        m_thread->quit();
        // Destroying a QThread that is still running crashes the program, so terminating it is the
        // last resort before the member goes.
        if (!m_thread->wait(5000)) {
            qWarning("TestHttpServer: the server thread did not stop; terminating it");
            m_thread->terminate();
            m_thread->wait(2000);
        }
    }
}

bool TestHttpServer::listen(quint16 port)
{
    // Once listening, a further call keeps the first port, even when it names another one.
    if (m_server)
        return true;
    if (!m_thread->isRunning())
        m_thread->start();
    return TestWait::runOn(m_thread.get(), [this, port] {
        // Created inside the call so that the server, and with it its sockets, belongs to the
        // server's thread and gets its events there.
        auto *server = new QTcpServer;
        if (!server->listen(QHostAddress::LocalHost, port)) {
            qWarning("TestHttpServer: listen failed: %s", qPrintable(server->errorString()));
            delete server;
            return false;
        }
        QObject::connect(server, &QTcpServer::newConnection, server, [this] { acceptConnections(); });
        // port() may be reading m_port from another thread.
        QMutexLocker lock(&m_mutex);
        m_server = server;
        m_port = server->serverPort();
        return true;
    }, threadCallTimeoutMs);
}

quint16 TestHttpServer::port() const
{
    QMutexLocker lock(&m_mutex);
    return m_port;
}

QString TestHttpServer::url(const QString &path) const
{
    // The path is put in last, so a sequence such as "%20" in it is not taken for a place marker.
    // It must start with '/', and the port is 0 until listen() has succeeded.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

QString TestHttpServer::normalisedPath(const QString &pathOrTarget)
{
    // Cuts the query before decoding, so an encoded question mark stays part of the path:
    // "/a%3Fb?x=1" becomes "/a?b".
    QString path = pathOrTarget.section(QLatin1Char('?'), 0, 0);
    return QUrl::fromPercentEncoding(path.toUtf8());
}

void TestHttpServer::setRoute(const QString &path, const QByteArray &body, int status)
{
    QMutexLocker lock(&m_mutex);
    Route &route = m_routes[normalisedPath(path)];
    route.body = body;
    route.status = status;
    // A handler takes precedence over the fixed body, so one set earlier has to go for this body
    // to be served.
    route.handler = nullptr;
}

void TestHttpServer::setHandler(const QString &path, Handler handler)
{
    QMutexLocker lock(&m_mutex);
    Route &route = m_routes[normalisedPath(path)];
    // The route's body stays as it was; CutOff still takes its bytes from there.
    route.handler = std::move(handler);
}

void TestHttpServer::removeRoute(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    // The behaviour and the request count of the path are kept.
    m_routes.remove(normalisedPath(path));
}

void TestHttpServer::setBehaviour(const QString &path, Behaviour behaviour)
{
    QMutexLocker lock(&m_mutex);
    m_behaviours.insert(normalisedPath(path), behaviour);
}

int TestHttpServer::requestCount(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    // Gives 0 for a path never asked for. Requests answered with 400 are not counted, as they do
    // not reach handleRequest().
    return m_counts.value(normalisedPath(path));
}

QByteArray TestHttpServer::lastRequestHeader(const QString &path, const QByteArray &name) const
{
    QMutexLocker lock(&m_mutex);
    return m_lastHeaders.value(normalisedPath(path)).value(name.toLower());
}

void TestHttpServer::acceptConnections()
{
    // One signal can stand for several waiting connections, so the queue is emptied each time.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // The socket is a child of the server, so deleting the server aborts it.
        auto pending = std::make_shared<PendingRequest>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The lambda shares ownership of the pending request, which therefore lives as long as the
        // socket's connection to it.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, pending] {
            pending->buffer.append(socket->readAll());
            if (pending->answered)
                return;
            Request request;
            const ParseResult result = parseRequest(pending->buffer, request);
            if (result == ParseResult::Incomplete)
                return;
            pending->answered = true;
            if (result == ParseResult::Bad) {
                sendAndClose(socket, headerBlock(400, "text/plain", 0));
                return;
            }
            request.peerAddress = socket->peerAddress();
            request.peerPort = socket->peerPort();
            handleRequest(socket, request);
        });
    }
}

void TestHttpServer::handleRequest(QTcpSocket *socket, const Request &request)
{
    Behaviour behaviour = Behaviour::Normal;
    Route route;
    bool hasRoute = false;
    {
        // Everything needed is copied under the lock and the lock released before answering. A
        // handler can thus call setRoute() or requestCount(), which would deadlock on this
        // non-recursive mutex otherwise.
        QMutexLocker lock(&m_mutex);
        // Counted before the behaviour is applied, so stalled and 404 requests show up too.
        ++m_counts[request.path];
        m_lastHeaders.insert(request.path, request.headers);
        behaviour = m_behaviours.value(request.path, Behaviour::Normal);
        const auto it = m_routes.constFind(request.path);
        if (it != m_routes.constEnd()) {
            route = it.value();
            hasRoute = true;
        }
    }

    switch (behaviour) {
    case Behaviour::Stall:
        return;
    case Behaviour::NotFound:
        sendAndClose(socket, headerBlock(404, "text/html", notFoundPage.size()) + notFoundPage);
        return;
    case Behaviour::Garbage: {
        const QByteArray body = garbageBytes();
        sendAndClose(socket, headerBlock(200, "application/octet-stream", body.size()) + body);
        return;
    }
    case Behaviour::CutOff: {
        const QByteArray body = hasRoute && !route.body.isEmpty() ? route.body : garbageBytes();
        // A route body of 1000 bytes sends 500 and announces 5096. With no route or an empty body,
        // 512 garbage bytes take its place.
        const QByteArray sent = body.left(body.size() / 2);
        socket->write(headerBlock(200, contentTypeFor(request.path), body.size() + 4096) + sent);
        // Stays open and silent: the client sees a body that never completes.
        return;
    }
    case Behaviour::Normal:
        break;
    }

    if (!hasRoute) {
        sendAndClose(socket, headerBlock(404, "text/html", notFoundPage.size()) + notFoundPage);
        return;
    }
    Response response;
    if (route.handler) {
        // The handler supplies status, type and body; the route's own status is not used.
        response = route.handler(request);
    } else {
        response.status = route.status;
        response.body = route.body;
        response.contentType = contentTypeFor(request.path);
    }
    sendAndClose(socket, headerBlock(response.status, response.contentType, response.body.size())
                             + response.body);
}
