// The engine's state files: per torrent a ".torrent" (its metainfo), a ".link" (its key) and a
// ".fastresume" (libtorrent's resume data), named by the torrent's version-1 info hash and kept in
// the sync folder below the settings folder.

#include "sync/LibTorrentApi.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <unordered_set>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"
#include "foundation/SettingsModel.h"
#include "foundation/UrlMask.h"
#include "platform/ProgramFolder.h"
#include "sync/AlertHandler.h"
#include "sync/DeltaManager.h"

namespace {

// Longest wait for a single alert. The count starts again with each batch that arrives, so the
// whole wait may last longer, up to the shutdown's deadline.
constexpr int resumeWaitSeconds = 10;
// Tries after the first one: torrentFileWithRetry() asks up to seven times and sleeps at least 1
// ms before each retry.
constexpr int torrentFileRetries = 6;

// Forty lower-case hex digits are what hexOf() gives for the 20 bytes of a SHA-1 hash. A name in
// upper case does not match.
bool isStem(const QString &stem)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{40}$"));
    return pattern.match(stem).hasMatch();
}

QString hexOf(const lt::sha1_hash &hash)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(hash.data()), int(hash.size())).toHex());
}

// Empty for a torrent with only a version 2 hash; callers must test for that before they build a
// file name from it.
QString stemOf(const lt::info_hash_t &hashes)
{
    return hashes.has_v1() ? hexOf(hashes.v1) : QString();
}

QString escaped(const std::string &text)
{
    return QString::fromStdString(AlertHandler::escapeControls(text));
}

// The metainfo as it was published: the info dictionary is written back byte for byte, since a
// re-encoded one may hash differently (unknown keys dropped, keys reordered) and then no longer
// match its file name or the peers.
QByteArray torrentFileBytes(const lt::torrent_info &info, const std::vector<lt::announce_entry> &trackers)
{
    lt::entry metainfo(lt::entry::dictionary_t);
    const lt::span<char const> section = info.info_section();
    metainfo["info"] = lt::entry(lt::entry::preformatted_type(section.begin(), section.end()));
    // The first tracker also goes into "announce", for readers that do not know the tiered
    // "announce-list".
    if (!trackers.empty()) {
        metainfo["announce"] = trackers.front().url;
        lt::entry::list_type tiers;
        int tier = -1;
        for (const lt::announce_entry &tracker : trackers) {
            // A new list starts whenever the tier differs from the one before, so trackers of one
            // tier must stand next to each other. Tiers 0, 0, 1 for a, b, c give [[a, b], [c]].
            // The test for an empty list opens the first one whatever its tier is.
            if (tiers.empty() || tracker.tier != tier) {
                tiers.emplace_back(lt::entry::list_t);
                tier = tracker.tier;
            }
            tiers.back().list().emplace_back(tracker.url);
        }
        metainfo["announce-list"] = tiers;
    }
    lt::entry::list_type webSeeds;
    for (const lt::web_seed_entry &seed : info.web_seeds()) {
        // "url-list" is the key for this kind of web seed; an entry of another type would be
        // misread there.
        if (seed.type == lt::web_seed_entry::url_seed)
            webSeeds.emplace_back(seed.url);
    }
    if (!webSeeds.empty())
        metainfo["url-list"] = webSeeds;
    if (!info.comment().empty())
        metainfo["comment"] = info.comment();
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), metainfo);
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

} // namespace

bool LibTorrentApi::ensureSyncFolder()
{
    const QString folder = SettingsModel::syncDataPath();
    if (ProgramFolder::makePath(folder))
        return true;
    LOG_ERROR << "Unable to create the sync folder " << folder;
    return false;
}

bool LibTorrentApi::writeStateFile(const QString &path, const QByteArray &bytes, FileUtils::WriteLogging logging)
{
    // Written aside and renamed over the old file only when whole, so a crash or a full disk
    // leaves the old state; private to its owner like every file of the program folder.
    return FileUtils::writeFile(bytes, path, logging);
}

void LibTorrentApi::claimNoPieces(lt::add_torrent_params &params)
{
    params.have_pieces.clear();
    params.verified_pieces.clear();
    params.unfinished_pieces.clear();
    params.flags &= ~lt::torrent_flags::seed_mode;
}

