// Turning the loaded repository document into repositories, mods and adapters, and keeping them in
// step with later versions of it without disturbing what survives.

#include "model/JsonReader.h"

#include <QHash>
#include <QMetaObject>
#include <QSet>

#include "foundation/LogStatement.h"
#include "foundation/SettingsModel.h"
#include "model/DeletableDetector.h"
#include "model/Mod.h"
#include "model/ModAdapter.h"
#include "model/ModName.h"
#include "model/Repository.h"
#include "platform/FolderCase.h"
#include "sync/LibTorrentApi.h"

namespace {

// The engine keeps keys lower-cased, so keys that differ only in letter case name one torrent and
// must be one mod here too.
QString keyIdentity(const QString &key)
{
    return key.toLower();
}

QSharedPointer<ModAdapter> adapterWithIdentity(const Repository &repository, const QString &identity)
{
    for (const QSharedPointer<ModAdapter> &adapter : repository.modAdapters()) {
        if (keyIdentity(adapter->key()) == identity)
            return adapter;
    }
    return {};
}

struct FolderHolder
{
    QString identity;
    QString name;
    QString key;
    QString repository;
};

// Which key holds each mod folder. Two keys are two torrents, and two torrents in one folder
// would each delete the other's files as extras after every download. A holder of the last build
// that the document still lists keeps its folder for the run; every other folder goes to the
// first mod of it in document order. Folders are told apart as the download folder tells names
// apart. The result holds, by key identity, the holder of each mod's folder that another mod
// holds; the holders and the mods without a usable folder name are not in it.
QHash<QString, FolderHolder> folderHolders(const QList<RepositoryEntry> &entries,
                                      const QHash<QString, QSharedPointer<Mod>> &existing,
                                      const QString &downloadFolder)
{
    // Each key once, at its first listing, with the name its mod has or will be made with.
    QList<FolderHolder> listings;
    QSet<QString> seenKeys;
    QSet<QString> seenRepositories;
    for (const RepositoryEntry &entry : entries) {
        if (seenRepositories.contains(entry.name))
            continue;
        seenRepositories.insert(entry.name);
        for (const ModEntry &mod : entry.mods) {
            const QString identity = keyIdentity(mod.key);
            if (seenKeys.contains(identity))
                continue;
            seenKeys.insert(identity);
            const QSharedPointer<Mod> built = existing.value(identity);
            listings.append({identity, built ? built->name() : mod.name, mod.key, entry.name});
        }
    }

    QHash<QString, FolderHolder> holders;
    const auto claim = [&](const FolderHolder &listing) {
        if (!ModName::isValid(listing.name))
            return;
        const QString folder = FolderCase::nameKey(downloadFolder, listing.name);
        if (!holders.contains(folder))
            holders.insert(folder, listing);
    };
    for (const FolderHolder &listing : std::as_const(listings)) {
        const QSharedPointer<Mod> built = existing.value(listing.identity);
        if (built && built->folderHeldBy().isEmpty())
            claim(listing);
    }
    for (const FolderHolder &listing : std::as_const(listings))
        claim(listing);

    QHash<QString, FolderHolder> heldBy;
    for (const FolderHolder &listing : std::as_const(listings)) {
        if (!ModName::isValid(listing.name))
            continue;
        const FolderHolder holder = holders.value(FolderCase::nameKey(downloadFolder, listing.name));
        if (holder.identity != listing.identity)
            heldBy.insert(listing.identity, holder);
    }
    return heldBy;
}

QString heldByText(const FolderHolder &holder)
{
    return QStringLiteral("Folder held by mod ") + ModName::printable(holder.name) + QStringLiteral(" of repository ")
        + ModName::printable(holder.repository);
}

} // namespace

