#pragma once

#include <cstdint>

// Turns samples of the session's payload byte counters into download and upload rates in bytes
// per second. A sample less than 2000 ms after the one last used is dropped, so with one sample a
// second every second one counts and the rates follow the transfer over 2 to 3 seconds. All
// arithmetic is 64-bit: counters of tens of GB times 1000 stay far from overflow.
class TransferRateMeter final
{
public:
    // Time stamps are nanosecond ticks of libtorrent's clock. Returns whether a rate changed; the
    // sample is stored whenever it is used, changed or not.
    bool update(std::int64_t receivedTotal, std::int64_t sentTotal, std::int64_t timeNs);

    std::int64_t downloadRate() const { return m_downloadRate; }
    std::int64_t uploadRate() const { return m_uploadRate; }

    static constexpr std::int64_t minimumIntervalMs = 2000;

private:
    std::int64_t m_receivedTotal = 0;
    std::int64_t m_sentTotal = 0;
    std::int64_t m_downloadRate = 0;
    std::int64_t m_uploadRate = 0;
    std::int64_t m_lastTime = 0;
};
