// Turning the loaded repository document into repositories, mods and adapters, and keeping them in
// step with later versions of it without disturbing what survives.

#include "model/JsonReader.h"

#include <QHash>
#include <QMetaObject>
#include <QSet>

#include "foundation/LogStatement.h"
#include "model/DeletableDetector.h"
#include "model/Mod.h"
#include "model/ModAdapter.h"
#include "model/ModName.h"
#include "model/Repository.h"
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

    QList<QSharedPointer<Repository>> built;
    QList<QPair<QSharedPointer<Repository>, QSet<QString>>> listedKeys;
    QSet<QString> names;
    for (const RepositoryEntry &entry : repositoryEntries()) {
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
