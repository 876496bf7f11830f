/*
 * Parses a 7-Zip listing into key/value entries, walks an unpacked folder, and answers each check
 * with a reason text that is empty when nothing was objected to. checkListing and
 * listedUnpackedSize each parse the listing anew through entriesOf. checkListing hands an entry to
 * checkPath first and to checkType only when the path passed, and stops at the first reason found.
 * checkUnpackedTree does not use the parser: it looks at the disk alone, so it has to run after
 * unpacking. No call leaves results behind for the next.
 */
#include "foundation/ArchiveEntryCheck.h"

#include <limits>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QStringList>

namespace {

using Entry = QHash<QString, QString>;

// The listing's entries: the "key = value" blocks after the "----------" line, one per entry,
// separated by blank lines.
QList<Entry> entriesOf(const QByteArray &listing)
{
    QList<Entry> entries;
    bool inEntries = false;
    Entry current;
    const QStringList lines = QString::fromUtf8(listing).split(QLatin1Char('\n'));
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (!inEntries) {
            // The archive's own properties stand above this line in the same "key = value" form;
            // read as an entry, they would add the archive's own path. A text without the line
            // yields no entries.
            inEntries = line == QLatin1String("----------");
            continue;
        }
        if (line.isEmpty()) {
            // Several blank lines in a row end one entry, not several, so no empty entry reaches
            // the checks.
            if (!current.isEmpty())
                entries.append(current);
            current.clear();
            continue;
        }
        const qsizetype separator = line.indexOf(QLatin1String(" = "));
        // The first " = " divides the line, so "Path = a = b" gives the key "Path" and the value
        // "a = b". A line such as "Size =" has no value and is kept with an empty one.
        if (separator > 0)
            current.insert(line.left(separator), line.mid(separator + 3));
        else if (line.endsWith(QLatin1String(" =")))
            current.insert(line.left(line.size() - 2), QString());
    }
    // The last block may end with the text instead of a blank line.
    if (!current.isEmpty())
        entries.append(current);
    return entries;
}

QString checkPath(const QString &path, const QString &top)
{
    if (path.isEmpty())
        return QStringLiteral("an entry without a path");
    if (path.contains(QLatin1Char('\\')))
        return QStringLiteral("the entry path holds a backslash: ") + path;
    // Empty parts are kept: "a//b" and "a/" each produce one, which the loop below refuses. The
    // path is not empty here, so there is a first part.
    const QStringList parts = path.split(QLatin1Char('/'));
    // "C:/x" is recognised by its first part, "C:".
    if (path.startsWith(QLatin1Char('/')) || parts.first().endsWith(QLatin1Char(':')))
        return QStringLiteral("the entry path is absolute: ") + path;
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return QStringLiteral("the entry path leaves its folder: ") + path;
    }
    // Whole first parts are compared, not prefixes: with the top "mod", "mod2/a" is refused. The
    // path "mod" alone passes here, and checkType then demands that it be a folder.
    if (!top.isEmpty() && parts.first() != top)
        return QStringLiteral("the entry lies outside ") + top + QStringLiteral("/: ") + path;
    return {};
}

// "Attributes" reads like "A -rw-r--r--" or "D drwxr-xr-x": Windows attribute letters, then the
// Unix mode when the archive was made on a Unix system. Archives made on Windows carry the letters
// only ("A", "D", "RA"...); "L" there marks a reparse point (a link or junction). Zip archives made
// on Unix may carry no letters (" -rw-r--r--", " lrwxrwxrwx") or the raw attribute word between
// the two ("V 01800000 0rw-------", a mode without file type bits, unpacked as a plain file).
struct Attributes
{
    QString windows;
    QString unixMode;
};

Attributes attributesOf(const Entry &entry)
{
    // One character for the type, then nine for the permissions, so "0rw-------" matches with the
    // type "0".
    static const QRegularExpression mode(QStringLiteral("^.[-rwxsStT]{9}$"));
    const QStringList tokens = entry.value(QStringLiteral("Attributes")).split(QLatin1Char(' '));
    Attributes attributes;
    // " lrwxrwxrwx" splits into an empty first token and the mode, which leaves the letters empty.
    // In "V 01800000 0rw-------" the middle token is neither first nor a mode and is dropped.
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (mode.match(tokens.at(i)).hasMatch())
            attributes.unixMode = tokens.at(i);
        else if (i == 0)
            attributes.windows = tokens.at(i);
    }
    return attributes;
}

// One sign of a folder is enough; checkType refuses an entry whose signs contradict each other.
bool isFolder(const Entry &entry)
{
    const Attributes attributes = attributesOf(entry);
    return attributes.windows.contains(QLatin1Char('D'))
        || attributes.unixMode.startsWith(QLatin1Char('d'))
        || entry.value(QStringLiteral("Folder")) == QLatin1String("+");
}

