// Adding mod folders (from the saved state or from the torrent file behind the key), removing
// them, and the engine's side of delta patching.

#include "sync/LibTorrentApi.h"

#include <algorithm>
#include <exception>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/SettingsModel.h"
#include "foundation/UrlMask.h"
#include "foundation/WebUrl.h"
#include "sync/AlertHandler.h"
#include "sync/DeltaManager.h"
#include "sync/DeltaStaging.h"
#include "sync/FetchLimits.h"
#include "sync/StorageMoveManager.h"

namespace {

// Together the two values limit the waiting in removeFolderPriv: 50 waits of up to 100 ms add up
// to about five seconds, during which the engine's thread is blocked.
constexpr int removalWaits = 50;
constexpr int removalWaitMs = 100;


QString escaped(const std::string &text)
{
    return QString::fromStdString(AlertHandler::escapeControls(text));
}

// A mod folder name from the repository document names one folder directly below the download
// folder, nothing else.
bool hasControlCharacters(const QString &text)
{
    // Other_Control covers line breaks, tabs and escape characters, which could break up a log
    // line. An empty text holds none and passes; isPlainFolderName tests for emptiness itself.
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

bool isPlainFolderName(const QString &name)
{
    // "@ace" passes, while "..", "a/b" and "a\b" are refused because they could lead out of the
    // download folder or below another one. The backslash is refused on every platform, not just
    // where it separates folders.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !hasControlCharacters(name);
}

QString escaped(const QString &text)
{
    return escaped(text.toStdString());
}

QString absoluteDownloadPath(SettingsModel *settings)
{
    // An unset path stays empty instead of being turned into an absolute one, so that
    // addFolderGenericAsync can tell that no download folder is configured.
    const QString path = settings->modDownloadPath();
    if (path.isEmpty())
        return {};
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

void LibTorrentApi::refuse(const QString &key, const QString &reason, RefusalKind kind)
{
    m_refusals.insert(key.toLower(), {reason, kind});
}

bool LibTorrentApi::fetchFailed(const QString &key) const
{
    const auto refused = m_refusals.constFind(key.toLower());
    return refused != m_refusals.cend() && refused->kind == RefusalKind::FetchFailed;
}

// True means that the torrent is in the session on return. False covers refusals, but also an add
// that goes on later: one that was postponed, handed to the patcher or now waits for its torrent
// file. Those end in announceAdded, which emits folderAdded, or in a reason stored by refuse. The
// key is tested before the name because the log lines after that test write it unescaped.
bool LibTorrentApi::addFolder(const QString &key, const QString &name)
{
    // Each add is judged afresh.
    m_refusals.remove(key.toLower());
    // Both come from the repository document and go into every log line about the folder.
    if (hasControlCharacters(key)) {
        LOG_ERROR << "Key " << escaped(key) << " holds control characters. Not added.";
        refuse(key, QStringLiteral("The key holds control characters"));
        return false;
    }
    if (!isPlainFolderName(name)) {
        LOG_ERROR << "Folder name " << escaped(name) << " of " << key << " is not a plain folder name. Not added.";
        refuse(key, QStringLiteral("Folder name ") + escaped(name) + QStringLiteral(" is not a plain folder name"));
        return false;
    }
    if (!m_deltaManager && !m_deltaUrls.isEmpty() && m_settings->deltaPatchingEnabled()) {
        // Delta patching is about to start (its manager is created by a posted call): the add
        // waits for it and is replayed then.
        const QPair<QString, QString> entry(key, name);
        // The same key and name wait once, however often the add is repeated meanwhile. Replaying
        // a duplicate would run into the "already added" test below.
        if (!m_postponed.contains(entry))
            m_postponed.append(entry);
        LOG_INFO << "Folder add postponed " << key << " " << name;
        return false;
    }
    // A torrent that is in the session (or being patched) must not be handed to the patcher,
    // which would rewrite the files under it.
    if (m_handles.value(key.toLower()).is_valid() || isPatching(key) || m_fetching.contains(key)) {
        // No reason is stored here: the torrent, patch or download that is there goes on, and a
        // stored refusal would make folderError report an error for it.
        LOG_ERROR << "Torrent already added.";
        return false;
    }
    // The patcher takes over from here. Its patched signal leads to handlePatched, which calls
    // addFolderGenericAsync directly, so a finished patch does not come back to this test and
    // start another one.
    if (m_settings->deltaPatchingEnabled() && m_deltaManager && m_deltaManager->patchAvailable(name)) {
        m_deltaManager->patch(name, key);
        return false;
    }
    return addFolderGenericAsync(key, name);
}

bool LibTorrentApi::addFolderGenericAsync(const QString &key, const QString &name)
{
    // The mod goes to the engine, whose check repairs what a killed patch run left missing or half
    // moved. Its saved state then tells nothing: a half-moved file of the right size would pass the
    // size check it gets. The originals that run set aside go once no saved state claims the mod's
    // pieces, so that a check cut short by another kill is made in full again at the next start.
    const QString downloads = absoluteDownloadPath(m_settings);
    const bool interrupted = DeltaStaging::hasLeftoversOf(downloads, name);
    bool distrusted = false;
    const lt::torrent_handle handle = addFolderFromParams(key, name, interrupted ? &distrusted : nullptr);
    if (interrupted && (distrusted || !m_storedParams.contains(key.toLower())))
        DeltaStaging::removeLeftoversOf(downloads, name);
    if (handle.is_valid()) {
        announceAdded(key, handle);
        return true;
    }
    if (!m_session) {
        LOG_ERROR << "session is null.";
        return false;
    }
    const QString downloadPath = absoluteDownloadPath(m_settings);
    if (downloadPath.isEmpty() || !QDir().mkpath(downloadPath) || !QFileInfo(downloadPath).isReadable()) {
        LOG_ERROR << "Parent dir " << downloadPath << " is not readable.";
        refuse(key, QStringLiteral("Download folder ") + downloadPath + QStringLiteral(" cannot be read"));
        return false;
    }
    if (folderExists(key)) {
        LOG_ERROR << "Torrent already added.";
        return false;
    }
    startTorrentFileDownload(key, name);
    return false;
}

lt::torrent_handle LibTorrentApi::addFolderFromParams(const QString &key, const QString &name, bool *distrusted)
{
    const auto stored = m_storedParams.constFind(key.toLower());
    if (stored == m_storedParams.cend() || !m_session)
        return {};
    if (!stored->ti || !acceptTorrent(key, name, *stored->ti))
        return {};
    LOG_INFO << "Adding " << key << " to sync";
    lt::add_torrent_params params = *stored;
    if (distrusted) {
        // With no piece claimed, libtorrent hashes every file it finds before it trusts one. Not a
        // recheck after the add: the seeds a complete torrent knew would stay out of its reach.
        LOG_INFO << key << " is checked in full: a delta patch run was interrupted in its folder";
        claimNoPieces(params);
        *distrusted = writeResumeData(params);
    }
    // Its status changes reach the engine with the state updates of each tick.
    params.flags |= lt::torrent_flags::update_subscribe;
    lt::error_code error;
    lt::torrent_handle handle;
    try {
        handle = m_session->add_torrent(std::move(params), error);
    } catch (const std::exception &e) {
        LOG_ERROR << "Unable to read torrent params for " << key << " " << e.what();
        return {};
    }
    if (error) {
        LOG_ERROR << "Unable to read torrent params for " << key << " " << error.message();
        return {};
    }
    return handle;
}

// Both ways of adding pass through here before add_torrent, so a refused torrent does not touch
// the session or the disk. The name is compared exactly, including case: a torrent named "@ACE" is
// refused for the folder "@ace". Since addFolder has checked the expected name, an equal torrent
// name is a plain folder name too.
bool LibTorrentApi::acceptTorrent(const QString &key, const QString &name, const lt::torrent_info &info)
{
    // The torrent's name is the folder it writes below the download folder: any other name
    // would fill (and later clean up) another mod's folder or the game's own.
    const QString torrentName = QString::fromStdString(info.name());
    if (torrentName != name) {
        LOG_ERROR << "Torrent of " << key << " is named " << escaped(info.name()) << ", not " << name
                  << ". Not added.";
        refuse(key, QStringLiteral("Torrent is named ") + escaped(info.name()) + QStringLiteral(", not ") + name);
        return false;
    }
    // The search for a duplicate below goes by the version 1 hash, which a pure version 2 torrent
    // lacks. Hybrid torrents carry both and pass.
    if (!info.info_hashes().has_v1()) {
        LOG_ERROR << "Torrent of " << key << " has no version 1 info hash. Not added.";
        refuse(key, QStringLiteral("Torrent has no version 1 info hash"));
        return false;
    }
    if (m_session) {
        // libtorrent would hand back the torrent that is there already, and the two keys would
        // then share one torrent: removing one would remove the other's as well.
        const lt::torrent_handle existing = m_session->find_torrent(info.info_hashes().v1);
        if (existing.is_valid()) {
            // The owner is empty if no key is registered for the torrent that was found; the log
            // line then leaves out the "as" part.
            const QString owner = keyForHandle(existing);
            LOG_ERROR << "Torrent of " << key << " is in the session already"
                      << (owner.isEmpty() ? QString() : QStringLiteral(" as ") + owner) << ". Not added.";
            refuse(key, QStringLiteral("Torrent is in the session already under another key"));
            return false;
        }
    }
    return true;
}

// The common end of both ways of adding. The handle is registered in both directions before the
// torrent is resumed and before folderAdded is emitted, so a slot that asks about the key at once
// finds its torrent.
void LibTorrentApi::announceAdded(const QString &key, const lt::torrent_handle &handle)
{
    const QString lowerKey = key.toLower();
    // If the key had another handle before, its reverse entry has to go. Otherwise
    // applyStateUpdates would file the old torrent's status under this key.
    const auto previous = m_handles.constFind(lowerKey);
    if (previous != m_handles.cend())
        m_keysByHandle.erase(previous.value());
    m_handles.insert(lowerKey, handle);
    m_keysByHandle[handle] = lowerKey;
    m_refusals.remove(lowerKey);
    invalidateStatus(key);
    try {
        // Torrents from a downloaded file are added paused and start here, once the key is known.
        // An exception is just logged: the torrent stays registered and the folder still counts as
        // added.
        handle.resume();
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
    const auto move = m_movesAfterPatching.constFind(key.toLower());
    if (move != m_movesAfterPatching.cend()) {
        // The structured binding copies the entry, so parent and replace remain valid after the
        // erase. Erasing before moveFolder also means that the move is not carried out a second
        // time.
        const auto [parent, replace] = *move;
        m_movesAfterPatching.erase(move);
        moveFolder(key, parent, replace);
    }
    emit folderAdded(key);
}

void LibTorrentApi::startTorrentFileDownload(const QString &key, const QString &name)
{
    const QUrl url = WebUrl::parse(key);
    if (url.isEmpty()) {
        LOG_ERROR << "Torrent download failed: " << key << " is no http or https URL";
        refuse(key, QStringLiteral("The key is no http or https URL"));
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(m_fetchTimeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Morvane/") + appVersion);
    QNetworkReply *reply = m_networkManager->get(request);
    // A refusal of the saved state is followed by this download; only its outcome counts.
    m_refusals.remove(key.toLower());
    m_fetching.insert(key);
    m_replies.insert(key, reply);
    LOG_INFO << "Downloading torrent " << key << " ...";

    FetchLimits::apply(reply, maxTorrentFileBytes, m_fetchTimeoutMs);
    connect(reply, &QNetworkReply::finished, this,
            [this, key, name, reply] { handleTorrentFileDownloaded(key, name, reply); });
}

void LibTorrentApi::handleTorrentFileDownloaded(const QString &key, const QString &name, QNetworkReply *reply)
{
    m_fetching.remove(key);
    m_replies.remove(key);
    reply->deleteLater();
    invalidateStatus(key);

    if (FetchLimits::tooLarge(reply)) {
        LOG_ERROR << "Torrent download failed: the torrent file of " << key << " is larger than "
                  << maxTorrentFileBytes << " bytes";
        refuse(key, QStringLiteral("Torrent download failed: the torrent file is larger than %1 bytes").arg(maxTorrentFileBytes));
        return;
    }
    if (FetchLimits::timedOut(reply)
        || reply->error() == QNetworkReply::OperationCanceledError
        || reply->error() == QNetworkReply::TimeoutError) {
        LOG_ERROR << "Torrent download failed: no complete answer for " << key << " within "
                  << m_fetchTimeoutMs << " ms";
        refuse(key, QStringLiteral("Torrent download failed: no complete answer within %1 ms").arg(m_fetchTimeoutMs),
               RefusalKind::FetchFailed);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        LOG_ERROR << "Torrent download failed: " << UrlMask::maskedUrls(reply->errorString());
        refuse(key, QStringLiteral("Torrent download failed: ") + UrlMask::maskedUrls(reply->errorString()),
               RefusalKind::FetchFailed);
        return;
    }
    LOG_INFO << key << " downloaded";
    const QByteArray data = reply->read(maxTorrentFileBytes + 1);

    auto [error, params] = paramsFromTorrentData(data);
    if (error) {
        LOG_WARNING << "Could not convert downloaded data to torrent params: " << error.message();
        refuse(key, QStringLiteral("Could not convert downloaded data to torrent params: ")
                        + QString::fromStdString(error.message()));
        return;
    }
    if (!m_session) {
        LOG_ERROR << "session is null.";
        return;
    }
    if (!acceptTorrent(key, name, *params.ti))
        return;
    LOG_INFO << "Adding " << key << " to sync";
    lt::error_code addError;
    lt::torrent_handle handle;
    try {
        handle = m_session->add_torrent(std::move(params), addError);
    } catch (const std::exception &e) {
        LOG_ERROR << "Adding torrent failed: " << e.what();
        refuse(key, QStringLiteral("Adding torrent failed: ") + QString::fromUtf8(e.what()));
        return;
    }
    if (addError) {
        LOG_ERROR << "Adding torrent failed: " << addError.message();
        refuse(key, QStringLiteral("Adding torrent failed: ") + QString::fromStdString(addError.message()));
        return;
    }
    announceAdded(key, handle);
}

// Turns the bytes of a torrent file into parameters for add_torrent. The parameters mean something
// just when the error is clear; then their torrent info is set, and the caller may dereference it.
std::pair<lt::error_code, lt::add_torrent_params> LibTorrentApi::paramsFromTorrentData(const QByteArray &data)
{
    lt::error_code error;
    if (data.size() > maxTorrentFileBytes) {
        error = lt::errors::metadata_too_large;
        return {error, {}};
    }
    auto info = std::make_shared<lt::torrent_info>(lt::span<char const>(data.constData(), data.size()),
                                                   error, lt::from_span);
    if (error)
        return {error, {}};
    lt::add_torrent_params params;
    params.ti = std::move(info);
    // This is the parent of the mod folder, not the folder itself: libtorrent appends the
    // torrent's name. With "/data/mods" and a torrent named "@ace", the files land in
    // "/data/mods/@ace".
    params.save_path = QDir::toNativeSeparators(
                           QDir::cleanPath(QFileInfo(SettingsModel::instance()->modDownloadPath()).absoluteFilePath()))
                           .toStdString();
    params.flags |= lt::torrent_flags::paused;
    return {error, std::move(params)};
}

// The result goes into the log and changes nothing else. After a failed patch, too, the mod's
// ordinary torrent is added.
void LibTorrentApi::handlePatched(QString key, QString modName, bool success)
{
    LOG_INFO << "Patching done. Staring the mod torrent ... " << key << " " << modName << " " << (success ? 1 : 0);
    addFolderGenericAsync(key, modName);
}

// Queued to the engine's thread, so the call returns before anything is removed and the result of
// removeFolderPriv is not reported back.
void LibTorrentApi::removeFolder(const QString &key)
{
    QMetaObject::invokeMethod(this, [this, key] { removeFolderPriv(key); }, Qt::QueuedConnection);
}

void LibTorrentApi::removeFolderFor(const QString &key, const QString &reason)
{
    QMetaObject::invokeMethod(this, [this, key, reason] {
        removeFolderPriv(key);
        refuse(key, reason);
    }, Qt::QueuedConnection);
}

void LibTorrentApi::forgetKey(const QString &key)
{
    // Whatever the key went through before (a failed move, a move waiting for a job), a key
    // added again starts afresh.
    const QString lowerKey = key.toLower();
    m_movesAfterPatching.remove(lowerKey);
    m_movesAfterCheck.remove(lowerKey);
    m_moveFollowUps.remove(lowerKey);
    m_rechecking.remove(lowerKey);
    m_reAdding.remove(lowerKey);
    m_refusals.remove(lowerKey);
    m_diskErrors.erase(m_handles.value(lowerKey));
    m_flushes.erase(m_handles.value(lowerKey));
    if (m_storageMoves)
        m_storageMoves->clearError(key);
    invalidateStatus(key);
}

// True means that a pending add was dropped or that libtorrent confirmed the removal. False means
// no session, an unknown key or no confirmation in time; in that last case the key is already out
// of the engine's maps and its state files have been dealt with.
bool LibTorrentApi::removeFolderPriv(const QString &key)
{
    LOG_INFO << "key = " << key;
    if (!m_session)
        return false;
    forgetKey(key);
    // Only the mod's own torrent: while the key is patched, the handle behind it would be a
    // patch torrent that other mods may share.
    const QString lowerKey = key.toLower();
    const lt::torrent_handle handle = m_handles.value(lowerKey);
    if (!handle.is_valid()) {
        // A mod that leaves before its torrent is in the session must not be added later.
        if (m_deltaManager && m_deltaManager->cancel(key))
            return true;
        const auto postponed = std::find_if(m_postponed.begin(), m_postponed.end(),
                                            [&](const QPair<QString, QString> &entry) { return entry.first == key; });
        if (postponed != m_postponed.end()) {
            m_postponed.erase(postponed);
            LOG_INFO << "Postponed add of " << key << " dropped";
            return true;
        }
        if (QNetworkReply *reply = m_replies.take(key)) {
            // Disconnecting comes first, because abort() emits finished(), and
            // handleTorrentFileDownloaded would then store a refusal for a key that was just
            // forgotten. As that handler no longer runs, the reply and the m_fetching entry are
            // cleaned up here.
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
            m_fetching.remove(key);
            LOG_INFO << "Download of the torrent file of " << key << " cancelled";
            return true;
        }
        LOG_ERROR << "Key " << key << " not found";
        return false;
    }

    LOG_INFO << "Removing " << key << " from sync";
    // The hash has to be read before remove_torrent, after which the handle is no longer valid.
    // The same goes for the hashes that identify the removal alert below.
    const QString stem = infoHashHex(handle);
    lt::info_hash_t hashes;
    try {
        hashes = handle.info_hashes();
        m_session->remove_torrent(handle);
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
    removeStateFiles(stem);
    // Older state of the same key would bring the removed torrent back at the next start.
    const QString recorded = m_stems.value(lowerKey);
    if (recorded != stem)
        removeStateFiles(recorded);
    const QList<QString> stale = m_staleStems.values(lowerKey);
    for (const QString &old : stale)
        removeStateFiles(old);
    m_staleStems.remove(lowerKey);
    m_handles.remove(lowerKey);
    m_keysByHandle.erase(handle);
    // A removed torrent's move reports nothing that could still be matched to the key.
    while (m_storageMoves && m_storageMoves->contains(key))
        m_storageMoves->finishMove(key);
    forgetKey(key);

    for (int wait = 0; wait < removalWaits; ++wait) {
        if (!m_session->wait_for_alert(lt::milliseconds(removalWaitMs)))
            continue;
        std::vector<lt::alert *> alerts;
        // This takes every waiting alert, not just the one looked for. The pointers are valid
        // until the next pop_alerts, so the others have to be dispatched within this pass.
        m_session->pop_alerts(&alerts);
        bool removed = false;
        std::vector<lt::alert *> others;
        for (lt::alert *alert : alerts) {
            const auto *removal = lt::alert_cast<lt::torrent_removed_alert>(alert);
            // The alert is matched by info hash, since the torrent's handle can no longer be used
            // at this point.
            if (removal && removal->info_hashes == hashes)
                removed = true;
            else
                others.push_back(alert);
        }
        // Everything else still reaches the handler: storage moves, rates, tracker news.
        dispatchAlerts(others);
        if (removed) {
            LOG_INFO << "Removed alert received. Returning...";
            return true;
        }
    }
    return false;
}

// Takes the torrent out of the automatic queue. Clearing auto_managed before resuming matters:
// while it is set, the session may pause the torrent again to keep its limits. Without the flag,
// folderQueued also stops reporting the key as queued.
void LibTorrentApi::forceStartFolder(const QString &key)
{
    const lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid())
        return;
    invalidateStatus(key);
    try {
        handle.queue_position_top();
        handle.unset_flags(lt::torrent_flags::auto_managed);
        handle.resume();
    } catch (const std::exception &e) {
        LOG_WARNING << "Caught exception in: " << e.what();
    }
}

void LibTorrentApi::setDeltaUrls(const QList<QString> &deltaUrls)
{
    QMetaObject::invokeMethod(this, [this, deltaUrls] {
        if (deltaUrls == m_deltaUrls)
            return;
        // The list is stored first because createDeltaManager hands it to a new manager. If a
        // manager exists already, enableDeltaUpdatesPriv does nothing and the call after it passes
        // the list on.
        m_deltaUrls = deltaUrls;
        enableDeltaUpdatesPriv();
        if (m_deltaManager)
            m_deltaManager->setDeltaUrls(deltaUrls);
    }, Qt::QueuedConnection);
}

void LibTorrentApi::enableDeltaUpdates()
{
    QMetaObject::invokeMethod(this, [this] { enableDeltaUpdatesPriv(); }, Qt::QueuedConnection);
}

void LibTorrentApi::enableDeltaUpdatesPriv()
{
    LOG_INFO << "";
    if (m_deltaManager) {
        LOG_INFO << "Delta updates already active, doing nothing.";
        return;
    }
    createDeltaManager();
}

void LibTorrentApi::createDeltaManager()
{
    if (!m_session) {
        LOG_ERROR << "session is null.";
        return;
    }
    m_deltaManager = new DeltaManager(m_deltaUrls, m_session, this);
    // The patcher reads the archives from the disk: the same flushes as for the mods' torrents.
    m_deltaManager->setWritesOnDisk([this](const lt::torrent_status &status) { return patchWritesOnDisk(status); });
    connect(m_deltaManager, &DeltaManager::patched, this, &LibTorrentApi::handlePatched);
    replayPostponed();
}

void LibTorrentApi::replayPostponed()
{
    // The list is emptied before the loop because addFolder may append to m_postponed, which would
    // upset an iteration over the member itself.
    const QList<QPair<QString, QString>> postponed = std::exchange(m_postponed, {});
    for (const auto &[key, name] : postponed) {
        LOG_INFO << "Adding postponed folder " << key << " " << name;
        addFolder(key, name);
    }
}

void LibTorrentApi::disableDeltaUpdates()
{
    QMetaObject::invokeMethod(this, &LibTorrentApi::disableDeltaUpdatesSlot, Qt::QueuedConnection);
}

void LibTorrentApi::disableDeltaUpdatesSlot()
{
    disableDeltaUpdatesNoTorrents();
}

void LibTorrentApi::disableDeltaUpdatesNoTorrents()
{
    if (m_deltaManager) {
        const QHash<QString, QString> pending = m_deltaManager->pendingPatches();
        const QList<lt::torrent_handle> patchTorrents = m_deltaManager->patchHandles();
        LOG_INFO << "";
        delete m_deltaManager;
        m_deltaManager = nullptr;
        // The patch torrents go with their manager: nothing would own them, and the shutdown
        // would save state for them. The archives stay for the next patch run.
        for (const lt::torrent_handle &handle : patchTorrents) {
            if (!m_session || !handle.is_valid() || !keyForHandle(handle).isEmpty())
                continue;
            m_flushes.erase(handle);
            try {
                m_session->remove_torrent(handle);
            } catch (const std::exception &e) {
                LOG_WARNING << "Caught exception in: " << e.what();
            }
        }
        for (auto it = pending.cbegin(); it != pending.cend(); ++it)
            static_cast<ISync *>(this)->addFolder(it.key(), it.value());
    }
    // Adds that waited for delta patching go the ordinary way now.
    replayPostponed();
}

void LibTorrentApi::mirrorDeltaPatches()
{
    // Posted to the engine, which reads its delta manager on its own thread.
    QMetaObject::invokeMethod(this, [this] {
        // Tested when the posted call runs, not when it is posted: the manager may be created or
        // deleted in between.
        if (m_deltaManager)
            m_deltaManager->mirrorDeltaPatches();
    }, Qt::QueuedConnection);
}
