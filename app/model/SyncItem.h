#pragma once

#include <atomic>
#include <cstdint>

#include <QMutex>
#include <QObject>
#include <QString>

#include "model/ISyncItem.h"

// What a repository, a mod and a mod's adapter have in common: a fixed name, a status text under
// its own lock (written on the worker thread, read on the main thread) and an atomic file size.
class SyncItem : public QObject, public virtual ISyncItem
{
    Q_OBJECT
    Q_INTERFACES(ISyncItem)

public:
    explicit SyncItem(const QString &name);
    ~SyncItem() override = default;

    QString name() const override;
    QString status() const override;
    QString sizeText() const override;
    bool isActiveState() const override;

    std::int64_t fileSize() const;
    void setFileSize(std::int64_t bytes);

    // The work to do once the item's download is complete.
    virtual void processCompletion() = 0;

    // The size as the tree shows it: "??.?? MB" while unknown, else two decimals in B, kB, MB or
    // GB (steps of 1024; GB is the largest unit).
    static QString sizeText(std::int64_t bytes);

protected:
    void setStatus(const QString &status);

private:
    Q_DISABLE_COPY_MOVE(SyncItem)

    const QString m_name;
    QString m_status;
    std::atomic<std::int64_t> m_fileSize{0};
    mutable QMutex m_statusMutex;
};
