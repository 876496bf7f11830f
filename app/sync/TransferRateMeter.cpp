/*
 * Divides the growth of two byte counters by the time since the last accepted sample, which then
 * becomes the new baseline.
 */
#include "sync/TransferRateMeter.h"

bool TransferRateMeter::update(std::int64_t receivedTotal, std::int64_t sentTotal, std::int64_t timeNs)
{
    const std::int64_t elapsedMs = (timeNs - m_lastTime) / 1000000;
    // Leaving here also keeps the divisions below from dividing by zero.
    if (elapsedMs < minimumIntervalMs)
        return false;

    const std::int64_t upload = (sentTotal - m_sentTotal) * 1000 / elapsedMs;
    const std::int64_t download = (receivedTotal - m_receivedTotal) * 1000 / elapsedMs;
    const bool changed = upload != m_uploadRate || download != m_downloadRate;
    m_uploadRate = upload;
    m_downloadRate = download;
    m_lastTime = timeNs;
    m_receivedTotal = receivedTotal;
    m_sentTotal = sentTotal;
    return changed;
}
