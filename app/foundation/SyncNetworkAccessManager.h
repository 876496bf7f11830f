#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QString>
#include <QThread>

class QNetworkReply;
class QNetworkRequest;

// A network access manager on a thread of its own ("SyncNetworkManager Thread") with one blocking
// operation: fetchBytes performs an HTTP GET there, limited to 3000 ms, and hands the body back
// to the waiting caller.
//
// Only a complete answer counts: a reply that finished without a network error and with a 2xx
// status. An error page, a refused connection, a body cut off by the time limit and a body over
// 64 MiB all give an empty result. Only http and https URLs are fetched, redirects included, and
// a redirect from https to http is refused. Log lines show URLs with their user name and password
// masked.
class SyncNetworkAccessManager final : public QNetworkAccessManager
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncNetworkAccessManager)

public:
    static constexpr int timeoutMs = 3000;
    static constexpr qint64 maximumBodySize = 64 * 1024 * 1024;

    // parent must be null: the manager moves itself to its own thread.
    explicit SyncNetworkAccessManager(QObject *parent = nullptr);
    // Brings the manager back to the destroying thread, then stops its own thread.
    ~SyncNetworkAccessManager() override;

    // Blocks until the fetch has ended; the body, or an empty array on any failure. Must not be
    // called on the manager's own thread, which it would wait for.
    QByteArray fetchBytes(const QString &url);

    // The URL as the log shows it (UrlMask::maskedUrl).
    static QString maskedUrl(const QString &url);

private slots:
    // Starts the GET and returns when the reply has finished or timeout ms have passed; an
    // unfinished reply is then aborted. reply is set to the reply, which the caller deletes.
    void syncGetSlot(const QNetworkRequest &request, QNetworkReply *&reply, int timeout);
    QByteArray fetchBytesSlot(const QString &url);

private:
    QThread m_thread;
    // Why the current fetch was given up before it finished; empty while none was. Fetches never
    // overlap, as each caller waits for its own.
    QString m_refusal;
};
