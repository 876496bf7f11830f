#pragma once

#include <cstdint>

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include "sync/StorageMove.h"

// Tracks the running moves of mod folders to a new download folder. A move ends only when
// libtorrent says so (its moved or move-failed alert, passed on by the engine as finishMove or
// failMove); the disk is read for progress alone, since sizes cannot tell a finished move from
// one that failed half-way. A failure stays readable as the key's error until the key's next move.
// Keys are compared in lower case. Used on the worker thread only.
class StorageMoveManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StorageMoveManager)

public:
    explicit StorageMoveManager(QObject *parent = nullptr);

    void addMove(const QString &key, const QString &source, const QString &destination, std::int64_t total);
    void finishMove(const QString &key);
    void failMove(const QString &key, const QString &error);
    // Ends the key's move whatever alerts are still awaited for it, for a move whose end was
    // learnt otherwise (its alert lost); a non-empty error stays as the key's error.
    void endMove(const QString &key, const QString &error = {});

    bool contains(const QString &key) const;
    bool isEmpty() const;
    QList<QString> keys() const;
    // Keys of the moves whose moved bytes have not changed for the given time.
    QList<QString> stalledKeys(std::int64_t noProgressMs) const;
    QString destination(const QString &key) const;
    std::int64_t totalBytes(const QString &key) const;
    // Bytes at the destination at the last update, never more than the total: files that were
    // there before the move do not make it look further along than complete.
    std::int64_t movedBytes(const QString &key) const;

    // The error of the key's last move when it failed; empty otherwise.
    QString lastError(const QString &key) const;
    void clearError(const QString &key);

public slots:
    // Refreshes the moved bytes of every move.
    void update();

private:
    QHash<QString, StorageMove> m_moves;
    QHash<QString, QString> m_errors;
    // Walks of large folders are spaced out so they take at most a tenth of the time.
    QElapsedTimer m_sinceWalk;
    std::int64_t m_lastWalkMs = 0;
};