void JsonReader::buildRepositories(LibTorrentApi *engine,
                                   QList<QSharedPointer<Repository>> &repositories)
{
    QHash<QString, QSharedPointer<Mod>> modsByKey;
    for (const QSharedPointer<Repository> &repository : std::as_const(repositories)) {
        for (const QSharedPointer<Mod> &mod : repository->mods())
            modsByKey.insert(keyIdentity(mod->key()), mod);
    }

    if (engine) {
        const QStringList deltaUrls =
            m_document.value(QStringLiteral("deltaUpdates2")).toStringList();
        QMetaObject::invokeMethod(
            engine, [engine, deltaUrls] { engine->setDeltaUrls(deltaUrls); }, Qt::QueuedConnection);
    }

    const QList<RepositoryEntry> entries = repositoryEntries();
    const QString downloadFolder = SettingsModel::instance()->modDownloadPath();
    const QHash<QString, FolderHolder> heldBy = folderHolders(entries, modsByKey, downloadFolder);

    QList<QSharedPointer<Repository>> built;
    QList<QPair<QSharedPointer<Repository>, QSet<QString>>> listedKeys;
    QSet<QString> names;
    for (const RepositoryEntry &entry : entries) {
        if (names.contains(entry.name)) {
            LOG_ERROR << "Ignoring a second repository named " << ModName::printable(entry.name);
            continue;
        }
        names.insert(entry.name);

        QSharedPointer<Repository> repository = findRepositoryByName(entry.name, repositories);
        if (repository) {
            // Posted, not waited for: the worker thread runs the stop before the adapters'
            // registrations and the restart below, in that order, and the main thread never blocks
            // on the worker thread here.
            for (const QSharedPointer<Mod> &mod : repository->mods())
                mod->postStopUpdates();
            repository->setServerAddress(entry.serverAddress);
            repository->setServerPort(entry.serverPort);
            repository->setPassword(entry.password);
        } else {
            repository = QSharedPointer<Repository>::create(entry.name, entry.serverAddress,
                                                            entry.serverPort, entry.password);
        }
        repository->setBattlEyeEnabled(entry.battlEyeEnabled);

        QSet<QString> listed;
        for (const ModEntry &mod : entry.mods) {
            const QString identity = keyIdentity(mod.key);
            if (listed.contains(identity))
                continue;
            listed.insert(identity);

            QSharedPointer<Mod> shared = modsByKey.value(identity);
            if (shared && shared->name() != mod.name) {
                // One key is one torrent and so one mod, whatever a repository calls it: a second
                // mod on the same torrent would pause it, complete it and show it "Ready" on its
                // own, in a folder the torrent never fills. The mod keeps the name it has; a new
                // name takes effect when the program next starts.
                LOG_INFO << "Mod " << ModName::printable(mod.key) << " of repository "
                         << ModName::printable(entry.name) << " keeps its name " << shared->name()
                         << " in this run; the document names it " << ModName::printable(mod.name);
            }
            if (!shared) {
                shared = QSharedPointer<Mod>(new Mod(mod.name, mod.key, engine), &QObject::deleteLater);
                modsByKey.insert(identity, shared);
            }
            // Before any adapter exists: a new mod whose folder another holds must not reach the
            // engine even once.
            const auto holder = heldBy.constFind(identity);
            const QString heldByHolder = holder == heldBy.cend() ? QString() : heldByText(*holder);
            if (shared->setFolderHeldBy(heldByHolder) && holder != heldBy.cend()) {
                LOG_ERROR << "Mod " << ModName::printable(shared->name()) << " of repository "
                          << ModName::printable(entry.name) << " with key " << ModName::printable(mod.key)
                          << " is not synchronised: its folder " << downloadFolder << "/"
                          << ModName::printable(shared->name()) << " is the folder of mod "
                          << ModName::printable(holder->name) << " of repository "
                          << ModName::printable(holder->repository) << " with key " << ModName::printable(holder->key);
            }

            // An adapter survives only while it stands for the same mod with the same optional
            // flag: a mod made mandatory must be ticked and downloaded at once.
            const QSharedPointer<ModAdapter> existing = adapterWithIdentity(*repository, identity);
            if (existing && existing->mod() == shared && existing->optional() == mod.optional)
                continue;
            if (existing)
                repository->removeAdaptersWithKey(existing->key());
            shared->setFileSize(mod.fileSize);
            new ModAdapter(shared, repository.data(), mod.optional, mod.position);
        }
        listedKeys.append({repository, listed});
        built.append(repository);
    }

    for (const auto &[repository, listed] : std::as_const(listedKeys)) {
        QSet<QString> keep;
        for (const QString &key : repository->modKeys()) {
            if (listed.contains(keyIdentity(key)))
                keep.insert(key);
        }
        repository->removeModsNotIn(keep);
        repository->startUpdates();
    }
    repositories = built;
}

QSet<QString> JsonReader::removedModKeys(const QList<QSharedPointer<Repository>> &repositories) const
{
    QSet<QString> listed;
    for (const QString &key : modKeys())
        listed.insert(keyIdentity(key));
    QSet<QString> removed;
    for (const QSharedPointer<Repository> &repository : repositories) {
        for (const QString &key : repository->modKeys()) {
            if (!listed.contains(keyIdentity(key)))
                removed.insert(key);
        }
    }
    return removed;
}
