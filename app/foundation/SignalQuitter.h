#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the application's event loop with exit code 0 on SIGINT, SIGTERM or SIGHUP. The handler
// only writes a byte to a socket pair, the one thing it may safely do; the notifier reads it on
// the thread that created this object (the main thread), where leaving the event loop is safe.
// One per process; the handlers stay installed until it is destroyed.
class SignalQuitter final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SignalQuitter)

public:
    explicit SignalQuitter(QObject *parent = nullptr);
    ~SignalQuitter() override;

    // False when the socket pair could not be made or another quitter exists; no handler is
    // installed then.
    bool isValid() const { return m_notifier != nullptr; }

    // The handler installed for SIGINT, SIGTERM and SIGHUP.
    static void onSignal(int signal);

    // True once a signal has been taken on the main thread. QCoreApplication::exit ends only the
    // event loops that run, so a signal taken in a nested loop (a modal dialog during start-up)
    // would be lost to the main loop started after it: the caller checks this before exec().
    bool received() const { return m_received; }

signals:
    // Emitted on the main thread, with the signal's number, just before the event loop is left.
    void signalReceived(int signal);

private:
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
    bool m_received = false;
};