bool LibTorrentApi::writeResumeData(const lt::add_torrent_params &params)
{
    const QString stem = stemOf(params.ti ? params.ti->info_hashes() : params.info_hashes);
    if (stem.isEmpty() || !ensureSyncFolder())
        return false;
    const std::vector<char> bytes = lt::write_resume_data_buf(params);
    return writeStateFile(SettingsModel::syncDataPath() + QLatin1Char('/') + stem + QStringLiteral(".fastresume"),
                          QByteArray(bytes.data(), qsizetype(bytes.size())), FileUtils::WriteLogging::FailuresOnly);
}

// Returns null on every failure, with the reason in the log; callers only need to test the
// pointer.
std::shared_ptr<lt::torrent_info> LibTorrentApi::loadFromFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_INFO << "Cannot load .torrent file: " << file.errorString() << " path = " << path;
        return {};
    }
    // Tested before readAll(), so that an oversized file is never brought into memory.
    if (file.size() > maxTorrentFileBytes) {
        LOG_INFO << "Cannot load .torrent file: larger than " << maxTorrentFileBytes << " bytes path = " << path;
        return {};
    }
    const QByteArray bytes = file.readAll();
    lt::error_code error;
    // With the error argument a malformed file is reported through the code instead of an
    // exception. The object exists even then, which is why the error and not the pointer is
    // tested.
    auto info = std::make_shared<lt::torrent_info>(lt::span<char const>(bytes.constData(), bytes.size()),
                                                   error, lt::from_span);
    if (error) {
        LOG_INFO << "Cannot load .torrent file: " << error.message() << " path = " << path;
        return {};
    }
    return info;
}

void LibTorrentApi::loadTorrentFiles(const QDir &dir)
{
    const QString folder = dir.absolutePath();
    // Before the first shutdown there is no state yet; the folder is made when it is first written.
    if (!QFileInfo::exists(folder)) {
        LOG_INFO << "Directory " << folder << " does not exist yet; no torrent state to load";
        return;
    }
    if (!dir.exists() || !QFileInfo(folder).isReadable()) {
        LOG_WARNING << "Directory " << folder << " is not readable.";
        return;
    }

    struct Candidate
    {
        QString stem;
        QString stemPath;
        QDateTime saved;
        lt::add_torrent_params params;
        bool loadable = false;
    };
    QHash<QString, QList<Candidate>> candidates;
    const QString savePath = QDir::cleanPath(QFileInfo(m_settings->modDownloadPath()).absoluteFilePath());

    QDirIterator files(folder, QDir::Files);
    while (files.hasNext()) {
        const QString path = files.next();
        if (!path.endsWith(QLatin1String(".torrent")))
            continue;
        Candidate candidate;
        candidate.stemPath = path.chopped(8);
        candidate.stem = files.fileName().chopped(8);

        const QByteArray resume = FileUtils::readFile(candidate.stemPath + QStringLiteral(".fastresume"));
        if (resume.isEmpty()) {
            LOG_WARNING << "Failed to read resume data for " << candidate.stemPath;
            continue;
        }
        lt::error_code error;
        candidate.params = lt::read_resume_data(lt::span<char const>(resume.constData(), resume.size()), error);
        if (error) {
            LOG_WARNING << "Failed to read resume data for " << candidate.stemPath << ": " << error.message();
            continue;
        }
        candidate.params.flags |= lt::torrent_flags::auto_managed;
        // A write that failed in the last run (a full disk, a read-only folder) saved the
        // torrent in upload mode, in which it would never download again.
        candidate.params.flags &= ~lt::torrent_flags::upload_mode;
        candidate.params.ti = loadFromFile(candidate.stemPath + QStringLiteral(".torrent"));
        candidate.params.save_path = savePath.toStdString();
        candidate.saved = QFileInfo(path).lastModified();

        const QString key = QString::fromUtf8(FileUtils::readFile(candidate.stemPath + QStringLiteral(".link"))).toLower();
        const std::shared_ptr<lt::torrent_info> &info = candidate.params.ti;
        if (!info || !info->is_valid() || key.isEmpty()) {
            LOG_ERROR << "Error loading torrent " << candidate.stemPath << " url = " << UrlMask::maskedUrl(key);
        } else if (stemOf(info->info_hashes()) != candidate.stem) {
            // Someone else's file under this name, or one edited by hand: its pieces would be
            // checked against the wrong hashes and its state saved under the wrong name.
            LOG_ERROR << "Error loading torrent " << candidate.stemPath << " url = " << UrlMask::maskedUrl(key)
                      << ": its info hash does not match the file name";
        } else {
            candidate.loadable = true;
        }
        candidates[key].append(candidate);
    }

    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        QList<Candidate> &list = it.value();
        // One key with several stems: the torrent behind the key changed between runs. The
        // newest loadable save counts; the older ones go at the key's next save.
        std::stable_sort(list.begin(), list.end(), [](const Candidate &left, const Candidate &right) {
            if (left.loadable != right.loadable)
                return left.loadable;
            return left.saved > right.saved;
        });
        const Candidate &chosen = list.first();
        m_stems.insert(it.key(), chosen.stem);
        for (int i = 1; i < list.size(); ++i)
            m_staleStems.insert(it.key(), list.at(i).stem);
        if (chosen.loadable) {
            m_storedParams.insert(it.key(), chosen.params);
            LOG_INFO << "Loaded " << escaped(chosen.params.ti->name()) << " from " << chosen.stemPath
                     << ".torrent url: " << UrlMask::maskedUrl(it.key());
        }
    }
}

