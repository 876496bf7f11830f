#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>
#include <QtTest>

// Waiting helpers for tests that cross threads. Both keep the calling thread's event loop turning
// while they wait, so objects of that thread (timers, sockets, a TestSeeder's alert pump) make
// progress, and both give up at a deadline instead of hanging the test run.
namespace TestWait {

namespace detail {

// Lets the waiting thread run its events, then sleeps briefly on the condition so the wait does
// not spin a core.
template <typename Predicate>
void waitTurning(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, Predicate done)
{
    lock.unlock();
    if (QThread::currentThread()->eventDispatcher())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    lock.lock();
    if (!done())
        cv.wait_for(lock, std::chrono::milliseconds(2));
}

template <typename R>
struct RunState
{
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    bool abandoned = false;
    std::optional<R> result;
};

template <>
struct RunState<void>
{
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    bool abandoned = false;
};

} // namespace detail

// Spins the calling thread's events until the condition holds or the time runs out.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QTest::qWait(5);
    }
    return true;
}

// Runs the function on the thread (whose event loop must be running) and waits for it.
// Returns the function's value, or true for a function without one. On time-out the current test
// is failed and a default value (false) is returned; a function that had not started by then is
// dropped, so it never runs later with the caller's references gone. Run on the thread itself, it
// is a plain call.
template <typename F>
auto runOn(QThread *thread, F &&function, int timeoutMs = 10000)
{
    using R = std::invoke_result_t<std::decay_t<F>>;
    using Result = std::conditional_t<std::is_void_v<R>, bool, R>;

    if (thread == QThread::currentThread()) {
        if constexpr (std::is_void_v<R>) {
            function();
            return Result(true);
        } else {
            return Result(function());
        }
    }

    auto state = std::make_shared<detail::RunState<R>>();
    // The context object only carries the call into the thread's event loop.
    auto *context = new QObject;
    context->moveToThread(thread);
    QMetaObject::invokeMethod(
        context,
        [state, context, fn = std::forward<F>(function)]() mutable {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->abandoned) {
                    delete context;
                    return;
                }
                state->started = true;
            }
            if constexpr (std::is_void_v<R>) {
                fn();
                std::lock_guard<std::mutex> lock(state->mutex);
                state->done = true;
            } else {
                R value = fn();
                std::lock_guard<std::mutex> lock(state->mutex);
                state->result.emplace(std::move(value));
                state->done = true;
            }
            state->cv.notify_all();
            delete context;
        },
        Qt::QueuedConnection);

    QDeadlineTimer deadline(timeoutMs);
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->done) {
        if (deadline.hasExpired()) {
            state->abandoned = true;
            const QByteArray message = QByteArray("runOn: no answer from thread \"")
                                       + thread->objectName().toUtf8() + "\" within "
                                       + QByteArray::number(timeoutMs) + " ms"
                                       + (state->started ? " (the call is still running)" : "");
            lock.unlock();
            QTest::qFail(message.constData(), __FILE__, __LINE__);
            return Result{};
        }
        detail::waitTurning(lock, state->cv, [&] { return state->done; });
    }
    if constexpr (std::is_void_v<R>)
        return Result(true);
    else
        return Result(std::move(*state->result));
}

} // namespace TestWait