QString checkType(const Entry &entry, const QString &path, const QString &top)
{
    const Attributes attributes = attributesOf(entry);
    const bool folder = isFolder(entry);
    if (attributes.windows.contains(QLatin1Char('L')))
        return QStringLiteral("the entry is a link: ") + path;
    if (!attributes.unixMode.isEmpty()) {
        const QChar type = attributes.unixMode.at(0);
        if (type == QLatin1Char('l'))
            return QStringLiteral("the entry is a link: ") + path;
        // The type must agree with isFolder: "D -rw-r--r--" counts as a folder by its letter but
        // has the type "-", so it is refused, as are devices, pipes and sockets.
        if (type != QLatin1Char('0') && type != (folder ? QLatin1Char('d') : QLatin1Char('-')))
            return QStringLiteral("the entry is not a regular file or folder: ") + path;
    }
    // A key that is absent and one listed without a value both read as empty, and neither makes
    // the entry a link.
    for (const char *key : {"Symbolic Link", "Hard Link", "Link"}) {
        if (!entry.value(QString::fromLatin1(key)).isEmpty())
            return QStringLiteral("the entry is a link: ") + path;
    }
    if (entry.value(QStringLiteral("Encrypted")) == QLatin1String("+"))
        return QStringLiteral("the entry is encrypted: ") + path;
    if (!folder && !top.isEmpty() && path == top)
        return QStringLiteral("the top entry is not a folder");
    return {};
}

} // namespace

namespace ArchiveEntryCheck {

QString checkListing(const QByteArray &sltListing, const QString &requiredTopFolder)
{
    const QList<Entry> entries = entriesOf(sltListing);
    // Without this, output that holds no listing at all would pass as acceptable.
    if (entries.isEmpty())
        return QStringLiteral("the archive lists no entries");
    for (const Entry &entry : entries) {
        const QString path = entry.value(QStringLiteral("Path"));
        QString reason = checkPath(path, requiredTopFolder);
        if (reason.isEmpty())
            reason = checkType(entry, path, requiredTopFolder);
        if (!reason.isEmpty())
            return reason;
    }
    return {};
}

qint64 listedUnpackedSize(const QByteArray &sltListing)
{
    const QList<Entry> entries = entriesOf(sltListing);
    if (entries.isEmpty())
        return -1;
    qint64 total = 0;
    for (const Entry &entry : entries) {
        const QString size = entry.value(QStringLiteral("Size"));
        // Only a folder may lack a size. A file without one goes on to toLongLong, which fails on
        // the empty text and makes the whole answer -1.
        if (size.isEmpty() && isFolder(entry))
            continue;
        bool ok = false;
        const qint64 bytes = size.toLongLong(&ok);
        // The size is compared with the room left below the maximum, because adding first could
        // overflow. The total is never negative, so the subtraction cannot overflow either.
        if (!ok || bytes < 0 || bytes > std::numeric_limits<qint64>::max() - total)
            return -1;
        total += bytes;
    }
    return total;
}

QString checkUnpackedTree(const QString &folder, const QString &requiredTopFolder)
{
    // Without a trailing slash, the root has the form that entry.path() is compared with below.
    const QString root = QDir::cleanPath(folder);
    const QFileInfo rootInfo(root);
    // isDir follows links, so a link to a folder has to be ruled out separately.
    if (!rootInfo.isDir() || rootInfo.isSymLink())
        return QStringLiteral("the archive was not unpacked into a folder: ") + root;
    if (!requiredTopFolder.isEmpty()) {
        const QFileInfo topInfo(root + QLatin1Char('/') + requiredTopFolder);
        if (!topInfo.isDir() || topInfo.isSymLink())
            return QStringLiteral("the archive holds no folder ") + requiredTopFolder;
    }

    // Hidden and special entries included, links reported as links and never followed.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        // This must come before the next test: isFile and isDir answer for a link's target, so a
        // link to a plain file would pass there.
        if (entry.isSymLink())
            return QStringLiteral("the archive unpacked a link: ") + entry.filePath();
        if (!entry.isFile() && !entry.isDir())
            return QStringLiteral("the archive unpacked a special file: ") + entry.filePath();
        // Only direct children of the root are compared by name; deeper entries lie below a child
        // that is compared itself.
        if (!requiredTopFolder.isEmpty() && entry.path() == root && entry.fileName() != requiredTopFolder)
            return QStringLiteral("the archive unpacked an entry outside ") + requiredTopFolder
                + QStringLiteral(": ") + entry.filePath();
    }
    return {};
}

} // namespace ArchiveEntryCheck