void LibTorrentApi::generateResumeData()
{
    if (!m_session) {
        LOG_ERROR << "session is null!";
        return;
    }
    // A first run has no sync folder yet; without it every resume file would be lost.
    ensureSyncFolder();
    const QString folder = SettingsModel::syncDataPath();

    // Only answers to these requests count: an answer to an earlier request of the engine's own
    // may still be on its way.
    std::unordered_set<lt::torrent_handle> requested;
    // Torrents whose recheck was asked for and has not run to its end: a PBO check still going
    // (libtorrent's recheck follows it), a recheck libtorrent still has queued or running, one
    // that waits for a move. Their pieces are not known to be good, and resume data that claims
    // them would bring damaged files back as complete at the next start; saved without pieces,
    // the torrent is hashed in full when it is added again.
    std::unordered_set<lt::torrent_handle> unverified;
    for (const QString &key : std::as_const(m_checking))
        unverified.insert(m_handles.value(key.toLower()));
    for (const QString &key : std::as_const(m_rechecking))
        unverified.insert(m_handles.value(key));
    for (auto it = m_moveFollowUps.cbegin(); it != m_moveFollowUps.cend(); ++it) {
        if (it->recheck || it->recheckAlways)
            unverified.insert(m_handles.value(it.key()));
    }
    int outstanding = 0;
    try {
        const std::vector<lt::torrent_handle> handles = m_session->get_torrents();
        m_session->pause();
        for (const lt::torrent_handle &handle : handles) {
            try {
                if (!handle.is_valid())
                    continue;
                const lt::torrent_status status = handle.status({});
                if (!status.has_metadata)
                    continue;
                // A torrent still validating the resume data it was loaded from keeps its file as
                // it is: saved now without pieces, a quick stop would cost a full hash.
                if (status.state == lt::torrent_status::checking_files)
                    unverified.insert(handle);
                const QString stem = stemOf(handle.info_hashes());
                const bool missing = !stem.isEmpty()
                    && !QFileInfo::exists(folder + QLatin1Char('/') + stem + QStringLiteral(".fastresume"));
                // libtorrent flags a recheck as a change only once its disk thread has taken it
                // up: until then the older file, which claims every piece, would stay.
                if (status.need_save_resume || missing || unverified.count(handle) != 0) {
                    handle.save_resume_data();
                    requested.insert(handle);
                    ++outstanding;
                }
            } catch (const std::exception &e) {
                LOG_WARNING << "Caught exception in: " << e.what();
            }
        }
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }

    while (outstanding > 0) {
        // At most resumeWaitSeconds without an answer, and never past the shutdown's deadline.
        const qint64 waitMs = std::min<qint64>(resumeWaitSeconds * 1000,
                                               std::max<qint64>(0, m_shutdownDeadline.remainingTime()));
        if (!m_session->wait_for_alert(lt::milliseconds(waitMs))) {
            LOG_WARNING << "No resume data within " << waitMs << " ms; " << outstanding
                        << " torrents keep their older resume files";
            break;
        }
        std::vector<lt::alert *> alerts;
        m_session->pop_alerts(&alerts);
        for (lt::alert *alert : alerts) {
            if (const auto *failed = lt::alert_cast<lt::save_resume_data_failed_alert>(alert)) {
                if (requested.erase(failed->handle) == 0)
                    continue;
                LOG_INFO << "Failure in saving resume data: " << escaped(failed->message());
                --outstanding;
            } else if (const auto *saved = lt::alert_cast<lt::save_resume_data_alert>(alert)) {
                if (requested.erase(saved->handle) == 0)
                    continue;
                --outstanding;
                const QString stem = stemOf(saved->params.info_hashes);
                if (stem.isEmpty()) {
                    LOG_ERROR << "Resume data of " << escaped(saved->torrent_name())
                              << " not saved: the torrent has no version 1 info hash";
                    continue;
                }
                std::vector<char> bytes;
                if (unverified.count(saved->handle) != 0) {
                    lt::add_torrent_params params = saved->params;
                    claimNoPieces(params);
                    bytes = lt::write_resume_data_buf(params);
                    LOG_INFO << "Resume data of " << escaped(saved->torrent_name())
                             << " claims no pieces: its recheck has not ended";
                } else {
                    bytes = lt::write_resume_data_buf(saved->params);
                }
                // Its own line follows; a failure is logged with its path and reason.
                if (writeStateFile(folder + QLatin1Char('/') + stem + QStringLiteral(".fastresume"),
                                   QByteArray(bytes.data(), qsizetype(bytes.size())),
                                   FileUtils::WriteLogging::FailuresOnly))
                    LOG_INFO << "Resume data generated for " << escaped(saved->torrent_name());
            } else {
                // A storage move that ends now must still be seen, or the session is kept alive.
                if (m_alertHandler)
                    m_alertHandler->handleAlert(alert);
            }
        }
    }
}

