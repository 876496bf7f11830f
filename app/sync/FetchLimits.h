#pragma once

#include <QtGlobal>

class QNetworkReply;

// Bounds for a download of a torrent file from the internet: a body no larger than the limit and
// one overall time limit, since a transfer time-out alone never ends a server that trickles. A
// reply that broke a bound is aborted and says which.
namespace FetchLimits {

void apply(QNetworkReply *reply, qint64 maxBytes, int overallTimeoutMs);
bool tooLarge(const QNetworkReply *reply);
bool timedOut(const QNetworkReply *reply);

} // namespace FetchLimits
