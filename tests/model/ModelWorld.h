#pragma once

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileInfo>
#include <QMap>
#include <QPointer>
#include <QSharedPointer>

#include "../sync/tst_libtorrentapi_rig.h"
#include "foundation/SettingsModel.h"
#include "model/Mod.h"
#include "model/ModAdapter.h"
#include "model/Repository.h"

// Repositories, adapters and mods built the way the model build makes them, on top of an engine
// rig: mods shared by deferred-deletion pointers, adapters owned by their repositories.
class ModelWorld final
{
public:
    explicit ModelWorld(EngineRig &rig)
        : m_rig(rig)
    {
    }

    ~ModelWorld() { clear(); }

    ModelWorld(const ModelWorld &) = delete;
    ModelWorld &operator=(const ModelWorld &) = delete;

    QSharedPointer<Repository> repository(const QString &name, bool ticked, const QString &password = {})
    {
        SettingsModel::instance()->setTicked(QString(), name, ticked);
        auto repository = QSharedPointer<Repository>::create(name, QStringLiteral("127.0.0.1"), 2302u, password);
        m_repositories.append(repository);
        return repository;
    }

    QSharedPointer<Mod> mod(const QString &name, const QString &key)
    {
        QSharedPointer<Mod> mod(new Mod(name, key, m_rig.engine()), &QObject::deleteLater);
        m_mods.append(mod.data());
        return mod;
    }

    // The adapter is owned by the repository; the raw pointer is for the test to use.
    ModAdapter *list(const QSharedPointer<Mod> &mod, const QSharedPointer<Repository> &repository, bool optional)
    {
        return new ModAdapter(mod, repository.data(), optional, int(repository->modAdapters().size()));
    }

    // Drops every repository and waits until every mod is gone from the worker thread.
    bool clear()
    {
        m_repositories.clear();
        const bool gone = TestWait::waitUntil([this] {
            for (const QPointer<QObject> &mod : std::as_const(m_mods)) {
                if (mod)
                    return false;
            }
            return true;
        }, 20000);
        m_mods.clear();
        return gone;
    }

private:
    EngineRig &m_rig;
    QList<QSharedPointer<Repository>> m_repositories;
    // Watched as plain objects: a mod is destroyed on the worker thread, and a guard of the derived
    // type read meanwhile would cast an object that is no longer a Mod.
    QList<QPointer<QObject>> m_mods;
};

namespace ModelFiles {

// Every file and link below the folders: path -> sha1 of the bytes, or the link's target.
inline QMap<QString, QByteArray> treeHashes(const QStringList &roots)
{
    QMap<QString, QByteArray> hashes;
    for (const QString &root : roots) {
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info = it.fileInfo();
            if (info.isSymLink()) {
                hashes.insert(path, "link:" + info.symLinkTarget().toUtf8());
            } else if (info.isFile()) {
                QFile file(path);
                QCryptographicHash hash(QCryptographicHash::Sha1);
                if (file.open(QIODevice::ReadOnly))
                    hash.addData(&file);
                hashes.insert(path, hash.result().toHex());
            }
        }
    }
    return hashes;
}

inline ino_t inode(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace ModelFiles
