#include "foundation/SignalQuitter.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace {
// A closed terminal (SIGHUP) ends a mirror as surely as Ctrl+C does; all three get the orderly
// shutdown that saves the engine's state.
constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t handledCount = sizeof handledSignals / sizeof handledSignals[0];
// What each signal did before, restored when the quitter goes.
struct sigaction previousActions[handledCount];
bool installed[handledCount] = {};

// [0] is written by the handler, [1] read by the notifier. Both non-blocking: a handler must never
// wait, and a full socket already holds a pending quit.
int signalSockets[2] = {-1, -1};
std::atomic<bool> quitterExists{false};
} // namespace

SignalQuitter::SignalQuitter(QObject *parent)
    : QObject(parent)
{
    if (quitterExists.exchange(true))
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSockets) != 0) {
        quitterExists = false;
        return;
    }
    m_notifier = new QSocketNotifier(signalSockets[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalQuitter::readSignal);

    struct sigaction action {};
    action.sa_handler = &SignalQuitter::onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < handledCount; ++i) {
        const int signal = handledSignals[i];
        if (::sigaction(signal, nullptr, &previousActions[i]) != 0)
            continue;
        // A hang-up the starting process ignores stays ignored: a mirror started with nohup must
        // go on when its terminal closes.
        if (signal == SIGHUP && previousActions[i].sa_handler == SIG_IGN)
            continue;
        installed[i] = ::sigaction(signal, &action, nullptr) == 0;
    }
}

SignalQuitter::~SignalQuitter()
{
    if (!m_notifier)
        return;
    for (std::size_t i = 0; i < handledCount; ++i) {
        if (installed[i])
            ::sigaction(handledSignals[i], &previousActions[i], nullptr);
        installed[i] = false;
    }
    delete m_notifier;
    m_notifier = nullptr;
    ::close(signalSockets[0]);
    ::close(signalSockets[1]);
    signalSockets[0] = signalSockets[1] = -1;
    quitterExists = false;
}

void SignalQuitter::onSignal(int signal)
{
    const int savedErrno = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[0], &byte, 1);
    errno = savedErrno;
}

void SignalQuitter::readSignal()
{
    char bytes[64];
    const ssize_t count = ::read(signalSockets[1], bytes, sizeof bytes);
    if (count <= 0)
        return;
    m_received = true;
    emit signalReceived(static_cast<unsigned char>(bytes[0]));
    QCoreApplication::exit(0);
}
