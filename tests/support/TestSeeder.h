#pragma once

#include <cstdint>
#include <memory>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/time.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include "ModFolderLayout.h"

class QTimer;

// A second libtorrent session for tests, bound to 127.0.0.1 on a port chosen by the system, with
// DHT, local discovery, UPnP, NAT-PMP and uTP off and protocol encryption off, as the engine under
// test speaks plain TCP only. libtorrent works on its own threads; a timer on the creating thread
// pops the alerts, so the seeder needs nothing more than that thread's event loop turning now and
// then (QTRY_* loops and TestWait do). It can download as well, which makes it the plain second
// session of tests that check what another peer serves.
//
// A typical engine test:
//     TestHttpServer server;  server.listen();
//     TestTracker tracker(server);                       // optional
//     TestSeeder seeder;      tracker.addFixedPeer(seeder.port());
//     ModFolderLayout layout;     layout.trackerUrl = tracker.announceUrl();
//     const QByteArray torrent = TestSeeder::makeModFolder(seedDir.path(), "@mod", layout);
//     const lt::sha1_hash hash = seeder.seed(torrent, seedDir.path());
//     server.setRoute("/mods/@mod.torrent", torrent);    // the mod's key is server.url(...)
//     ... or, without a tracker: seeder.connectPeer(hash, "127.0.0.1", enginePort);
class TestSeeder final
{
public:
    TestSeeder();
    ~TestSeeder();

    TestSeeder(const TestSeeder &) = delete;
    TestSeeder &operator=(const TestSeeder &) = delete;

    // The settings of every test session: loopback only, nothing that leaves the machine.
    static lt::settings_pack loopbackSettings();

    // Writes root/name with sub-folders, an empty file and pseudo-random data (deterministic from
    // the layout's seed) and returns the bytes of a v1 torrent of it (16 KiB pieces).
    static QByteArray makeModFolder(const QString &root, const QString &name,
                                    const ModFolderLayout &layout = {});
    // A v1 torrent (16 KiB pieces) of an existing folder, files in sorted order, without a
    // creation date, so the same folder always gives the same bytes. Empty on failure.
    static constexpr int pieceSize = 16 * 1024;
    // Other flags (v2_only) or a piece size of 0 (libtorrent's choice) make other kinds of torrent.
    static QByteArray makeTorrent(const QString &folderPath, const QString &trackerUrl = {},
                                  lt::create_flags_t flags = lt::create_torrent::v1_only,
                                  int pieceBytes = pieceSize);
    // A v1 torrent (16 KiB pieces) of one file alone, without a folder, as patch archives are
    // published; it lists the file under the given name, else under its own. Empty on failure.
    static QByteArray makeFileTorrent(const QString &filePath, const QString &trackerUrl,
                                      const QString &name = {});
    static lt::sha1_hash infoHash(const QByteArray &torrentBytes);
    static QString infoHashHex(const QByteArray &torrentBytes);
    // Relative paths (starting with the folder name) and bytes of the files a torrent lists.
    static QHash<QString, qint64> torrentFiles(const QByteArray &torrentBytes);

    quint16 port() const { return m_port; }
    lt::session &session() { return *m_session; }

    // Adds the torrent whose files lie in savePath and waits until it seeds. Returns its info
    // hash, or a zero hash (and the torrent removed again) when the files do not match in time.
    lt::sha1_hash seed(const QByteArray &torrentBytes, const QString &savePath,
                       int timeoutMs = 30000);
    // Adds the torrent, started and not auto-managed, without waiting: a downloader when the
    // files are missing. Zero hash when the bytes are no torrent.
    lt::sha1_hash addTorrent(const QByteArray &torrentBytes, const QString &savePath);

    lt::torrent_handle handle(const lt::sha1_hash &infoHash) const;
    lt::torrent_status status(const lt::sha1_hash &infoHash) const;
    bool connectPeer(const lt::sha1_hash &infoHash, const QString &address, quint16 port);
    // Has libtorrent write out what it holds of the torrent and waits until it has: a torrent that
    // seeds may still have its last blocks on their way to the files.
    bool flushWrites(const lt::sha1_hash &infoHash, int timeoutMs = 30000);
    bool setPaused(const lt::sha1_hash &infoHash, bool paused);
    // Removes the torrent and waits for libtorrent to confirm; files stay unless asked.
    bool remove(const lt::sha1_hash &infoHash, bool deleteFiles = false, int timeoutMs = 10000);

    // Payload bytes this session has sent for the torrent.
    std::int64_t uploadedBytes(const lt::sha1_hash &infoHash) const;
    // Alert messages seen so far (the pump keeps the last few hundred), for failure messages.
    QStringList alertLog() const { return m_alertLog; }

    void pumpAlerts();

private:
    std::unique_ptr<lt::session> m_session;
    std::unique_ptr<QTimer> m_pump;
    quint16 m_port = 0;
    QStringList m_alertLog;
    // Per torrent (v1 info hash), when libtorrent last reported its writes flushed.
    QHash<QByteArray, lt::time_point> m_flushedAt;
};
