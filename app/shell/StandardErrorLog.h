#pragma once

#include <boost/log/sinks/sink.hpp>
#include <boost/shared_ptr.hpp>

// The command line's log on standard error, in the log's line format, for as long as it lives.
// Boost.Log's own default output is standard output, where it would mix with the help text and
// with whatever a script reads from a job; the desktop and the mirror set up their own sinks.
class StandardErrorLog final
{
public:
    StandardErrorLog();
    ~StandardErrorLog();

    StandardErrorLog(const StandardErrorLog &) = delete;
    StandardErrorLog &operator=(const StandardErrorLog &) = delete;

    // Flushes and removes the sink; later records go to the sinks set up afterwards.
    void stop();

private:
    boost::shared_ptr<boost::log::sinks::sink> m_sink;
};
