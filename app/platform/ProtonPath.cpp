/*
 * Turns a Linux path into the game's Z: form, cleaning it before the slash swap because cleanPath
 * works on forward slashes.
 */
#include "platform/ProtonPath.h"

#include <QDir>

namespace ProtonPath {

QString fromLinux(const QString &path)
{
    if (path.isEmpty() || path.contains(QLatin1Char('\\')))
        return {};
    QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    return QStringLiteral("Z:") + absolute.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

} // namespace ProtonPath
