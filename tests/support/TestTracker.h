#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

class TestHttpServer;

// An HTTP tracker served by a TestHttpServer at "/announce". Each announce is answered, bencoded,
// with a compact list of 127.0.0.1 peers: the fixed peers (a TestSeeder's port, given up front so
// an engine that announces first still finds it) and every peer that announced the same torrent,
// less the asking peer itself. The server must outlive the tracker.
class TestTracker final
{
public:
    explicit TestTracker(TestHttpServer &server, int intervalSeconds = 2);
    ~TestTracker();

    TestTracker(const TestTracker &) = delete;
    TestTracker &operator=(const TestTracker &) = delete;

    QString announceUrl() const;

    // A peer on 127.0.0.1 named in every answer.
    void addFixedPeer(quint16 port);
    // When not empty, every announce is answered with this failure reason instead of peers.
    void setFailureReason(const QByteArray &reason);

    // Announces seen for the torrent (the info hash as 40 hex digits), in any letter case.
    int announceCount(const QString &infoHashHex) const;
    // Listen ports of the peers that announced the torrent and did not stop.
    QList<quint16> announcedPorts(const QString &infoHashHex) const;

    // The bencoded answer for a set of peers; exposed for tests of its form.
    static QByteArray peersAnswer(const QList<quint16> &ports, int intervalSeconds);

private:
    TestHttpServer &m_server;
    const int m_interval;

    mutable QMutex m_mutex;
    QList<quint16> m_fixedPeers;
    QByteArray m_failureReason;
    // info hash (hex) -> peer id -> listen port
    QHash<QString, QHash<QByteArray, quint16>> m_peers;
    QHash<QString, int> m_announceCounts;
};
