#include "shell/Shutdown.h"

#include <unistd.h>

#include <boost/log/core.hpp>

#include <QThread>

#include "foundation/FileUtils.h"
#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "sync/SessionEnding.h"

void stopWorkerThread(int exitCode, int timeoutMs)
{
    if (QThread *thread = workerThread.load()) {
        thread->quit();
        if (!thread->wait(QDeadlineTimer(timeoutMs))) {
            LOG_ERROR << "The worker thread did not finish within " << timeoutMs
                      << " ms; the engine's state may not be saved. Ending the process now";
            LOG_INFO << "Safe subpaths: " << FileUtils::safeSubpaths();
            boost::log::core::get()->flush();
            ::_exit(exitCode);
        }
    }
    // The engine's state is written by now. A session still ending (or left alive) runs
    // libtorrent's threads, which the static destructors would pull the ground from under.
    const bool sessionRunning = !SessionEnding::settleForExit();
    if (sessionRunning)
        LOG_INFO << "The session has not ended yet; the process ends without waiting for it";
    LOG_INFO << "Safe subpaths: " << FileUtils::safeSubpaths();
    boost::log::core::get()->flush();
    if (sessionRunning)
        ::_exit(exitCode);
}
