#include "foundation/UrlMask.h"

#include <QRegularExpression>

namespace {

QString escapedControls(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('\n'))
            escaped += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            escaped += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            escaped += QStringLiteral("\\t");
        else if (c.category() == QChar::Other_Control)
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

namespace UrlMask {

QString maskedUrl(const QString &url)
{
    // The authority ends at the first '/', '?' or '#'; its last '@' ends the user information, so
    // an '@' left unencoded in a password is masked with the rest.
    static const QRegularExpression userInfo(QStringLiteral("\\A([^:/?#]*:)?//[^/?#]*@"));
    QString masked = url;
    const QRegularExpressionMatch match = userInfo.match(masked);
    if (match.hasMatch())
        masked.replace(0, match.capturedLength(), match.captured(1) + QStringLiteral("//***@"));
    return escapedControls(masked);
}

QString maskedUrls(const QString &text)
{
    if (!text.contains(QLatin1Char('@')) || !text.contains(QLatin1String("//")))
        return text;
    // Within a text a URL also ends at white space.
    static const QRegularExpression userInfo(QStringLiteral("(//)[^/?#@\\s]*(?:@[^/?#@\\s]*)*@"));
    QString masked = text;
    masked.replace(userInfo, QStringLiteral("\\1***@"));
    return masked;
}

} // namespace UrlMask