// Writes the .torrent and the .link; the .fastresume comes from generateResumeData(). A return
// before the end leaves m_stems as it was, so the former stem is not marked stale until its
// replacement is on disk.
bool LibTorrentApi::saveTorrentFile(const lt::torrent_handle &handle)
{
    const QString stem = infoHashHex(handle);
    const std::shared_ptr<const lt::torrent_info> info = torrentFileWithRetry(handle);
    if (!info) {
        LOG_ERROR << "Unable to save torrent file. It is null.";
        return false;
    }
    if (!info->is_valid()) {
        LOG_ERROR << "Unable to save torrent file. It is invalid.";
        return false;
    }
    if (stem.isEmpty()) {
        LOG_ERROR << "Unable to save torrent file of " << escaped(info->name())
                  << ": it has no version 1 info hash";
        return false;
    }
    // The key keeps its spelling in the .link file; only the lookups in the maps use lower case.
    QString key = keyForHandle(handle);
    if (key.isEmpty() && m_deltaManager)
        key = m_deltaManager->urlForHandle(handle);
    if (key.isEmpty()) {
        LOG_ERROR << "Unable to save torrent file of " << escaped(info->name()) << ": no key";
        return false;
    }

    std::vector<lt::announce_entry> trackers;
    try {
        // The handle's list includes changes made since the torrent was added. If the handle is no
        // longer valid, the trackers from the metainfo have to do.
        trackers = handle.trackers();
    } catch (const std::exception &) {
        trackers = info->trackers();
    }
    const QByteArray bytes = torrentFileBytes(*info, trackers);

    if (!ensureSyncFolder())
        return false;
    const QString base = SettingsModel::syncDataPath() + QLatin1Char('/') + stem;
    // Goes before the .link: if the second write fails for a new stem, a .torrent without a key
    // remains, which loadTorrentFiles() does not load.
    if (!writeStateFile(base + QStringLiteral(".torrent"), bytes))
        return false;
    if (!writeStateFile(base + QStringLiteral(".link"), key.toUtf8()))
        return false;
    LOG_INFO << escaped(info->name()) << " resume data saved";

    const QString lowerKey = key.toLower();
    // When a key goes from stem A to stem B, A is noted as stale and its files stay until
    // removeReplacedStems(). Saving the same stem again adds nothing.
    const QString previous = m_stems.value(lowerKey);
    if (!previous.isEmpty() && previous != stem)
        m_staleStems.insert(lowerKey, previous);
    m_stems.insert(lowerKey, stem);
    return true;
}

