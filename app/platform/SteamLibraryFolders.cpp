/*
 * Builds the list of Steam libraries from Steam's own library file. read() loads the bytes and
 * parse() has VdfReader turn them into a node tree, then walks the children of libraryfolders and
 * passes over entries without a usable path. Malformed text still yields the libraries read before
 * the error.
 */
#include "platform/SteamLibraryFolders.h"

#include <QDir>
#include <QFile>

#include "platform/VdfReader.h"

namespace {
// A real libraryfolders.vdf is a few kilobytes; anything far larger is not one.
constexpr qint64 maxFileSize = 4 * 1024 * 1024;

bool isNumber(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (!c.isDigit())
            return false;
    }
    return true;
}
} // namespace

QList<SteamLibraryFolders::Library> SteamLibraryFolders::parse(const QByteArray &text)
{
    QList<Library> libraries;
    const VdfNode root = VdfReader::parse(text);
    const VdfNode *folders = root.child(QStringLiteral("libraryfolders"));
    if (!folders || !folders->isBlock)
        return libraries;

    for (const auto &entry : folders->children) {
        const VdfNode &node = entry.second;
        Library library;
        if (node.isBlock) {
            const VdfNode *path = node.child(QStringLiteral("path"));
            if (!path || path->isBlock || path->text.isEmpty())
                continue;
            library.path = path->text;
            if (const VdfNode *apps = node.child(QStringLiteral("apps")); apps && apps->isBlock) {
                // Set even when the block holds no ids, so an empty library differs from one whose
                // contents are unknown.
                library.appsKnown = true;
                for (const auto &app : apps->children)
                    library.appIds.append(app.first);
            }
        } else if (isNumber(entry.first) && !node.text.isEmpty()) {
            // The old format: in "1" "/data/steam" the value is itself the path. Requiring a
            // numeric key keeps other plain values from being taken for libraries.
            library.path = node.text;
        } else {
            continue;
        }
        library.path = QDir::cleanPath(QDir::fromNativeSeparators(library.path));
        libraries.append(library);
    }
    return libraries;
}

QList<SteamLibraryFolders::Library> SteamLibraryFolders::read(const QString &steamRoot)
{
    QFile file(steamRoot + QStringLiteral("/steamapps/libraryfolders.vdf"));
    // A missing file has size 0 and passes the size test, so it is open() that turns it away.
    if (file.size() > maxFileSize || !file.open(QIODevice::ReadOnly))
        return {};
    return parse(file.readAll());
}
