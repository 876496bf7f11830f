/*
 * Aborts a download that grows too large or runs too long, and marks the reply with a dynamic
 * property that tooLarge() and timedOut() read afterwards.
 */
#include "sync/FetchLimits.h"

#include <QNetworkReply>
#include <QTimer>
#include <QVariant>

namespace {
const char *const tooLargeProperty = "morvaneTooLarge";
const char *const timedOutProperty = "morvaneTimedOut";
} // namespace

void FetchLimits::apply(QNetworkReply *reply, qint64 maxBytes, int overallTimeoutMs)
{
    const auto abortWhenTooLarge = [reply, maxBytes](qint64 bytes) {
        // A body of exactly maxBytes passes. The mark is set before abort(), which emits
        // finished() itself, so handlers of that signal already see the reason.
        if (bytes > maxBytes && !reply->property(tooLargeProperty).toBool()) {
            reply->setProperty(tooLargeProperty, true);
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, abortWhenTooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            abortWhenTooLarge(length.toLongLong());
    });
    // Counts what really arrives, for a server that announces no length or a wrong one.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [abortWhenTooLarge](qint64 received, qint64) { abortWhenTooLarge(received); });
    // With the reply as context, the timer's call is dropped if the reply is destroyed first.
    QTimer::singleShot(overallTimeoutMs, reply, [reply] {
        if (reply->isRunning()) {
            reply->setProperty(timedOutProperty, true);
            reply->abort();
        }
    });
}

bool FetchLimits::tooLarge(const QNetworkReply *reply)
{
    return reply->property(tooLargeProperty).toBool();
}

bool FetchLimits::timedOut(const QNetworkReply *reply)
{
    return reply->property(timedOutProperty).toBool();
}
