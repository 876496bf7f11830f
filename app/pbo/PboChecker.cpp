#include "pbo/PboChecker.h"

#include <openssl/crypto.h>

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include "foundation/LogStatement.h"
#include "pbo/PboCheckJob.h"

PboChecker::PboChecker()
    : m_verifier(std::make_shared<PboVerifier>())
    , m_thread(new QThread)
    , m_worker(new QObject)
{
    m_thread->setObjectName(QStringLiteral("PboChecker thread"));
    m_worker->moveToThread(m_thread);
    // OpenSSL would otherwise free the thread's own state (its error queue, among others) from
    // a thread-local destructor after the thread has ended, which races with its clean-up at
    // process exit: a double free. "finished" is emitted on the thread itself, before anyone
    // waiting for the thread is woken, so once the wait returns the thread is done with OpenSSL.
    QObject::connect(
        m_thread, &QThread::finished, m_thread, []() { OPENSSL_thread_stop(); },
        Qt::DirectConnection);
    // A thread that outlives the checker (see the destructor) cleans up when it ends: the worker
    // goes on the thread itself, the thread object on the thread that made the checker.
    QObject::connect(m_thread, &QThread::finished, m_worker.data(), &QObject::deleteLater);
    QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
}

PboChecker::~PboChecker()
{
    // A running check stops at its next chunk or archive; queued checks never start, and the
    // jobs they hold (with their callbacks) go with the worker's pending events.
    m_verifier->requestStop();
    m_thread->requestInterruption();
    m_thread->quit();
    if (!m_thread->wait(QDeadlineTimer(shutdownWaitMs))) {
        // Destroying a running thread would end the process, and the check may still use the
        // verifier: the thread, its worker and the verifier (which the running job holds) go
        // when the check ends.
        LOG_WARNING << "The PBO check did not stop within " << shutdownWaitMs
                    << " ms; leaving its thread behind";
        return;
    }
    // A thread that ran has deleted its worker on the way out; deleting the thread object here
    // also drops its pending deleteLater.
    delete m_worker.data();
    delete m_thread;
}

void PboChecker::checkModAsync(const QString &modPath, const QObject *context, Callback callback)
{
    if (!context || !callback)
        return;
    auto job = std::make_shared<PboCheckJob>(modPath);
    QObject::connect(
        job.get(), &PboCheckJob::finished, context,
        [callback = std::move(callback)](bool ok, const QStringList &failedPaths) {
            callback(ok, failedPaths);
        },
        Qt::QueuedConnection);
    job->moveToThread(m_thread);
    m_thread->start();
    QMetaObject::invokeMethod(
        m_worker.data(),
        [verifier = m_verifier, job]() {
            if (verifier->stopRequested())
                return;
            const ModResult result = verifier->checkMod(job->modPath());
            // A check cut short by the checker's destruction reports nothing.
            if (verifier->stopRequested())
                return;
            emit job->finished(result.first, result.second);
        },
        Qt::QueuedConnection);
}
