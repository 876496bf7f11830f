#pragma once

#include <memory>

#include <QObject>

class QSocketNotifier;

// Ends the application's event loop with exit code 0 on SIGINT or SIGTERM. The handler only writes
// a byte to a socket pair; the notifier reads it on the main thread, where quitting is safe.
class SignalQuitter final : public QObject
{
    Q_OBJECT

public:
    explicit SignalQuitter(QObject *parent = nullptr);
    ~SignalQuitter() override;

    bool isValid() const { return m_notifier != nullptr; }

private:
    static void handle(int signal);
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
};
