#include "sync/SessionEnding.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <libtorrent/session.hpp>

#include "foundation/LogStatement.h"

namespace {

struct Ending
{
    std::thread thread;
    bool ended = false;
    // Past the deadline: the thread logs the end itself.
    bool late = false;
};

struct Endings
{
    std::mutex mutex;
    std::condition_variable done;
    // A list: each thread refers to its own entry while others come and go.
    std::list<Ending> endings;
    int leftAlive = 0;
    bool loggingAllowed = true;
};

void stopLateLogging();

// Never destroyed: the threads use it until the very end of the process, static destructors
// included.
Endings &endings()
{
    static Endings *const instance = [] {
        auto *created = new Endings;
        // Registered after the log's core was built (the log is set up before any session
        // ends), so this runs before the core is destroyed, on every exit that runs
        // destructors, including those that never ask settleForExit.
        std::atexit(stopLateLogging);
        return created;
    }();
    return *instance;
}

void stopLateLogging()
{
    Endings &all = endings();
    const std::lock_guard<std::mutex> lock(all.mutex);
    all.loggingAllowed = false;
}

} // namespace

bool SessionEnding::end(lt::session *session, const QDeadlineTimer &deadline)
{
    Endings &all = endings();
    lt::session_proxy proxy = session->abort();
    delete session;

    std::unique_lock<std::mutex> lock(all.mutex);
    Ending &ending = all.endings.emplace_back();
    ending.thread = std::thread([&all, &ending, proxy = std::move(proxy)]() mutable {
        {
            const lt::session_proxy last = std::move(proxy);
        }
        const std::lock_guard<std::mutex> lock(all.mutex);
        ending.ended = true;
        if (ending.late && all.loggingAllowed)
            LOG_INFO << "Session deleted";
        all.done.notify_all();
        // Nothing of the entry is touched after this: settleForExit may erase it the moment
        // the lock is free.
    });

    all.done.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())),
                      [&] { return ending.ended; });
    if (!ending.ended) {
        ending.late = true;
        LOG_WARNING << "The session is still ending at the shutdown's deadline; it ends on its own";
        return false;
    }
    std::thread finished = std::move(ending.thread);
    all.endings.remove_if([&](const Ending &entry) { return &entry == &ending; });
    lock.unlock();
    finished.join();
    LOG_INFO << "Session deleted";
    return true;
}

void SessionEnding::keepAlive(lt::session *)
{
    Endings &all = endings();
    const std::lock_guard<std::mutex> lock(all.mutex);
    ++all.leftAlive;
}

bool SessionEnding::settleForExit()
{
    Endings &all = endings();
    std::vector<std::thread> finished;
    bool settled = false;
    {
        const std::lock_guard<std::mutex> lock(all.mutex);
        all.loggingAllowed = false;
        for (auto it = all.endings.begin(); it != all.endings.end();) {
            if (it->ended) {
                finished.push_back(std::move(it->thread));
                it = all.endings.erase(it);
            } else {
                ++it;
            }
        }
        settled = all.endings.empty() && all.leftAlive == 0;
    }
    // Joined, so that not even a thread's own clean-up runs beside the destructors.
    for (std::thread &thread : finished)
        thread.join();
    return settled;
}