// Belongs after saveTorrentFile(), which updates m_stems. The keys are looked up as given, so they
// must already be in lower case.
void LibTorrentApi::removeReplacedStems(const QSet<QString> &savedKeys)
{
    // A stem may have moved to another key in this run: only stems no saved torrent uses go.
    QSet<QString> live;
    for (const QString &stem : std::as_const(m_stems))
        live.insert(stem);
    for (const QString &key : savedKeys) {
        const QList<QString> stale = m_staleStems.values(key);
        for (const QString &stem : stale) {
            // If a key went from A to B and back to A, both are noted as stale, but A is live
            // again and only the files of B go.
            if (!live.contains(stem))
                removeStateFiles(stem);
        }
        m_staleStems.remove(key);
    }
}

// An empty stem, as m_stems.value() gives for an unknown key, fails the test below, so callers may
// pass it on unchecked.
void LibTorrentApi::removeStateFiles(const QString &stem)
{
    // The stem becomes part of a path: only a bare info hash is accepted.
    if (!isStem(stem))
        return;
    const QString base = SettingsModel::syncDataPath() + QLatin1Char('/') + stem;
    // The .link goes first: a removal cut short then leaves a stem without a key, which is not
    // loaded at the next start.
    for (const char *suffix : {".link", ".torrent", ".fastresume"}) {
        const QString path = base + QLatin1String(suffix);
        if (QFileInfo::exists(path))
            FileUtils::safeRemove(path);
    }
}

// An invalid handle and a torrent without a version 1 hash both give an empty string.
QString LibTorrentApi::infoHashHex(const lt::torrent_handle &handle)
{
    try {
        return stemOf(handle.info_hashes());
    } catch (const std::exception &) {
        return {};
    }
}

// torrent_file() gives null while the metainfo is not available. The retries sleep in the calling
// thread, and the result may still be null.
std::shared_ptr<const lt::torrent_info> LibTorrentApi::torrentFileWithRetry(const lt::torrent_handle &handle)
{
    try {
        std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
        for (int retry = 0; !info && retry < torrentFileRetries; ++retry) {
            QThread::msleep(1);
            info = handle.torrent_file();
        }
        return info;
    } catch (const std::exception &) {
        return {};
    }
}

// Forgets only the parameters in memory; the files stay. removeUnusedFolders() walks these
// entries, so it passes over the key from then on.
void LibTorrentApi::removeParams(const QString &key)
{
    m_storedParams.remove(key.toLower());
}

// Deletes state files, not mod folders. The set must be complete: a stored key that is neither in
// it nor among the delta URLs loses its files, so an empty set may clear everything.
void LibTorrentApi::removeUnusedFolders(const QSet<QString> &keysInUse)
{
    // The stored keys are lower case; so is every key compared with them.
    QSet<QString> inUse;
    for (const QString &key : keysInUse)
        inUse.insert(key.toLower());
    for (const QString &url : std::as_const(m_deltaUrls))
        inUse.insert(url.toLower());

    // A copy of the keys, because the loop removes entries from the map.
    const QList<QString> stored = m_storedParams.keys();
    for (const QString &key : stored) {
        if (inUse.contains(key))
            continue;
        LOG_INFO << "Removing the saved state of " << UrlMask::maskedUrl(key) << ": no repository uses it";
        removeStateFiles(m_stems.value(key));
        const QList<QString> stale = m_staleStems.values(key);
        for (const QString &stem : stale)
            removeStateFiles(stem);
        m_staleStems.remove(key);
        m_storedParams.remove(key);
    }
}
