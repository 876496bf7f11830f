#pragma once

#include <atomic>
#include <memory>

#include <QSet>

class QObject;

// Lets a thread wait, with or without a limit, until a set of objects has been destroyed, possibly
// on other threads. It polls and does not run the waiting thread's event loop, so an object whose
// destruction needs that loop is never counted down while the thread waits.
//
// The count is shared with the connections to the objects' destroyed signals, so an object that
// is destroyed after a waiter gave up and went out of scope still counts down live memory.
class DestructionWaiter final
{
    Q_DISABLE_COPY_MOVE(DestructionWaiter)

public:
    explicit DestructionWaiter(const QSet<QObject *> &objects);
    explicit DestructionWaiter(QObject *object);

    // Polls every millisecond until every object is gone; gives up after timeoutPolls + 1 polls
    // with the error "Timeout reached." (-1 waits without limit). True when every object is gone.
    bool wait(int timeoutPolls);

    int aliveCount() const { return m_alive->load(); }

private:
    void watch(QObject *object);

    std::shared_ptr<std::atomic<int>> m_alive;
};
