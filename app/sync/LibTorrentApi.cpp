// Construction, the session and its settings, the one-second alert tick, storage-move alerts and
// the shutdown of the engine.

#include "sync/LibTorrentApi.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>

#include <libtorrent/alert.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>

#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/SettingsModel.h"
#include "pbo/PboChecker.h"
#include "pbo/PboCheckerPrinterBoost.h"
#include "sync/AlertHandler.h"
#include "sync/DeltaManager.h"
#include "sync/SessionEnding.h"
#include "sync/StorageMoveManager.h"

namespace {

constexpr int alertIntervalMs = 1000;
// A move whose destination has not grown for this long has its end learnt from libtorrent's
// save path: its alert may have been lost.
constexpr std::int64_t moveStallMs = 60000;

QMutex optionsMutex;
SessionOptions &processOptions()
{
    static SessionOptions options;
    return options;
}

// Without an explicit mask libtorrent 2.0 posts errors only: no tracker, peer, storage-move or
// removal alerts would ever arrive. These are the categories the alert handler logs, plus
// storage (moves, resume data) and status (removal, checks, finished).
constexpr lt::alert_category_t alertMask = lt::alert_category::error | lt::alert_category::status
    | lt::alert_category::storage | lt::alert_category::tracker | lt::alert_category::peer
    | lt::alert_category::connect | lt::alert_category::port_mapping;

// libtorrent puts peers on loopback and the local network into its local peer class only, which
// the session's rate limits (those of the global class) do not reach: a community mirror on the
// LAN would ignore the player's limits. Every address joins the global class as well; local
// peers stay in the local class too, which keeps them free of the unchoke slots.
void applyLimitsToEveryPeer(lt::session &session)
{
    const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    const lt::ip_filter current = session.get_peer_class_filter();
    const auto [ranges4, ranges6] = current.export_filter();
    lt::ip_filter everyPeer;
    for (const auto &range : ranges4)
        everyPeer.add_rule(range.first, range.last, range.flags | global);
    for (const auto &range : ranges6)
        everyPeer.add_rule(range.first, range.last, range.flags | global);
    session.set_peer_class_filter(everyPeer);
}

} // namespace

LibTorrentApi::LibTorrentApi()
    : m_settings(SettingsModel::instance())
{
    if (QThread *worker = workerThread.load())
        moveToThread(worker);
    else
        LOG_ERROR << "No worker thread: the engine stays on the thread that built it.";
    QMetaObject::invokeMethod(this, &LibTorrentApi::init, Qt::QueuedConnection);
}

