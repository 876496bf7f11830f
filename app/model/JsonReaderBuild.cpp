// Turning the loaded repository document into repositories, mods and adapters, and keeping them in
// step with later versions of it.

#include "model/JsonReader.h"

#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QVariantList>
#include <QVariantMap>

#include "foundation/LogStatement.h"
#include "model/DeletableDetector.h"
#include "model/Mod.h"
#include "model/ModAdapter.h"
#include "model/ModName.h"
#include "model/Repository.h"
#include "sync/ISync.h"
#include "sync/LibTorrentApi.h"

namespace {

// The engine keeps keys lower-cased, so keys that differ only in letter case name one torrent and
// must be one mod here too.
QString keyIdentity(const QString &key)
{
    return key.toLower();
}

struct ModEntry
{
    QString key;
    QString name;
    std::int64_t fileSize = 0;
    bool optional = false;
};

// The usable mod entries of one repository entry; every other one is skipped with a line that
// names the repository and the key.
QList<ModEntry> modEntries(const QString &repositoryName, const QVariantMap &repository)
{
    QList<ModEntry> result;
    for (const QVariant &value : repository.value(QStringLiteral("mods")).toList()) {
        const QVariantMap mod = value.toMap();
        ModEntry entry;
        entry.key = mod.value(QStringLiteral("key")).toString();
        entry.name = mod.value(QStringLiteral("name")).toString();
        entry.fileSize = mod.value(QStringLiteral("fileSize")).toLongLong();
        entry.optional = mod.value(QStringLiteral("optional")).toBool();
        if (entry.key.isEmpty() || !ModName::isValid(entry.name)) {
            LOG_ERROR << "Skipping mod of repository " << repositoryName << " with key "
                      << ModName::printable(entry.key) << ": unusable mod name "
                      << ModName::printable(entry.name);
            // Keep the position: the document order of the remaining entries still counts.
            entry.key.clear();
        }
        result.append(entry);
    }
    return result;
}

} // namespace

void JsonReader::buildRepositories(LibTorrentApi *engine,
                                   QList<QSharedPointer<Repository>> &repositories)
{
    const QVariantList repositoryEntries = m_document.value(QStringLiteral("repositories")).toList();

    QHash<QString, QSharedPointer<Mod>> modsByKey;
    for (const QSharedPointer<Repository> &repository : std::as_const(repositories)) {
        for (const QSharedPointer<Mod> &mod : repository->mods())
            modsByKey.insert(keyIdentity(mod->key()), mod);
    }

    const QStringList deltaUrls = m_document.value(QStringLiteral("deltaUpdates2")).toStringList();
    if (engine) {
        QMetaObject::invokeMethod(
            engine, [engine, deltaUrls] { engine->setDeltaUrls(deltaUrls); }, Qt::QueuedConnection);
    }

    QList<QSharedPointer<Repository>> built;
    QList<QPair<QSharedPointer<Repository>, QSet<QString>>> listedKeys;
    QSet<QString> names;
    for (const QVariant &value : repositoryEntries) {
        const QVariantMap entry = value.toMap();
        const QString name = entry.value(QStringLiteral("name")).toString();
        if (names.contains(name)) {
            LOG_ERROR << "Ignoring a second repository named " << name;
            continue;
        }
        names.insert(name);
        const QString serverAddress = entry.value(QStringLiteral("serverAddress")).toString();
        const unsigned int serverPort = entry.value(QStringLiteral("serverPort")).toUInt();
        const QString password = entry.value(QStringLiteral("password")).toString();

        QSharedPointer<Repository> repository = findRepositoryByName(name, repositories);
        if (repository) {
            // Posted, not waited for: the worker thread handles the stop before the adapter
            // changes and the restart below, in that order, and the main thread never blocks
            // on it here.
            repository->postStopUpdates();
            repository->setServerAddress(serverAddress);
            repository->setServerPort(serverPort);
            repository->setPassword(password);
        } else {
            repository = QSharedPointer<Repository>::create(name, serverAddress, serverPort, password);
        }
        repository->setBattlEyeEnabled(
            entry.value(QStringLiteral("battlEyeEnabled"), true).toBool());

        QSet<QString> listed;
        const QList<ModEntry> mods = modEntries(name, entry);
        for (int i = 0; i < mods.size(); ++i) {
            const ModEntry &mod = mods.at(i);
            if (mod.key.isEmpty())
                continue;
            const QString identity = keyIdentity(mod.key);
            if (listed.contains(identity))
                continue;
            listed.insert(identity);

            QSharedPointer<Mod> shared = modsByKey.value(identity);
            if (shared && shared->name() != mod.name) {
                // A mod's name is its folder: a new name under the same key is a new mod.
                LOG_INFO << "Mod " << shared->name() << " renamed to " << mod.name;
                shared.reset();
            }
            if (!shared) {
                shared = QSharedPointer<Mod>(new Mod(mod.name, mod.key, engine), &QObject::deleteLater);
                modsByKey.insert(identity, shared);
            }

            const QSharedPointer<ModAdapter> existing = repository->adapterForKey(identity);
            if (existing && existing->mod() == shared && existing->optional() == mod.optional)
                continue;
            if (existing)
                repository->removeAdaptersWithKey(existing->key());
            shared->setFileSize(mod.fileSize);
            new ModAdapter(shared, repository.data(), mod.optional, i);
        }
        listedKeys.append({repository, listed});
        built.append(repository);
    }

    for (const auto &[repository, listed] : std::as_const(listedKeys)) {
        repository->removeModsNotIn(listed);
        repository->startUpdates();
    }
    repositories = built;
}

QSet<QString> JsonReader::removedModKeys(const QList<QSharedPointer<Repository>> &repositories,
                                         const QVariantMap &document)
{
    QSet<QString> listed;
    for (const QVariant &repository : document.value(QStringLiteral("repositories")).toList()) {
        for (const QVariant &mod : repository.toMap().value(QStringLiteral("mods")).toList())
            listed.insert(keyIdentity(mod.toMap().value(QStringLiteral("key")).toString()));
    }
    QSet<QString> removed;
    for (const QSharedPointer<Repository> &repository : repositories) {
        for (const QString &key : repository->modKeys()) {
            if (!listed.contains(keyIdentity(key)))
                removed.insert(key);
        }
    }
    return removed;
}
