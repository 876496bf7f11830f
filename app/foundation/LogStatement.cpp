/*
 * Collects a message in a string stream and, on destruction, pads it, adds the function text and
 * hands the result to Boost.Log. Text passed straight to emitRecord() skips the padding but gets
 * the same URL masking, since that step sits just before the logger. The stream operators turn Qt
 * strings, lists and sets into UTF-8 on the way in.
 */
#include "foundation/LogStatement.h"

#include <boost/log/trivial.hpp>

#include "foundation/UrlMask.h"

// "void A::b(void)" becomes "void A::b() ", with a trailing blank.
QString formatFunctionSignature(const char *signature)
{
    QString text = QString::fromUtf8(signature);
    // The blanks around the calling convention stay, so columns match the Windows build's logs.
    text.remove(QStringLiteral("__cdecl"));
    text.replace(QStringLiteral("(void)"), QStringLiteral("()"));
    text.append(QLatin1Char(' '));
    return text;
}

LogStatement::LogStatement(const QString &functionText, int level)
    : m_functionText(functionText)
    , m_level(level)
{
}

// Lengths count UTF-8 bytes: a 10-byte message gets 240 blanks, a 300-byte one a single blank. A
// long message is thus not cut but pushes the function text to the right.
std::string LogStatement::recordText(const std::string &message, const QString &functionText)
{
    std::string text = message;
    if (text.size() <= paddedLength)
        text.append(paddedLength - text.size(), ' ');
    else
        text.push_back(' ');
    text.append(functionText.toStdString());
    return text;
}

void LogStatement::emitRecord(int level, const std::string &text)
{
    namespace trivial = boost::log::trivial;
    trivial::severity_level severity;
    switch (level) {
    case LogLevel::Info:
        severity = trivial::info;
        break;
    case LogLevel::Warning:
        severity = trivial::warning;
        break;
    case LogLevel::Error:
        severity = trivial::error;
        break;
    default:
        return;
    }
    // No line may show a URL's user name or password, whoever wrote it.
    std::string masked;
    const std::string *record = &text;
    // Both marks must be present before the text is converted to QString and back, so ordinary
    // records skip that cost.
    if (text.find('@') != std::string::npos && text.find("//") != std::string::npos) {
        masked = UrlMask::maskedUrls(QString::fromStdString(text)).toStdString();
        record = &masked;
    }
    try {
        BOOST_LOG_SEV(::boost::log::trivial::logger::get(), severity) << *record;
    } catch (...) {
        // Called from destructors, which must not throw; a record that cannot be written is lost.
    }
}

LogStatement::~LogStatement()
{
    if (m_level < LogLevel::Info || m_level > LogLevel::Error)
        return;
    emitRecord(m_level, recordText(m_stream.str(), m_functionText));
}

LogStatement &LogStatement::operator<<(const QString &text)
{
    m_stream << text;
    return *this;
}

LogStatement &LogStatement::operator<<(const char *text)
{
    // Streaming a null char pointer into a std::ostream is undefined, so null becomes empty text.
    m_stream << (text ? text : "");
    return *this;
}

LogStatement &LogStatement::operator<<(const std::string &text)
{
    m_stream << text;
    return *this;
}

std::ostream &operator<<(std::ostream &stream, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    stream.write(utf8.constData(), utf8.size());
    return stream;
}

std::ostream &operator<<(std::ostream &stream, const QStringList &list)
{
    return stream << (QStringLiteral(" [") + list.join(QStringLiteral(", ")) + QStringLiteral("]"));
}

std::ostream &operator<<(std::ostream &stream, const QSet<QString> &set)
{
    // QSet has no fixed order, so equal sets may print differently.
    return stream << QStringList(set.cbegin(), set.cend());
}
