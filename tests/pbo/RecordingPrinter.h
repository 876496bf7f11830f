/*
 * Turns each printer callback into one prefixed line in a mutex-guarded list, so a test can
 * compare a whole report as plain strings. The checker owns the printer, while the test holds the
 * same Lines object through a shared_ptr and can still read it after the checker is gone.
 */
#pragma once

#include <functional>
#include <memory>

#include <QMutex>
#include <QStringList>

#include "pbo/PboCheckerPrinter.h"

// Keeps every report call as a line of text, for assertions; safe to read from another thread
// while the checker thread writes.
class RecordingPrinter final : public PboCheckerPrinter
{
public:
    struct Lines
    {
        mutable QMutex mutex;
        QStringList lines;
        // Runs on the printing thread after the header line is stored and the mutex released, so
        // it may block without blocking readers. Set it before the check starts, because the mutex
        // does not guard it.
        std::function<void()> onHeader;

        void add(const QString &line)
        {
            QMutexLocker lock(&mutex);
            lines.append(line);
        }
        QStringList all() const
        {
            QMutexLocker lock(&mutex);
            return lines;
        }
        // Filters the copy made by all(), so the lock is not held during the search.
        QStringList withPrefix(const QString &prefix) const
        {
            QStringList found;
            for (const QString &line : all()) {
                if (line.startsWith(prefix))
                    found.append(line.mid(prefix.size()));
            }
            return found;
        }
        QStringList warnings() const { return withPrefix(QStringLiteral("warning: ")); }
        QStringList results() const { return withPrefix(QStringLiteral("result: ")); }
    };

    explicit RecordingPrinter(std::shared_ptr<Lines> lines)
        : m_lines(std::move(lines))
    { }

    void printHeader(const QString &keysText, const QString &modName) override
    {
        m_lines->add(QStringLiteral("header: ") + keysText + QLatin1Char('|') + modName);
        if (m_lines->onHeader)
            m_lines->onHeader();
    }
    void printPboResult(const QString &fileName, bool passed, const QString &message) override
    {
        // An empty message leaves a trailing blank, as in "a.pbo OK ".
        m_lines->add(QStringLiteral("result: ") + fileName + (passed ? " OK " : " FAIL ")
                     + message);
    }
    void printInfo(const QString &text) override { m_lines->add(QStringLiteral("info: ") + text); }
    void printWarning(const QString &text) override
    {
        m_lines->add(QStringLiteral("warning: ") + text);
    }
    void printSuccess() override { m_lines->add(QStringLiteral("success")); }
    void printFailure() override { m_lines->add(QStringLiteral("failure")); }

private:
    std::shared_ptr<Lines> m_lines;
};
