#pragma once

#include <QString>
#include <QUrl>

// Addresses from the repository document (torrent files, the download page) are only ever
// fetched or opened as web pages: an http or https URL with a host. Anything else (a file: URL,
// a bare word, a custom scheme that a desktop handler would run) gives an empty QUrl.
namespace WebUrl {

QUrl parse(const QString &text);

} // namespace WebUrl
