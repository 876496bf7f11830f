#include "foundation/DestructionWaiter.h"

#include <QObject>
#include <QThread>

#include "foundation/LogStatement.h"

DestructionWaiter::DestructionWaiter(const QSet<QObject *> &objects)
    : m_alive(std::make_shared<std::atomic<int>>(0))
{
    for (QObject *object : objects)
        watch(object);
}

DestructionWaiter::DestructionWaiter(QObject *object)
    : m_alive(std::make_shared<std::atomic<int>>(0))
{
    watch(object);
}

void DestructionWaiter::watch(QObject *object)
{
    // A null pointer has no destroyed signal: counted, it would never come down.
    if (!object)
        return;
    m_alive->fetch_add(1);
    // Direct: the count comes down on the destroying thread, while the object is destroyed.
    QObject::connect(object, &QObject::destroyed, object, [alive = m_alive] { alive->fetch_sub(1); },
                     Qt::DirectConnection);
}

bool DestructionWaiter::wait(int timeoutPolls)
{
    for (int polls = 0;; ++polls) {
        if (m_alive->load() <= 0)
            return true;
        if (timeoutPolls != -1 && polls > timeoutPolls) {
            LOG_ERROR << "Timeout reached.";
            return false;
        }
        QThread::msleep(1);
    }
}
