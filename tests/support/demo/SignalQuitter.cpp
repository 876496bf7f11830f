/*
 * Carries a signal into the event loop: handle() writes to the first socket and the notifier on
 * the second runs readSignal(). The sockets are global because a signal handler receives no
 * object, so a second instance would replace the first one's pair.
 */
#include "SignalQuitter.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace {
int signalSockets[2] = {-1, -1};
} // namespace

SignalQuitter::SignalQuitter(QObject *parent)
    : QObject(parent)
{
    // On failure no handler is installed and m_notifier stays null, which isValid() reports.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSockets) != 0)
        return;
    m_notifier = new QSocketNotifier(signalSockets[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalQuitter::readSignal);
    struct sigaction action {};
    action.sa_handler = &SignalQuitter::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

SignalQuitter::~SignalQuitter()
{
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

void SignalQuitter::handle(int)
{
    const char byte = 1;
    // Nothing else is async-signal-safe here; a full socket already holds a pending quit.
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[0], &byte, 1);
}

void SignalQuitter::readSignal()
{
    char byte = 0;
    [[maybe_unused]] const ssize_t read = ::read(signalSockets[1], &byte, 1);
    QCoreApplication::exit(0);
}
