#pragma once

#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include <QSet>
#include <QString>
#include <QStringList>

// Severity of a log statement. Values outside 0..2 make a statement emit nothing.
enum LogLevel : int {
    Info = 0,
    Warning = 1,
    Error = 2,
};

// Cleans the compiler's function signature into the function text of a log line.
QString formatFunctionSignature(const char *signature);

// One log statement: filled with stream output and emitted when it is destroyed, normally at the
// end of the expression that made it. The message is padded to a fixed column so the function
// text lines up in the log file.
class LogStatement final
{
public:
    LogStatement(const QString &functionText, int level);
    ~LogStatement();

    LogStatement(const LogStatement &) = delete;
    LogStatement &operator=(const LogStatement &) = delete;

    LogStatement &operator<<(const QString &text);
    LogStatement &operator<<(const char *text);
    LogStatement &operator<<(const std::string &text);

    template <typename T>
    LogStatement &operator<<(const T &value)
    {
        m_stream << value;
        return *this;
    }

    std::ostream &stream() { return m_stream; }

    // The record text as it will be emitted: the message, its padding and the function text.
    static std::string recordText(const std::string &message, const QString &functionText);

    // Hands one finished record text to the logging core at the level (0 info, 1 warning,
    // 2 error; any other level writes nothing). Every sink receives it.
    static void emitRecord(int level, const std::string &text);

    static constexpr std::size_t paddedLength = 250;

private:
    QString m_functionText;
    int m_level;
    std::ostringstream m_stream;
};

std::ostream &operator<<(std::ostream &stream, const QString &text);
std::ostream &operator<<(std::ostream &stream, const QStringList &list);
std::ostream &operator<<(std::ostream &stream, const QSet<QString> &set);

#define LOG_AT(level) LogStatement(formatFunctionSignature(__PRETTY_FUNCTION__), (level))
#define LOG_INFO LOG_AT(LogLevel::Info)
#define LOG_WARNING LOG_AT(LogLevel::Warning)
#define LOG_ERROR LOG_AT(LogLevel::Error)
