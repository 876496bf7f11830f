#pragma once

#include <QUrl>

// Opens a web page in the player's browser or a folder in the file manager, through the desktop's
// own opener, xdg-open. Qt's QDesktopServices starts it through QProcess::startDetached, which
// hands it every descriptor we hold without close-on-exec; the browser it starts would then keep
// the engine's listen socket, and the next start of the program could not listen on its port
// while that browser runs.
namespace UrlOpener {

// Starts "xdg-open <url>" with only standard input, output and error. Only http, https and local
// file addresses are opened. False, with a warning line, when nothing could be started.
bool open(const QUrl &url);

} // namespace UrlOpener
