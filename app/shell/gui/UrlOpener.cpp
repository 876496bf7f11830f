#include "shell/gui/UrlOpener.h"

#include <QString>
#include <QStringList>

#include "foundation/LogStatement.h"
#include "foundation/WebUrl.h"
#include "platform/InheritedDescriptors.h"
#include "platform/ToolPaths.h"

namespace UrlOpener {

bool open(const QUrl &url)
{
    const QString address = url.toString(QUrl::FullyEncoded);
    const bool web = !WebUrl::parse(address).isEmpty();
    const bool folder = url.isLocalFile() && url.toLocalFile().startsWith(QLatin1Char('/'));
    // Anything else could name a program or a handler of the desktop's; the address is also never
    // taken for an option of xdg-open, as it begins with its scheme.
    if (!url.isValid() || !(web || folder)) {
        LOG_WARNING << "Refused to open " << address << ": not a web page or a local folder";
        return false;
    }
    const QString opener = findOnSearchPath({QStringLiteral("xdg-open")}, systemSearchPath());
    if (opener.isEmpty()) {
        LOG_WARNING << "Unable to open " << address << ": xdg-open was not found";
        return false;
    }
    QString error;
    if (!InheritedDescriptors::startDetached(opener, {address}, QString(), &error)) {
        LOG_WARNING << "Unable to open " << address << ": " << error;
        return false;
    }
    LOG_INFO << "Opened " << address;
    return true;
}

} // namespace UrlOpener
