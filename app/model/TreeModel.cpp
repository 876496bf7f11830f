#include "model/TreeModel.h"

#include <QDir>
#include <QMetaObject>

#include "foundation/DestructionWaiter.h"
#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/ProcessMonitor.h"
#include "foundation/SettingsModel.h"
#include "model/DeletableDetector.h"
#include "model/Mod.h"
#include "model/Repository.h"
#include "sync/LibTorrentApi.h"

TreeModel::TreeModel(QObject *parent)
    : QObject(parent)
{
    m_jsonReader.readJson();
    const QStringList deltaUrls = m_jsonReader.deltaUpdateSources();
    m_engine = deltaUrls.isEmpty() ? new LibTorrentApi() : new LibTorrentApi(deltaUrls);
    syncInstance.store(m_engine);

    m_jsonReader.buildRepositories(m_engine, m_repositories);

    // A mod whose folder another mod holds never reaches the engine: a state saved for it by an
    // earlier run describes files that are now the holder's, and must not be trusted later.
    QSet<QString> keys;
    for (const QSharedPointer<Mod> &mod : allMods()) {
        if (mod->folderHeldBy().isEmpty())
            keys.insert(mod->key());
    }
    LibTorrentApi *engine = m_engine;
    QMetaObject::invokeMethod(
        m_engine, [engine, keys] { engine->removeUnusedFolders(keys); }, Qt::QueuedConnection);

    LOG_INFO << "repositories.json read successfully";

    m_updateTimer.setInterval(1000);
    connect(&m_updateTimer, &QTimer::timeout, this, &TreeModel::update);
    m_updateTimer.start();
    m_repoUpdateTimer.setInterval(30000);
    connect(&m_repoUpdateTimer, &QTimer::timeout, this, &TreeModel::periodicRepoUpdate);
    m_repoUpdateTimer.start();
}

TreeModel::~TreeModel()
{
    LOG_INFO << "Destructing TreeModel ...";
    // Must run while m_repositories is still filled, because it compares the download folder with
    // that list.
    Morvane::printDeletables(
        DeletableDetector(SettingsModel::instance()->modDownloadPath(), repositories()));
    m_updateTimer.stop();
    m_repoUpdateTimer.stop();

    // Raw pointers, because shared ones held here would keep the mods alive and the wait below
    // would never see them go.
    QSet<QObject *> mods;
    for (const QSharedPointer<Mod> &mod : allMods())
        mods.insert(mod.data());
    DestructionWaiter modWaiter(mods);
    for (const QSharedPointer<Repository> &repository : std::as_const(m_repositories))
        repository->clearAdapters();
    m_repositories.clear();
    modWaiter.wait(-1);

    // Nothing on the main thread may reach the engine once its deletion is scheduled: the settings
    // store forgets it first. The engine saves its state in its destructor on the worker thread;
    // the shutdown's wait for that thread is what guarantees the state files are written, so this
    // wait is only a short courtesy and its waiter's count outlives it.
    if (syncInstance.load() == m_engine)
        syncInstance.store(nullptr);
    if (m_engine) {
        // The waiter is set up before deleteLater, since the worker thread may delete the engine
        // at once.
        DestructionWaiter engineWaiter(m_engine);
        m_engine->deleteLater();
        m_engine = nullptr;
        engineWaiter.wait(15);
    }
    LOG_INFO << "TreeModel destructed";
}

// The pointers are borrowed: m_repositories keeps the ownership, so callers should take a fresh
// list on each repositoriesChanged.
QList<IRepository *> TreeModel::repositories() const
{
    QList<IRepository *> result;
    result.reserve(m_repositories.size());
    for (const QSharedPointer<Repository> &repository : m_repositories)
        result.append(repository.data());
    return result;
}

VersionCheckResult TreeModel::versionCheckResult() const
{
    return m_jsonReader.versionCheckResult();
}

void TreeModel::stopAll()
{
    for (const QSharedPointer<Repository> &repository : std::as_const(m_repositories))
        repository->stopUpdates();
}

void TreeModel::tickAllRepositories()
{
    for (const QSharedPointer<Repository> &repository : std::as_const(m_repositories)) {
        repository->startUpdates();
        repository->setTicked(true);
    }
}

void TreeModel::moveFiles(bool moveFiles)
{
    // allMods() names a mod shared by several repositories once, so it gets a single move request.
    for (const QSharedPointer<Mod> &mod : allMods())
        mod->moveFiles(moveFiles);
}

QStringList TreeModel::collidingModDirs(const QString &path)
{
    QStringList result;
    // Only the top level is listed, without files; a folder that does not exist gives an empty
    // list and so no collisions.
    const QStringList folders =
        QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // Linux folder names are case-sensitive: only a folder spelt exactly as a mod is its folder.
    for (const QSharedPointer<Mod> &mod : allMods()) {
        const QString name = mod->name();
        if (folders.contains(name))
            result.append(name);
    }
    return result;
}

