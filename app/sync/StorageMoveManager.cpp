/*
 * Tracks the running moves of mod folders, how far each has come and how the last one failed. A
 * move is entered under its lower-case key, update() measures its destination on disk, and a
 * success, failure or forced end takes it out. The number of awaited answers decides when an entry
 * goes, not the sizes, so each request needs one addMove() and each answer one finishMove() or
 * failMove(). stalledKeys() depends on regular calls of update(). Errors are kept apart from the
 * moves and outlast them.
 */
#include "sync/StorageMoveManager.h"

#include <algorithm>

#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"

namespace {
// After a walk of 200 ms the next one waits for 2,000 ms, which keeps the disk load of measuring
// small.
constexpr std::int64_t walkDutyFactor = 10;
} // namespace

StorageMoveManager::StorageMoveManager(QObject *parent)
    : QObject(parent)
{
}

void StorageMoveManager::addMove(const QString &key, const QString &source, const QString &destination,
                                 std::int64_t total)
{
    const QString lowerKey = key.toLower();
    StorageMove move(source, destination, key, total);
    const auto running = m_moves.constFind(lowerKey);
    // A second move of the same key replaces the paths and the progress, but the count goes from 1
    // to 2: the answer to the first must not end the entry of the second.
    if (running != m_moves.constEnd())
        move.outstanding = running->outstanding + 1;
    m_moves.insert(lowerKey, move);
    m_errors.remove(lowerKey);
}

void StorageMoveManager::finishMove(const QString &key)
{
    const QString lowerKey = key.toLower();
    const auto it = m_moves.find(lowerKey);
    if (it == m_moves.end())
        return;
    // The latest move decides: a success after an earlier failure clears that failure.
    m_errors.remove(lowerKey);
    if (--it->outstanding <= 0)
        m_moves.erase(it);
}

void StorageMoveManager::failMove(const QString &key, const QString &error)
{
    const QString lowerKey = key.toLower();
    const auto it = m_moves.find(lowerKey);
    QString destination;
    if (it != m_moves.end()) {
        // Copied before erase() makes the iterator invalid. The error is recorded even if no move
        // is known.
        destination = it->destination;
        if (--it->outstanding <= 0)
            m_moves.erase(it);
    }
    const QString text = error.isEmpty() ? QStringLiteral("Moving files failed") : error;
    m_errors.insert(lowerKey, text);
    LOG_WARNING << "Moving files to " << destination << " failed: " << text;
}

// Drops the move however many answers are outstanding; a late finishMove() then finds nothing and
// returns.
void StorageMoveManager::endMove(const QString &key, const QString &error)
{
    const QString lowerKey = key.toLower();
    m_moves.remove(lowerKey);
    if (error.isEmpty())
        m_errors.remove(lowerKey);
    else
        m_errors.insert(lowerKey, error);
}

QList<QString> StorageMoveManager::stalledKeys(std::int64_t noProgressMs) const
{
    QList<QString> result;
    for (const StorageMove &move : m_moves) {
        if (!move.sinceProgress.hasExpired(noProgressMs))
            continue;
        // Walks of large folders are spaced out: only a walk made that long after the last
        // progress shows there was none. A move with everything at the destination awaits its
        // alert alone.
        const bool complete = move.total >= 0 && move.moved >= move.total;
        // With a limit of 60 s, progress 90 s ago and a walk 20 s ago, the walk came 70 s after
        // the progress and proves the stall. A walk 50 s ago came only 40 s after it and proves
        // nothing yet.
        const bool walkedSince = m_sinceWalk.isValid()
            && move.sinceProgress.elapsed() - m_sinceWalk.elapsed() >= noProgressMs;
        if (complete || walkedSince)
            result.append(move.key);
    }
    return result;
}

QString StorageMoveManager::destination(const QString &key) const
{
    const auto it = m_moves.constFind(key.toLower());
    return it == m_moves.constEnd() ? QString() : it->destination;
}

bool StorageMoveManager::contains(const QString &key) const
{
    return m_moves.contains(key.toLower());
}

bool StorageMoveManager::isEmpty() const
{
    return m_moves.isEmpty();
}

QList<QString> StorageMoveManager::keys() const
{
    QList<QString> result;
    for (const StorageMove &move : m_moves)
        result.append(move.key);
    return result;
}

std::int64_t StorageMoveManager::totalBytes(const QString &key) const
{
    const auto it = m_moves.constFind(key.toLower());
    return it == m_moves.constEnd() ? 0 : it->total;
}

std::int64_t StorageMoveManager::movedBytes(const QString &key) const
{
    const auto it = m_moves.constFind(key.toLower());
    if (it == m_moves.constEnd())
        return 0;
    // The destination may hold other files as well, so the measured size is capped at the total.
    return it->total >= 0 ? std::min(it->moved, it->total) : it->moved;
}

QString StorageMoveManager::lastError(const QString &key) const
{
    return m_errors.value(key.toLower());
}

void StorageMoveManager::clearError(const QString &key)
{
    m_errors.remove(key.toLower());
}

void StorageMoveManager::update()
{
    if (m_moves.isEmpty())
        return;
    if (m_sinceWalk.isValid() && m_sinceWalk.elapsed() < m_lastWalkMs * walkDutyFactor)
        return;
    QElapsedTimer walk;
    walk.start();
    for (StorageMove &move : m_moves) {
        // Once the destination holds everything, only the alert is still awaited.
        if (move.total >= 0 && move.moved >= move.total)
            continue;
        const std::int64_t moved = FileUtils::dirSize(move.destination);
        // Any change counts as progress, a shrinking folder too.
        if (moved != move.moved)
            move.sinceProgress.start();
        move.moved = moved;
    }
    m_lastWalkMs = walk.elapsed();
    // Started after the walk, so the pause is counted from its end.
    m_sinceWalk.start();
}
