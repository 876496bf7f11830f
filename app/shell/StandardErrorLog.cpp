/*
 * Adds a console sink on std::clog to the Boost.Log core and keeps its pointer, so that it can be
 * removed on request or at destruction.
 */
#include "shell/StandardErrorLog.h"

#include <iostream>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/console.hpp>

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;

StandardErrorLog::StandardErrorLog()
{
    logging::add_common_attributes();
    m_sink = logging::add_console_log(
        std::clog, keywords::auto_flush = true,
        keywords::format = expr::stream
            << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%H:%M:%S.%f") << " ["
            << logging::trivial::severity << "] " << expr::smessage);
}

StandardErrorLog::~StandardErrorLog()
{
    stop();
}

void StandardErrorLog::stop()
{
    // The empty pointer marks the sink as already removed, so the destructor's call after an
    // explicit stop() does nothing.
    if (!m_sink)
        return;
    m_sink->flush();
    logging::core::get()->remove_sink(m_sink);
    m_sink.reset();
}
