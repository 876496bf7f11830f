/*
 * Answers BitTorrent announces over HTTP for tests. The constructor registers a handler on the
 * server, which parses the query, counts the announce, updates the torrent's peer table and
 * replies with a peer list or a failure reason. That handler runs on the server's thread while the
 * accessors may be called from another, so the tables, fixed peers and failure reason are touched
 * only under m_mutex. The destructor withdraws the route before those members go.
 */
#include "TestTracker.h"

#include <QtEndian>

#include "TestHttpServer.h"
#include "TestWait.h"

namespace {

const QString announcePath = QStringLiteral("/announce");

// The prefix counts bytes, so binary text passes unchanged: "peer" becomes "4:peer", and an empty
// string becomes "0:".
QByteArray bencodedString(const QByteArray &text)
{
    return QByteArray::number(text.size()) + ':' + text;
}

// The raw query values: libtorrent percent-encodes the binary info hash and peer id.
QHash<QByteArray, QByteArray> queryValues(const QByteArray &query)
{
    QHash<QByteArray, QByteArray> values;
    for (const QByteArray &pair : query.split('&')) {
        const int equals = pair.indexOf('=');
        // Drops a pair with no '=' (-1) or no name (0). "port=" is kept with an empty value, which
        // the handler then rejects as a number.
        if (equals <= 0)
            continue;
        values.insert(pair.left(equals), QByteArray::fromPercentEncoding(pair.mid(equals + 1)));
    }
    return values;
}

} // namespace

TestTracker::TestTracker(TestHttpServer &server, int intervalSeconds)
    : m_server(server)
    , m_interval(intervalSeconds)
{
    m_server.setHandler(announcePath, [this](const TestHttpServer::Request &request) {
        TestHttpServer::Response response;
        response.contentType = "text/plain";
        const QHash<QByteArray, QByteArray> values = queryValues(request.query);
        const QByteArray infoHash = values.value("info_hash");
        bool portOk = false;
        const uint port = values.value("port").toUInt(&portOk);
        // A v1 info hash is 20 raw bytes. A missing value counts as invalid too, and a rejected
        // announce is not counted, as this comes before the counter.
        if (infoHash.size() != 20 || !portOk || port == 0 || port > 65535) {
            response.body = "d14:failure reason" + bencodedString("invalid announce") + 'e';
            return response;
        }
        const QString key = QString::fromLatin1(infoHash.toHex());
        const QByteArray peerId = values.value("peer_id");

        QMutexLocker lock(&m_mutex);
        // Counted before the failure check, so a test can also count announces that were refused;
        // those leave m_peers as it was.
        ++m_announceCounts[key];
        if (!m_failureReason.isEmpty()) {
            response.body = "d14:failure reason" + bencodedString(m_failureReason) + 'e';
            return response;
        }
        QHash<QByteArray, quint16> &peers = m_peers[key];
        if (values.value("event") == "stopped")
            peers.remove(peerId);
        else
            peers.insert(peerId, static_cast<quint16>(port));

        QList<quint16> ports;
        for (quint16 fixed : std::as_const(m_fixedPeers)) {
            if (fixed != port && !ports.contains(fixed))
                ports.append(fixed);
        }
        for (auto it = peers.cbegin(); it != peers.cend(); ++it) {
            if (it.key() != peerId && it.value() != port && !ports.contains(it.value()))
                ports.append(it.value());
        }
        response.body = peersAnswer(ports, m_interval);
        return response;
    });
}

TestTracker::~TestTracker()
{
    m_server.removeRoute(announcePath);
    // An announce being answered right now finishes before this object goes: the server runs
    // its handlers one at a time on its thread, so an empty call queued behind it waits for it.
    if (m_server.thread()->isRunning())
        TestWait::runOn(m_server.thread(), [] {});
}

QString TestTracker::announceUrl() const
{
    return m_server.url(announcePath);
}

void TestTracker::addFixedPeer(quint16 port)
{
    QMutexLocker lock(&m_mutex);
    if (!m_fixedPeers.contains(port))
        m_fixedPeers.append(port);
}

void TestTracker::setFailureReason(const QByteArray &reason)
{
    QMutexLocker lock(&m_mutex);
    m_failureReason = reason;
}

int TestTracker::announceCount(const QString &infoHashHex) const
{
    QMutexLocker lock(&m_mutex);
    // The handler's keys come from toHex(), which gives lower case, hence toLower(). An unknown
    // torrent counts 0.
    return m_announceCounts.value(infoHashHex.toLower());
}

QList<quint16> TestTracker::announcedPorts(const QString &infoHashHex) const
{
    QMutexLocker lock(&m_mutex);
    return m_peers.value(infoHashHex.toLower()).values();
}

// Each peer takes 6 bytes, address then port in network order: port 6881 (0x1AE1) gives 7F 00 00
// 01 1A E1. With no ports the list is still present, as "5:peers0:".
QByteArray TestTracker::peersAnswer(const QList<quint16> &ports, int intervalSeconds)
{
    QByteArray compact;
    for (quint16 port : ports) {
        char entry[6] = {127, 0, 0, 1, 0, 0};
        qToBigEndian(port, entry + 4);
        compact.append(entry, sizeof entry);
    }
    // Keys in the sorted order bencoding requires.
    return "d8:completei" + QByteArray::number(ports.size()) + "e10:incompletei0e"
           + "8:intervali" + QByteArray::number(intervalSeconds) + 'e'
           + "12:min intervali1e" + "5:peers" + bencodedString(compact) + 'e';
}
