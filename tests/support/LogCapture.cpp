/*
 * Hooks a sink into Boost.Log's process-wide core for the lifetime of a LogCapture and keeps each
 * record as one "severity|text" line. The backend appends lines as records are made, while the
 * query methods filter a copy taken under the same mutex, so logging threads and the test can
 * overlap.
 */
#include "LogCapture.h"

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

namespace logging = boost::log;

namespace {
class CaptureBackend : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding>
{
public:
    void consume(const logging::record_view &rec)
    {
        QString severity;
        // A record without a severity leaves this part empty, and its line starts with the
        // separator.
        if (auto level = logging::extract<logging::trivial::severity_level>("Severity", rec))
            severity = QString::fromUtf8(logging::trivial::to_string(*level));
        QString text;
        if (auto message = logging::extract<std::string>("Message", rec))
            text = QString::fromStdString(*message);
        QMutexLocker lock(&mutex);
        lines.append(severity + QLatin1Char('|') + text);
    }

    mutable QMutex mutex;
    QStringList lines;
};
} // namespace

struct LogCapture::Sink
{
    // Declared before the frontend, whose initialiser uses it.
    boost::shared_ptr<CaptureBackend> backend = boost::make_shared<CaptureBackend>();
    boost::shared_ptr<logging::sinks::synchronous_sink<CaptureBackend>> frontend =
        boost::make_shared<logging::sinks::synchronous_sink<CaptureBackend>>(backend);
};

LogCapture::LogCapture()
    : m_sink(boost::make_shared<Sink>())
{
    logging::core::get()->add_sink(m_sink->frontend);
}

LogCapture::~LogCapture()
{
    // The core holds its own reference to the frontend, so without this call it would go on
    // collecting.
    logging::core::get()->remove_sink(m_sink->frontend);
}

QStringList LogCapture::records() const
{
    QMutexLocker lock(&m_sink->backend->mutex);
    return m_sink->backend->lines;
}

QStringList LogCapture::matching(const QString &fragment) const
{
    QStringList result;
    for (const QString &line : records()) {
        // Takes everything after the first separator: "info|a|b" gives "a|b".
        const QString text = line.section(QLatin1Char('|'), 1);
        if (text.contains(fragment))
            result.append(text);
    }
    return result;
}

QStringList LogCapture::withSeverity(const QString &severity) const
{
    QStringList result;
    for (const QString &line : records()) {
        if (line.section(QLatin1Char('|'), 0, 0) == severity)
            result.append(line.section(QLatin1Char('|'), 1));
    }
    return result;
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_sink->backend->mutex);
    m_sink->backend->lines.clear();
}