LibTorrentApi::LibTorrentApi(const QList<QString> &deltaUrls)
    : m_settings(SettingsModel::instance())
    , m_deltaUrls(deltaUrls)
{
    if (QThread *worker = workerThread.load())
        moveToThread(worker);
    else
        LOG_ERROR << "No worker thread: the engine stays on the thread that built it.";
    if (m_settings->deltaPatchingEnabled())
        QMetaObject::invokeMethod(this, &LibTorrentApi::initDelta, Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(this, &LibTorrentApi::init, Qt::QueuedConnection);
}

LibTorrentApi::~LibTorrentApi()
{
    shutdown();
}

void LibTorrentApi::init()
{
    initialise(false);
}

void LibTorrentApi::initDelta()
{
    initialise(true);
}

void LibTorrentApi::initialise(bool withDelta)
{
    createSession();

    m_storageMoves = new StorageMoveManager();

    m_alertHandler = new AlertHandler(this);
    connect(m_alertHandler, &AlertHandler::uploadAndDownloadChanged, this,
            [this](std::int64_t ul, std::int64_t dl) {
                m_uploadRate.exchange(ul);
                m_downloadRate.exchange(dl);
            });
    connect(m_alertHandler, &AlertHandler::storageMoved, this, &LibTorrentApi::handleStorageMoved);
    connect(m_alertHandler, &AlertHandler::storageMoveFailed, this, &LibTorrentApi::handleStorageMoveFailed);

    m_alertTimer = new QTimer(this);
    connect(m_alertTimer, &QTimer::timeout, this, &LibTorrentApi::handleAlerts);
    connect(m_alertTimer, &QTimer::timeout, m_storageMoves, &StorageMoveManager::update);
    m_alertTimer->setInterval(alertIntervalMs);
    m_alertTimer->start();

    m_networkManager = new QNetworkAccessManager(this);

    m_pboChecker = std::make_unique<PboChecker>();
    m_pboChecker->setPrinter(std::make_unique<PboCheckerPrinterBoost>());

    if (withDelta)
        createDeltaManager();

    m_ready.store(true);
    emit initCompleted();
}

void LibTorrentApi::setSessionOptions(const SessionOptions &options)
{
    QMutexLocker locker(&optionsMutex);
    processOptions() = options;
}

SessionOptions LibTorrentApi::sessionOptions()
{
    QMutexLocker locker(&optionsMutex);
    return processOptions();
}

int LibTorrentApi::portFromText(const QString &text)
{
    bool ok = false;
    const qlonglong port = text.toLongLong(&ok, 10);
    // Anything else would go into the listen interface as it stands ("1,0.0.0.0:22" adds one).
    if (!ok || port < 1 || port > 65535)
        return defaultPort.toInt();
    return static_cast<int>(port);
}

int LibTorrentApi::rateLimitBytes(std::int64_t kibPerSecond)
{
    if (kibPerSecond <= 0)
        return 0;
    // 64-bit: 2097152 KiB/s and more would overflow an int; libtorrent's limit is an int.
    const std::int64_t bytes = kibPerSecond * 1024;
    return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
}

int LibTorrentApi::rateLimitFromText(const QString &text)
{
    bool ok = false;
    const qlonglong kib = text.toLongLong(&ok, 10);
    if (!ok || kib > INT_MAX)
        return 0;
    return rateLimitBytes(kib);
}

lt::settings_pack LibTorrentApi::settingsPack(const SessionOptions &options, SettingsModel *settings, bool mirror)
{
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::allowed_enc_level, lt::settings_pack::pe_plaintext);
    pack.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_disabled);
    pack.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
    pack.set_bool(lt::settings_pack::enable_incoming_tcp, true);
    pack.set_bool(lt::settings_pack::enable_outgoing_tcp, true);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    // Otherwise libtorrent keeps one peer per address and a second port on it replaces the first:
    // a tracker's stale entry for a client that left without its last announce then hides the
    // live seeder beside it (a community server running several, players behind one router) until
    // the next announce, minutes later.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    if (mirror) {
        pack.set_int(lt::settings_pack::connections_limit, 1000);
        pack.set_int(lt::settings_pack::seed_choking_algorithm, lt::settings_pack::fastest_upload);
    }
    const QString agent = (mirror ? QStringLiteral("Morvane_Mirror/") : QStringLiteral("Morvane/")) + appVersion;
    pack.set_str(lt::settings_pack::user_agent, agent.toStdString());

    int port = defaultPort.toInt();
    if (options.listenPort)
        port = *options.listenPort;
    else if (settings && settings->portEnabled())
        port = portFromText(settings->port());
    pack.set_str(lt::settings_pack::listen_interfaces,
                 (options.listenHost + QLatin1Char(':') + QString::number(port)).toStdString());

    if (settings) {
        const QString upload = settings->maxUpload();
        if (!upload.isEmpty())
            pack.set_int(lt::settings_pack::upload_rate_limit, rateLimitFromText(upload));
        const QString download = settings->maxDownload();
        if (!download.isEmpty())
            pack.set_int(lt::settings_pack::download_rate_limit, rateLimitFromText(download));
    }

    pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(alertMask)));

    if (options.dht) {
        pack.set_bool(lt::settings_pack::enable_dht, *options.dht);
        if (!*options.dht)
            pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
    }
    if (options.lsd)
        pack.set_bool(lt::settings_pack::enable_lsd, *options.lsd);
    if (options.upnp)
        pack.set_bool(lt::settings_pack::enable_upnp, *options.upnp);
    if (options.natpmp)
        pack.set_bool(lt::settings_pack::enable_natpmp, *options.natpmp);
    if (options.alertQueueSize)
        pack.set_int(lt::settings_pack::alert_queue_size, *options.alertQueueSize);
    return pack;
}

void LibTorrentApi::createSession()
{
    const lt::settings_pack pack = settingsPack(sessionOptions(), m_settings, mirrorMode.load());
    try {
        // session_params built from a pack carries libtorrent's default plug-ins.
        m_session = new lt::session(lt::session_params(pack));
        applyLimitsToEveryPeer(*m_session);
    } catch (const std::exception &e) {
        LOG_ERROR << "Unable to create the session: " << e.what();
        m_session = nullptr;
    }
    loadTorrentFiles(QDir(SettingsModel::syncDataPath()));
}

int LibTorrentApi::listenPort() const
{
    return m_session ? m_session->listen_port() : 0;
}

void LibTorrentApi::handleAlerts()
{
    if (!m_session) {
        LOG_ERROR << "session is null.";
        return;
    }
    std::vector<lt::alert *> alerts;
    try {
        m_session->post_session_stats();
        // The statuses of the torrents that changed, without bitfields, name or path: what the
        // mods' questions are answered from.
        m_session->post_torrent_updates({});
        m_session->pop_alerts(&alerts);
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
        return;
    }
    dispatchAlerts(alerts);
    retryDiskErrors();
    settleMoves(true);
    recheckVanishedFolders();
    m_touchedBefore = std::exchange(m_touchedKeys, {});
}

