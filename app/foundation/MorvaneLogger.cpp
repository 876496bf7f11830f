#include "foundation/MorvaneLogger.h"

#include <iostream>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/console.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <boost/shared_ptr.hpp>

#include <QDir>

#include "foundation/LogStatement.h"

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;

const QString logFileName = QStringLiteral("morvane.log");

namespace {
auto lineFormat()
{
    return expr::stream << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%H:%M:%S.%f")
                        << " [" << logging::trivial::severity << "] " << expr::smessage;
}
} // namespace

MorvaneLogger::MorvaneLogger() = default;

MorvaneLogger::~MorvaneLogger()
{
    logging::core::get()->flush();
}

void MorvaneLogger::addCommonAttributes()
{
    logging::add_common_attributes();
}

void MorvaneLogger::init()
{
    addCommonAttributes();
    logging::add_file_log(keywords::file_name = logFileName.toStdString(),
                          keywords::target = QDir::currentPath().toStdString(),
                          keywords::open_mode = std::ios_base::out | std::ios_base::trunc,
                          keywords::auto_flush = true,
                          keywords::auto_newline_mode = logging::sinks::insert_if_missing,
                          keywords::format = lineFormat());
}

void MorvaneLogger::initConsole()
{
    addCommonAttributes();
    logging::add_console_log(std::cout, keywords::auto_flush = true,
                             keywords::auto_newline_mode = logging::sinks::insert_if_missing,
                             keywords::format = lineFormat());
}
