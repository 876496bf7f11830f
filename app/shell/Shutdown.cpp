/*
 * Asks the worker thread to quit and waits a bounded time; a late thread ends the process,
 * otherwise, or with no thread stored, the function returns normally.
 */
#include "shell/Shutdown.h"

#include <unistd.h>

#include <boost/log/core.hpp>

#include <QThread>

#include "foundation/FileUtils.h"
#include "foundation/Global.h"
#include "foundation/LogStatement.h"

void stopWorkerThread(int exitCode, int timeoutMs)
{
    if (QThread *thread = workerThread.load()) {
        thread->quit();
        if (!thread->wait(QDeadlineTimer(timeoutMs))) {
            LOG_ERROR << "The worker thread did not finish within " << timeoutMs
                      << " ms; the engine's state may not be saved. Ending the process now";
            LOG_INFO << "Safe subpaths: " << FileUtils::safeSubpaths();
            // _exit skips destructors and exit handlers, so the records are flushed here.
            boost::log::core::get()->flush();
            ::_exit(exitCode);
        }
    }
    LOG_INFO << "Safe subpaths: " << FileUtils::safeSubpaths();
    boost::log::core::get()->flush();
}
