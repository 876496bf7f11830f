#pragma once

#include <QString>

// How the log shows URLs. Addresses come from the repository document and from state files, and
// may carry a user name and password ("http://user:pass@host/..."), which must never reach the
// log. Every log statement passes its text through maskedUrls; a caller that logs a URL it holds
// uses maskedUrl, which also escapes control characters, so a URL cannot forge log lines.
namespace UrlMask {

// The URL with whatever precedes the '@' of its authority replaced by "***", and its control
// characters written as "\n", "\r", "\t" or "\xNN". Applied to the text itself, so an address too
// broken to parse is masked as well.
QString maskedUrl(const QString &url);

// The text with the user information of every URL in it masked ("scheme://...@" becomes
// "scheme://***@"), as in an error message that quotes the address.
QString maskedUrls(const QString &text);

} // namespace UrlMask
