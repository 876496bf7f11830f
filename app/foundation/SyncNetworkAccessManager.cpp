/*
 * Fetches an http or https address and hands back its body, blocking the caller while the work
 * runs on a thread this object owns. A fetch is queued to that thread, checked as a URL, and then
 * driven by a local event loop until the reply finishes, is refused or times out. The reason for a
 * refusal travels from the waiting step to the reporting step in a shared member. Failures are
 * logged with the address masked and give the caller an empty array.
 */
#include "foundation/SyncNetworkAccessManager.h"

#include <memory>

#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "foundation/LogStatement.h"
#include "foundation/UrlMask.h"

namespace {
bool isHttpScheme(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// A redirect may go from http to https and stay on https, but never leave http(s) or drop TLS.
bool redirectAllowed(const QUrl &from, const QUrl &to)
{
    if (!isHttpScheme(to) || to.host().isEmpty())
        return false;
    // An http to http or http to https step passes, https to http does not; a target such as ftp
    // was already turned away above.
    return !(from.scheme().toLower() == QLatin1String("https") && to.scheme().toLower() == QLatin1String("http"));
}
} // namespace

SyncNetworkAccessManager::SyncNetworkAccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("SyncNetworkManager Thread"));
    m_thread.start(QThread::InheritPriority);
}

SyncNetworkAccessManager::~SyncNetworkAccessManager()
{
    // The manager's internals (connection cache, timers) must die on the thread that deletes
    // them, so they come home before the thread ends.
    QThread *home = QThread::currentThread();
    // Only the thread an object lives on can move it elsewhere, so the move runs there, and
    // blocking ensures it is done before the loop is told to quit. From that thread itself, or
    // with it stopped, the blocking call would never return.
    if (home != &m_thread && m_thread.isRunning())
        QMetaObject::invokeMethod(this, [this, home] { moveToThread(home); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    if (!m_thread.wait(1000)) {
        m_thread.terminate();
        m_thread.wait(1000);
    }
}

QString SyncNetworkAccessManager::maskedUrl(const QString &url)
{
    return UrlMask::maskedUrl(url);
}

QByteArray SyncNetworkAccessManager::fetchBytes(const QString &url)
{
    // A blocking queued call to the current thread would deadlock, as the thread would wait for
    // itself.
    if (QThread::currentThread() == &m_thread) {
        LOG_ERROR << "Refused to fetch " << maskedUrl(url) << " on the manager's own thread";
        return {};
    }
    QByteArray result;
    if (!QMetaObject::invokeMethod(
            this, [this, url] { return fetchBytesSlot(url); }, Qt::BlockingQueuedConnection, &result))
        LOG_ERROR << "Unable to hand the fetch of " << maskedUrl(url) << " to its thread";
    return result;
}

QByteArray SyncNetworkAccessManager::fetchBytesSlot(const QString &url)
{
    const QString shown = maskedUrl(url);
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid() || !isHttpScheme(parsed) || parsed.host().isEmpty()) {
        LOG_WARNING << "Unable to download " << shown << ": not an http or https URL";
        return {};
    }

    QNetworkRequest request(parsed);
    // Each redirect is judged by syncGetSlot.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply *started = nullptr;
    syncGetSlot(request, started, timeoutMs);
    const std::unique_ptr<QNetworkReply> reply(started);

    // Checked before the reply's error, because an aborted reply reports only a cancelled
    // operation and the real reason would be lost.
    if (!m_refusal.isEmpty()) {
        LOG_WARNING << "Unable to download " << shown << ": " << m_refusal;
        return {};
    }
    if (reply->error() != QNetworkReply::NoError) {
        // Qt's error text quotes the address as it was requested, credentials included.
        LOG_WARNING << "Unable to download " << shown << ": " << UrlMask::maskedUrls(reply->errorString());
        return {};
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A 304 fails here, while a 204 passes and is then rejected for its empty body.
    if (status < 200 || status > 299) {
        LOG_WARNING << "Unable to download " << shown << ": HTTP status " << status;
        return {};
    }
    const QByteArray body = reply->readAll();
    if (body.isEmpty()) {
        LOG_WARNING << "Unable to download " << shown << ": empty answer";
        return {};
    }
    LOG_INFO << "Downloaded " << shown;
    return body;
}

void SyncNetworkAccessManager::syncGetSlot(const QNetworkRequest &request, QNetworkReply *&reply, int timeout)
{
    m_refusal.clear();
    QEventLoop loop;
    reply = get(request);
    QNetworkReply *current = reply;

    connect(current, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(current, &QNetworkReply::redirected, &loop, [this, current](const QUrl &target) {
        if (redirectAllowed(current->url(), target)) {
            emit current->redirectAllowed();
            return;
        }
        m_refusal = QStringLiteral("refused redirect to ") + maskedUrl(target.toString());
        current->abort();
    });
    connect(current, &QNetworkReply::downloadProgress, &loop, [this, current](qint64 received, qint64 total) {
        // The total is -1 when the server announces no length, so the bytes received are checked
        // too. The empty check keeps the first reason and avoids a second abort.
        if (m_refusal.isEmpty() && (received > maximumBodySize || total > maximumBodySize)) {
            m_refusal = QStringLiteral("the answer is larger than %1 bytes").arg(maximumBodySize);
            current->abort();
        }
    });
    // Limits the whole request, not the gap between packets; progress does not restart it.
    QTimer::singleShot(timeout, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    // A quit sent before exec has no effect, so an already finished reply would otherwise wait out
    // the timeout.
    if (!current->isFinished())
        loop.exec();

    if (!current->isFinished()) {
        LOG_ERROR << "Request timeout from url " << maskedUrl(request.url().toString());
        m_refusal = QStringLiteral("no complete answer within %1 ms").arg(timeout);
        current->abort();
    }
}
