/*
 * Decides whether a name can serve as a single folder name, and makes text with control characters
 * fit for one log line. Both share one test for control characters.
 */
#include "model/ModName.h"

#include <algorithm>

namespace {
bool isControl(QChar c)
{
    return c.category() == QChar::Other_Control;
}
} // namespace

namespace ModName {

bool isValid(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    return std::none_of(name.cbegin(), name.cend(), [](QChar c) {
        return c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(';') || isControl(c);
    });
}

QString printable(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        if (!isControl(c)) {
            result += c;
            continue;
        }
        switch (c.unicode()) {
        case '\n':
            result += QLatin1String("\\n");
            break;
        case '\r':
            result += QLatin1String("\\r");
            break;
        case '\t':
            result += QLatin1String("\\t");
            break;
        default:
            // Two hex digits, zero-padded: 0x1b becomes "\x1b" and 0x01 becomes "\x01".
            // Backslashes already in the text are not doubled, so the result cannot be turned back
            // reliably.
            result += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        }
    }
    return result;
}

} // namespace ModName