QString TreeModel::rateText(std::int64_t bytesPerSecond)
{
    // The limit itself still belongs to kB: 1000000 gives "1000 kB/s". The integer division drops
    // the rest, so 1999 gives "1 kB/s".
    if (bytesPerSecond <= 1000000)
        return QString::number(bytesPerSecond / 1000) + QStringLiteral(" kB/s");
    return QString::number(static_cast<double>(bytesPerSecond) / 1000000.0, 'g', 2)
        + QStringLiteral(" MB/s");
}

QString TreeModel::uploadText() const
{
    return rateText(m_uploadRate);
}

QString TreeModel::downloadText() const
{
    return rateText(m_downloadRate);
}

void TreeModel::updateSpeed()
{
    // Without an engine the last rates stay as they are.
    if (!m_engine)
        return;
    m_downloadRate = m_engine->downloadSpeed();
    m_uploadRate = m_engine->uploadSpeed();
}

void TreeModel::update()
{
    // Starts true, so an empty repository list counts as ready.
    bool allReady = true;
    for (const QSharedPointer<Repository> &repository : std::as_const(m_repositories)) {
        repository->updateStatus();
        if (!repository->allModsReady())
            allReady = false;
    }
    updateSpeed();
    // mirrorMode is read on each tick, so switching it on after the downloads have finished still
    // starts the mirroring.
    if (allReady && !m_mirrored && mirrorMode.load() && m_engine) {
        LOG_INFO << "All mods downloaded. Mirroring delta patches ...";
        LibTorrentApi *engine = m_engine;
        QMetaObject::invokeMethod(
            m_engine, [engine] { engine->mirrorDeltaPatches(); }, Qt::QueuedConnection);
        // Marks the request as posted, not as completed; it keeps the following ticks from
        // queueing it again.
        m_mirrored = true;
    }
}

void TreeModel::periodicRepoUpdate()
{
    updateFromPublishedDocument();
    // A torrent file the community's server could not give (a server restarting) is asked for
    // again at every update, whatever the document says.
    for (const QSharedPointer<Mod> &mod : allMods())
        mod->retryFailedAdd();
}

void TreeModel::updateFromPublishedDocument()
{
    // The mods decide, not the repositories' texts: a repository's "Error" hides a mod that is
    // still extracting or queued, and a download nobody seeds would hold the update back for
    // good, though the corrected document may be exactly what mends it.
    for (const QSharedPointer<Repository> &repository : std::as_const(m_repositories)) {
        for (const QSharedPointer<Mod> &mod : repository->mods()) {
            if (mod && mod->holdsBackUpdates()) {
                LOG_INFO << "Periodic update disabled, " << repository->name() << " " << repository->status()
                         << " (" << mod->name() << " " << mod->status() << ")";
                return;
            }
        }
    }
    if (ProcessMonitor::isArma3Running()) {
        LOG_INFO << "Repositories update ignored because Arma 3 is running";
        return;
    }
    // One download per update: the difference, the vanished keys and the rebuild all come from
    // this one snapshot, so a document published between two requests cannot split them.
    const RemoteDocument snapshot = m_jsonReader.fetchRemote();
    if (snapshot.isValid() && m_jsonReader.differsFromLoaded(snapshot)) {
        m_mirrored = false;
        LOG_INFO << "Updating repositories";
        applyRepositoryUpdate(snapshot);
        return;
    }
    LOG_INFO << "No repo updates";
}

void TreeModel::applyRepositoryUpdate(const RemoteDocument &snapshot)
{
    // Order matters: the vanished keys come from the newly adopted document and the old
    // m_repositories, so they must be taken after adopt and before buildRepositories changes that
    // list.
    m_jsonReader.adopt(snapshot);
    const QSet<QString> removedKeys = m_jsonReader.removedModKeys(m_repositories);
    LibTorrentApi *engine = m_engine;
    for (const QString &key : removedKeys) {
        QMetaObject::invokeMethod(
            m_engine, [engine, key] { engine->removeFolder(key); }, Qt::QueuedConnection);
    }
    m_jsonReader.buildRepositories(m_engine, m_repositories);
    // Emitted after the rebuild, so that receivers get pointers into the new list.
    emit repositoriesChanged(repositories());
}

// Collects the mods in order of first appearance. The same Mod object can belong to several
// repositories, so it is recognised by its address; null entries are skipped.
QList<QSharedPointer<Mod>> TreeModel::allMods() const
{
    QList<QSharedPointer<Mod>> result;
    QSet<Mod *> seen;
    for (const QSharedPointer<Repository> &repository : m_repositories) {
        for (const QSharedPointer<Mod> &mod : repository->mods()) {
            if (mod && !seen.contains(mod.data())) {
                seen.insert(mod.data());
                result.append(mod);
            }
        }
    }
    return result;
}