void LibTorrentApi::dispatchAlerts(const std::vector<lt::alert *> &alerts)
{
    bool movesLost = false;
    for (lt::alert *alert : alerts) {
        if (auto *update = lt::alert_cast<lt::state_update_alert>(alert)) {
            applyStateUpdates(update->status);
        } else if (const auto *dropped = lt::alert_cast<lt::alerts_dropped_alert>(alert)) {
            // A full alert queue lost a state update, and libtorrent reports each change only
            // once: every status is asked anew.
            if (dropped->dropped_alerts.test(std::size_t(lt::state_update_alert::alert_type)))
                m_statusCache.clear();
            if (dropped->dropped_alerts.test(std::size_t(lt::cache_flushed_alert::alert_type)))
                flushAlertsLost(dropped->timestamp());
            // A lost move alert would leave its move running for good.
            if (dropped->dropped_alerts.test(std::size_t(lt::storage_moved_alert::alert_type))
                || dropped->dropped_alerts.test(std::size_t(lt::storage_moved_failed_alert::alert_type)))
                movesLost = true;
        } else if (const auto *checked = lt::alert_cast<lt::torrent_checked_alert>(alert)) {
            handleTorrentChecked(checked->handle);
        } else if (const auto *finished = lt::alert_cast<lt::torrent_finished_alert>(alert)) {
            refreshStatus(finished->handle);
            flushWrites(*finished);
        } else if (const auto *flushed = lt::alert_cast<lt::cache_flushed_alert>(alert)) {
            handleCacheFlushed(flushed->handle, flushed->timestamp());
        } else if (const auto *changed = lt::alert_cast<lt::state_changed_alert>(alert)) {
            refreshStatus(changed->handle);
        } else if (const auto *fileError = lt::alert_cast<lt::file_error_alert>(alert)) {
            recordDiskError(*fileError);
        }
    }
    if (m_alertHandler)
        m_alertHandler->handleAlerts(alerts);
    // After the handler has logged the batch: a torrent added again leaves its old handle
    // behind, which alerts of this batch may still name.
    for (lt::alert *alert : alerts) {
        if (const auto *saved = lt::alert_cast<lt::save_resume_data_alert>(alert))
            reAddFromResumeData(*saved);
        else if (const auto *failed = lt::alert_cast<lt::save_resume_data_failed_alert>(alert))
            m_reAdding.remove(keyForHandle(failed->handle));
    }
    if (movesLost) {
        LOG_WARNING << "Storage move alerts were lost; moves are checked against libtorrent's save paths";
        settleMoves(false);
    }
}

void LibTorrentApi::settleMoves(bool stalledOnly)
{
    if (!m_storageMoves)
        return;
    const QList<QString> keys = stalledOnly ? m_storageMoves->stalledKeys(moveStallMs) : m_storageMoves->keys();
    for (const QString &key : keys) {
        const QString lowerKey = key.toLower();
        const lt::torrent_handle handle = m_handles.value(lowerKey);
        const QString destination = m_storageMoves->destination(key);
        const QString parent = QDir::cleanPath(QFileInfo(destination).path());
        QString savePath;
        try {
            if (handle.is_valid())
                savePath = QDir::cleanPath(QDir::fromNativeSeparators(
                    QString::fromStdString(handle.status(lt::torrent_handle::query_save_path).save_path)));
        } catch (const std::exception &e) {
            LOG_WARNING << "Caught exception in: " << e.what();
        }
        // libtorrent takes the new save path when the files have arrived, just before its alert.
        if (!handle.is_valid() || savePath == parent) {
            LOG_INFO << "Move of " << key << " to " << destination << " ended from its save path";
            m_storageMoves->endMove(key);
            invalidateStatus(key);
            finishMoveFollowUp(lowerKey, true);
        } else if (stalledOnly) {
            LOG_WARNING << "Move of " << key << " to " << destination << " showed no progress for "
                        << moveStallMs / 1000 << " s; its files stay in " << savePath;
            m_storageMoves->endMove(key, QStringLiteral("Moving files to ") + destination
                                             + QStringLiteral(" showed no progress"));
            invalidateStatus(key);
            finishMoveFollowUp(lowerKey, false);
        }
    }
}

QString LibTorrentApi::keyForHandle(const lt::torrent_handle &handle) const
{
    // Handles hash and compare by the torrent they refer to, even after it has left the session.
    const auto found = m_keysByHandle.find(handle);
    return found == m_keysByHandle.end() ? QString() : found->second;
}

void LibTorrentApi::refreshStatus(const lt::torrent_handle &handle)
{
    // The state updates popped with this alert were gathered before the change: the status is
    // asked anew at the next question, so "Ready" is not a tick or two late.
    const QString key = keyForHandle(handle);
    if (!key.isEmpty())
        invalidateStatus(key);
}

