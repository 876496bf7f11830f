/*
 * Builds torrents from files on disk and shares them from a libtorrent session bound to the
 * loopback address. The building and parsing methods work on torrent bytes in memory and need no
 * session. The others add those bytes through addTorrent() or seed() and afterwards find the
 * torrent by its v1 hash. Alerts are drained by pumpAlerts(), called by a timer and by the waiting
 * loops; flushWrites() relies on the times it stores. The timer needs a running event loop, and
 * nothing here locks the alert log or those times, so use one thread.
 */
#include "TestSeeder.h"

#include <algorithm>
#include <iterator>
#include <random>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include "TestWait.h"

namespace {
constexpr int alertLogLimit = 300;

// Returns null after a warning when the bytes do not parse; callers have to test for it before
// use.
std::shared_ptr<lt::torrent_info> parseTorrent(const QByteArray &bytes)
{
    lt::error_code ec;
    auto info = std::make_shared<lt::torrent_info>(
        lt::span<char const>(bytes.constData(), bytes.size()), ec, lt::from_span);
    if (ec) {
        qWarning("TestSeeder: not a torrent: %s", ec.message().c_str());
        return nullptr;
    }
    return info;
}

// The same seed and size give the same bytes again, so a folder can be rebuilt with the same
// content. A size of 0 leaves an empty file.
bool writeRandomFile(const QString &path, qint64 size, std::uint64_t seed)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::mt19937_64 generator(seed);
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    qint64 left = size;
    while (left > 0) {
        const qint64 n = std::min<qint64>(left, chunk.size());
        auto *words = reinterpret_cast<std::uint64_t *>(chunk.data());
        // Rounds up to whole 8-byte words: for n = 10 it fills 16 bytes, of which 10 are written.
        // This stays inside the chunk because its size is a multiple of 8.
        for (qint64 i = 0; i < (n + 7) / 8; ++i)
            words[i] = generator();
        if (file.write(chunk.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

bool writeTextFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

} // namespace

TestSeeder::TestSeeder()
    : m_session(std::make_unique<lt::session>(lt::session_params(loopbackSettings())))
    , m_pump(std::make_unique<QTimer>())
{
    m_port = m_session->listen_port();
    if (m_port == 0) {
        // The session opens its socket on its own thread, so the port can still be 0 just after
        // construction.
        TestWait::waitUntil([this] {
            pumpAlerts();
            m_port = m_session->listen_port();
            return m_port != 0;
        }, 5000);
    }
    // The object stays usable after this warning, but m_port is 0 and peers have no port to
    // connect to.
    if (m_port == 0)
        qWarning("TestSeeder: the session does not listen on 127.0.0.1");
    m_pump->setInterval(100);
    QObject::connect(m_pump.get(), &QTimer::timeout, [this] { pumpAlerts(); });
    m_pump->start();
}

TestSeeder::~TestSeeder()
{
    // Stopped first, because a later tick would call pumpAlerts() on a session that is gone.
    m_pump->stop();
    // The proxy's destruction waits for libtorrent; the short tracker time-out keeps that quick
    // when the tracker has gone or stalls.
    lt::session_proxy proxy = m_session->abort();
    // With the proxy held, destroying the session does not block; the wait comes when the proxy
    // leaves scope at the end of this destructor.
    m_session.reset();
}

lt::settings_pack TestSeeder::loopbackSettings()
{
    lt::settings_pack pack;
    // Port 0 lets the system choose, so several seeders can run side by side; the constructor
    // reads back the port it got.
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    // With DHT, local discovery and port mapping off, the session does not search or announce
    // itself beyond the trackers and peers it is given.
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    // Leaves TCP as the only transport, and the encryption settings below leave plain connections
    // only. A peer that insists on uTP or encryption cannot connect.
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_tcp, true);
    pack.set_bool(lt::settings_pack::enable_outgoing_tcp, true);
    pack.set_int(lt::settings_pack::allowed_enc_level, lt::settings_pack::pe_plaintext);
    pack.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_disabled);
    pack.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
    // Every test peer shares 127.0.0.1.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    pack.set_int(lt::settings_pack::stop_tracker_timeout, 1);
    pack.set_str(lt::settings_pack::user_agent, "Morvane test peer");
    // The storage category carries the cache-flushed alert; without it flushWrites() would run
    // into its time-out.
    pack.set_int(lt::settings_pack::alert_mask,
                 static_cast<int>(lt::alert_category::error | lt::alert_category::status
                                  | lt::alert_category::storage | lt::alert_category::tracker));
    return pack;
}

QByteArray TestSeeder::makeModFolder(const QString &root, const QString &name,
                                     const ModFolderLayout &layout)
{
    const QString folder = root + QLatin1Char('/') + name;
    bool ok = QDir().mkpath(folder);
    // Each later step runs only while ok holds, so the first failed write stops the rest and leads
    // to the empty result below.
    ok = ok && writeTextFile(folder + QStringLiteral("/mod.cpp"),
                             "name = \"" + name.toUtf8() + "\";\nseed = "
                                 + QByteArray::number(layout.seed) + ";\n");
    if (layout.emptyFile)
        ok = ok && writeTextFile(folder + QStringLiteral("/empty.txt"), QByteArray());

    const int files = std::max(1, layout.dataFiles);
    // Sizes grow in the ratio 1:2:3 and so on, and the last file takes the remainder, so they add
    // up to dataBytes exactly. For 1000 bytes in 3 files the weights are 6 and the sizes 166, 333
    // and 501.
    const qint64 weights = qint64(files) * (files + 1) / 2;
    qint64 written = 0;
    for (int i = 0; i < files && ok; ++i) {
        const qint64 size = i + 1 < files ? layout.dataBytes * (i + 1) / weights
                                          : layout.dataBytes - written;
        written += size;
        // Even numbers go to addons and odd ones to addons/extra, so two or more files cover a
        // nested folder as well.
        const QString sub = i % 2 == 0 ? QStringLiteral("/addons/") : QStringLiteral("/addons/extra/");
        const QString path = folder + sub + QStringLiteral("data_%1.bin").arg(i);
        // Gives every file its own generator seed, derived from the layout's: layout seed 2 and
        // file 1 give 2000007. Without the index, all files would start with the same bytes.
        ok = writeRandomFile(path, size, std::uint64_t(layout.seed) * 1000003u + std::uint64_t(i));
    }
    if (!ok) {
        qWarning("TestSeeder: could not write the mod folder %s", qPrintable(folder));
        return {};
    }
    return makeTorrent(folder, layout.trackerUrl);
}

QByteArray TestSeeder::makeTorrent(const QString &folderPath, const QString &trackerUrl,
                                   lt::create_flags_t flags, int pieceBytes)
{
    const QFileInfo folderInfo(folderPath);
    const QDir folder(folderInfo.absoluteFilePath());
    QList<QPair<QString, qint64>> files;
    QDirIterator it(folder.absolutePath(), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Paths in the torrent start with the folder's own name, as hashing below starts from its
        // parent. For "/tmp/x/mod" a file is listed as "mod/addons/data_0.bin" and read from
        // "/tmp/x".
        files.append({folderInfo.fileName() + QLatin1Char('/') + folder.relativeFilePath(it.filePath()),
                      it.fileInfo().size()});
    }
    // The iterator promises no order, and the order of files decides the piece hashes. Sorting by
    // path gives the same torrent for the same files.
    std::sort(files.begin(), files.end());
    if (files.isEmpty()) {
        qWarning("TestSeeder: no files below %s", qPrintable(folderPath));
        return {};
    }

    try {
        lt::file_storage storage;
        for (const auto &file : std::as_const(files))
            storage.add_file(file.first.toStdString(), file.second);
        lt::create_torrent torrent(storage, pieceBytes, flags);
        if (!trackerUrl.isEmpty())
            torrent.add_tracker(trackerUrl.toStdString());
        lt::error_code ec;
        lt::set_piece_hashes(torrent, folderInfo.absolutePath().toStdString(), ec);
        if (ec) {
            qWarning("TestSeeder: hashing %s failed: %s", qPrintable(folderPath), ec.message().c_str());
            return {};
        }
        lt::entry entry = torrent.generate();
        // The date lies outside the info dictionary, so the info hash does not change; without it,
        // the same input gives the same bytes at any time.
        entry.dict().erase("creation date");
        std::vector<char> bytes;
        lt::bencode(std::back_inserter(bytes), entry);
        return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    } catch (const std::exception &e) {
        qWarning("TestSeeder: creating the torrent of %s failed: %s", qPrintable(folderPath), e.what());
        return {};
    }
}

QByteArray TestSeeder::makeFileTorrent(const QString &filePath, const QString &trackerUrl, const QString &name)
{
    const QFileInfo info(filePath);
    try {
        lt::file_storage storage;
        storage.add_file((name.isEmpty() ? info.fileName() : name).toStdString(), info.size());
        // One file without a folder around it, and v1 hashes only, which is the kind infoHash()
        // returns.
        lt::create_torrent torrent(storage, pieceSize, lt::create_torrent::v1_only);
        if (!trackerUrl.isEmpty())
            torrent.add_tracker(trackerUrl.toStdString());
        lt::error_code ec;
        lt::set_piece_hashes(torrent, info.absolutePath().toStdString(), ec);
        if (ec) {
            qWarning("TestSeeder: hashing %s failed: %s", qPrintable(filePath), ec.message().c_str());
            return {};
        }
        std::vector<char> bytes;
        // The creation date stays in here, so two calls at different times can differ in bytes
        // while their info hash is the same.
        lt::bencode(std::back_inserter(bytes), torrent.generate());
        return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    } catch (const std::exception &e) {
        qWarning("TestSeeder: creating the torrent of %s failed: %s", qPrintable(filePath), e.what());
        return {};
    }
}

lt::sha1_hash TestSeeder::infoHash(const QByteArray &torrentBytes)
{
    const auto info = parseTorrent(torrentBytes);
    // An all-zero hash stands for bytes that do not parse; seed() tests for the same value after
    // addTorrent().
    return info ? info->info_hashes().v1 : lt::sha1_hash();
}

QString TestSeeder::infoHashHex(const QByteArray &torrentBytes)
{
    const lt::sha1_hash hash = infoHash(torrentBytes);
    return QString::fromLatin1(QByteArray(hash.data(), int(hash.size())).toHex());
}

QHash<QString, qint64> TestSeeder::torrentFiles(const QByteArray &torrentBytes)
{
    QHash<QString, qint64> result;
    const auto info = parseTorrent(torrentBytes);
    if (!info)
        return result;
    const lt::file_storage &storage = info->files();
    for (const lt::file_index_t index : storage.file_range()) {
        // Padding entries only align files to pieces and have no counterpart on disk, so they
        // would spoil a comparison with a folder.
        if (storage.pad_file_at(index))
            continue;
        result.insert(QString::fromStdString(storage.file_path(index)), storage.file_size(index));
    }
    return result;
}

lt::sha1_hash TestSeeder::addTorrent(const QByteArray &torrentBytes, const QString &savePath)
{
    const auto info = parseTorrent(torrentBytes);
    if (!info)
        return {};
    lt::add_torrent_params params;
    params.ti = info;
    params.save_path = savePath.toStdString();
    // Both flags are set by default in libtorrent. Clearing them starts the torrent at once and
    // keeps the session's queue from pausing or resuming it.
    params.flags &= ~lt::torrent_flags::auto_managed;
    params.flags &= ~lt::torrent_flags::paused;
    lt::error_code ec;
    const lt::torrent_handle handle = m_session->add_torrent(std::move(params), ec);
    if (ec || !handle.is_valid()) {
        qWarning("TestSeeder: adding the torrent failed: %s", ec.message().c_str());
        return {};
    }
    return info->info_hashes().v1;
}

lt::sha1_hash TestSeeder::seed(const QByteArray &torrentBytes, const QString &savePath, int timeoutMs)
{
    const lt::sha1_hash hash = addTorrent(torrentBytes, savePath);
    if (hash.is_all_zeros())
        return {};
    // The state becomes seeding only after the files in savePath have been checked and every piece
    // matches. With a missing or altered file it does not get there, and the wait ends at the
    // time-out.
    const bool seeding = TestWait::waitUntil([this, hash] {
        pumpAlerts();
        return status(hash).state == lt::torrent_status::seeding;
    }, timeoutMs);
    if (!seeding) {
        qWarning("TestSeeder: the files in %s do not make the torrent whole (progress %f)",
                 qPrintable(savePath), double(status(hash).progress));
        // Takes the torrent out again, so a failed call does not leave it downloading in the
        // session.
        remove(hash);
        return {};
    }
    return hash;
}

lt::torrent_handle TestSeeder::handle(const lt::sha1_hash &infoHash) const
{
    return m_session->find_torrent(infoHash);
}

lt::torrent_status TestSeeder::status(const lt::sha1_hash &infoHash) const
{
    // The torrent can vanish between the validity check and the query, which then throws. Callers
    // get a default status either way: not seeding, with counters at 0.
    const lt::torrent_handle h = handle(infoHash);
    try {
        if (h.is_valid())
            return h.status();
    } catch (const std::exception &) {
        // Removed in the meantime: a default status.
    }
    return {};
}

bool TestSeeder::connectPeer(const lt::sha1_hash &infoHash, const QString &address, quint16 port)
{
    const lt::torrent_handle h = handle(infoHash);
    lt::error_code ec;
    // Accepts numeric addresses only; a host name sets ec and the call returns false.
    const lt::address ip = lt::make_address(address.toStdString(), ec);
    if (!h.is_valid() || ec)
        return false;
    try {
        h.connect_peer(lt::tcp::endpoint(ip, port));
    } catch (const std::exception &e) {
        qWarning("TestSeeder: connect_peer failed: %s", e.what());
        return false;
    }
    // True means that the attempt was handed to the session, not that the peer has answered.
    return true;
}

bool TestSeeder::flushWrites(const lt::sha1_hash &infoHash, int timeoutMs)
{
    const lt::torrent_handle h = handle(infoHash);
    if (!h.is_valid())
        return false;
    const QByteArray key(infoHash.data(), int(infoHash.size()));
    // Taken before the request, so the alert of an earlier flush, with an older time, does not end
    // the wait.
    const lt::time_point asked = lt::clock_type::now();
    h.flush_cache();
    return TestWait::waitUntil([&] {
        pumpAlerts();
        // The timer may have drained the alert instead of this loop; both store it in the same
        // map, so it is not lost.
        const auto flushed = m_flushedAt.constFind(key);
        return flushed != m_flushedAt.cend() && *flushed >= asked;
    }, timeoutMs);
}

bool TestSeeder::setPaused(const lt::sha1_hash &infoHash, bool paused)
{
    const lt::torrent_handle h = handle(infoHash);
    if (!h.is_valid())
        return false;
    // This lasts until the next call, since addTorrent() cleared auto_managed and the queue does
    // not resume the torrent.
    if (paused)
        h.pause();
    else
        h.resume();
    return true;
}

bool TestSeeder::remove(const lt::sha1_hash &infoHash, bool deleteFiles, int timeoutMs)
{
    const lt::torrent_handle h = handle(infoHash);
    if (!h.is_valid())
        return false;
    m_session->remove_torrent(h, deleteFiles ? lt::session_handle::delete_files : lt::remove_flags_t{});
    // Removal is asynchronous, so this waits until the session no longer finds the hash. Deleting
    // the files is separate disk work that may end later.
    return TestWait::waitUntil([this, infoHash] {
        pumpAlerts();
        return !handle(infoHash).is_valid();
    }, timeoutMs);
}

std::int64_t TestSeeder::uploadedBytes(const lt::sha1_hash &infoHash) const
{
    return status(infoHash).total_payload_upload;
}

void TestSeeder::pumpAlerts()
{
    // The session owns these alerts and frees them at the next pop_alerts(), so text, hash and
    // time are copied out here.
    std::vector<lt::alert *> alerts;
    m_session->pop_alerts(&alerts);
    for (const lt::alert *alert : alerts) {
        m_alertLog.append(QString::fromStdString(alert->message()));
        if (const auto *flushed = lt::alert_cast<lt::cache_flushed_alert>(alert)) {
            const lt::sha1_hash hash = flushed->handle.info_hashes().v1;
            // Replaces the earlier time, so the map holds the latest flush per torrent.
            m_flushedAt.insert(QByteArray(hash.data(), int(hash.size())), flushed->timestamp());
        }
    }
    // Drops the oldest entries: with 350 in the log, the first 50 go.
    if (m_alertLog.size() > alertLogLimit)
        m_alertLog.erase(m_alertLog.begin(), m_alertLog.end() - alertLogLimit);
}
