#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>


// Collects every log record made while it lives, for tests that assert on log lines.
// Each entry is "<severity>|<record text>".
class LogCapture final
{
public:
    LogCapture();
    ~LogCapture();

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList records() const;
    // Record texts (without severity) that contain the fragment.
    QStringList matching(const QString &fragment) const;
    bool contains(const QString &fragment) const { return !matching(fragment).isEmpty(); }
    // Only records of one severity ("info", "warning", "error").
    QStringList withSeverity(const QString &severity) const;
    void clear();

    struct Sink;

private:
    boost::shared_ptr<Sink> m_sink;
};