void LibTorrentApi::handleStorageMoved(const lt::torrent_handle &handle)
{
    const QString key = keyForHandle(handle);
    if (key.isEmpty() || !m_storageMoves)
        return;
    invalidateStatus(key);
    // A move given up for lack of progress that did end after all: its error goes.
    if (!m_storageMoves->contains(key))
        m_storageMoves->clearError(key);
    m_storageMoves->finishMove(key);
    if (!m_storageMoves->contains(key))
        finishMoveFollowUp(key, true);
}

void LibTorrentApi::handleStorageMoveFailed(const lt::torrent_handle &handle, const QString &error)
{
    const QString key = keyForHandle(handle);
    if (key.isEmpty() || !m_storageMoves)
        return;
    invalidateStatus(key);
    m_storageMoves->failMove(key, error);
    if (!m_storageMoves->contains(key))
        finishMoveFollowUp(key, false);
}

void LibTorrentApi::finishMoveFollowUp(const QString &key, bool moved)
{
    const auto followUp = m_moveFollowUps.constFind(key);
    if (followUp == m_moveFollowUps.cend())
        return;
    const MoveFollowUp todo = *followUp;
    m_moveFollowUps.erase(followUp);
    const lt::torrent_handle handle = m_handles.value(key);
    if (!handle.is_valid())
        return;
    try {
        // Files that were at the destination before were kept, not overwritten: verify them
        // rather than trust pieces they may not hold. A paused torrent forgets its pieces now
        // and is hashed when it is resumed.
        if (todo.recheckAlways || (moved && todo.recheck))
            recheck(handle);
        if (todo.resume) {
            handle.resume();
            if (mirrorMode.load())
                handle.unset_flags(lt::torrent_flags::auto_managed);
            else
                handle.set_flags(lt::torrent_flags::auto_managed);
        }
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
}

void LibTorrentApi::shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    // One deadline for the whole shutdown: resume data and the session's end share it.
    m_shutdownDeadline = QDeadlineTimer(m_shutdownDeadlineMs);

    if (m_alertTimer)
        m_alertTimer->stop();

    // Torrent files still on their way: their completion must not run in a half-destroyed engine.
    for (QNetworkReply *reply : std::as_const(m_replies)) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_replies.clear();
    m_fetching.clear();
    m_reAdding.clear();

    // Rechecks that have not ended are saved as such.
    generateResumeData();
    m_rechecking.clear();

    bool deletable = true;
    QSet<QString> savedKeys;
    for (auto it = m_handles.cbegin(); it != m_handles.cend(); ++it) {
        const QString &key = it.key();
        const lt::torrent_handle &handle = it.value();
        if (handle.is_valid()) {
            if (saveTorrentFile(handle))
                savedKeys.insert(key);
        } else {
            LOG_ERROR << key << " does not exist. Not deleting session as it would hang in deconstruction (BUG).";
            deletable = false;
        }
        LOG_INFO << "Removing " << key << " from sync";
        if (handle.is_valid() && m_session) {
            try {
                m_session->remove_torrent(handle);
            } catch (const std::exception &e) {
                LOG_WARNING << "Caught exception in: " << e.what();
            }
        }
    }

    if (m_deltaManager) {
        const QList<lt::torrent_handle> patchHandles = m_deltaManager->patchHandles();
        for (const lt::torrent_handle &handle : patchHandles) {
            if (saveTorrentFile(handle))
                LOG_INFO << "Delta Download torrent saved.";
        }
        delete m_deltaManager;
        m_deltaManager = nullptr;
    }
    removeReplacedStems(savedKeys);

    LOG_INFO << "Settings saved";

    if (m_storageMoves) {
        // A running move holds the session's end, which no longer holds the shutdown.
        if (!m_storageMoves->isEmpty())
            LOG_INFO << "Files are still being moved; the session ends when the move is done";
        delete m_storageMoves;
        m_storageMoves = nullptr;
    }

    if (m_session && deletable) {
        SessionEnding::end(m_session, m_shutdownDeadline);
        m_session = nullptr;
    } else if (m_session) {
        SessionEnding::keepAlive(m_session);
    }

    LOG_INFO << "libtorrent shutdown";
    emit shutdownCompleted();
}

std::int64_t LibTorrentApi::downloadSpeed() const
{
    return m_downloadRate.load();
}

std::int64_t LibTorrentApi::uploadSpeed() const
{
    return m_uploadRate.load();
}

bool LibTorrentApi::ready() const
{
    return m_ready.load();
}

QList<QString> LibTorrentApi::deltaUrls()
{
    return m_deltaUrls;
}
