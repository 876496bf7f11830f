#pragma once

#include <QObject>
#include <QSharedPointer>
#include <QString>

#include "model/IMod.h"
#include "model/SyncItem.h"

class Mod;
class Repository;
class SettingsModel;

// A mod as one repository lists it: the row under a repository. Every repository that lists a key
// has its own adapter; all of them share the one Mod that keeps the folder in step. Lives on the
// main thread, owned by its repository.
class ModAdapter final : public SyncItem, public virtual IMod
{
    Q_OBJECT
    Q_INTERFACES(IMod)

public:
    ModAdapter(const QSharedPointer<Mod> &mod, Repository *repository, bool optional, int index);
    ~ModAdapter() override;

    QString status() const override;
    bool optional() const override;
    bool ticked() const override;
    void checkboxClicked() override;
    void check() override;
    QString progressText() override;
    bool isActive() const override;
    void processCompletion() override;

    virtual void setTicked(bool ticked);

    // The mod's folder for display and opening; empty when the name is unusable or the folder
    // does not exist yet.
    QString path() const;
    // Queues a recheck of the mod's files on the worker thread; returns at once.
    void forceCheck();
    // Stops the mod's update timer (waits for the worker thread).
    void stopUpdates();
    QString key() const;
    QSharedPointer<Mod> mod() const;
    Repository *repository() const;

signals:
    void fileSizeInitialized();

private:
    Q_DISABLE_COPY_MOVE(ModAdapter)

    QSharedPointer<Mod> m_mod;
    // The mod's fileSizeInitialized to this adapter; undone before the mod is let go.
    QMetaObject::Connection m_sizeConnection;
    const QString m_key;
    Repository *const m_repository;
    SettingsModel *const m_settings;
    const bool m_optional;
};
