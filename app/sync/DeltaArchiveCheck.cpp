#include "sync/DeltaArchiveCheck.h"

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
            inEntries = line == QLatin1String("----------");
            continue;
        }
        if (line.isEmpty()) {
            if (!current.isEmpty())
                entries.append(current);
            current.clear();
            continue;
        }
        const qsizetype separator = line.indexOf(QLatin1String(" = "));
        if (separator > 0)
            current.insert(line.left(separator), line.mid(separator + 3));
        else if (line.endsWith(QLatin1String(" =")))
            current.insert(line.left(line.size() - 2), QString());
    }
    if (!current.isEmpty())
        entries.append(current);
    return entries;
}

QString checkPath(const QString &path)
{
    const QString top = QString::fromLatin1(DeltaArchiveCheck::topFolder);
    if (path.isEmpty())
        return QStringLiteral("an entry without a path");
    // Archives made on Windows may name their folders with backslashes: both count as separators,
    // so a ".." between backslashes is caught as well.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList parts = path.split(separators);
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\'))
        || parts.first().endsWith(QLatin1Char(':')))
        return QStringLiteral("the entry path is absolute: ") + path;
    if (parts.first() != top)
        return QStringLiteral("the entry lies outside ") + top + QStringLiteral("/: ") + path;
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return QStringLiteral("the entry path leaves its folder: ") + path;
    }
    return {};
}

// "Attributes" reads like "A -rw-r--r--" or "D drwxr-xr-x": Windows attribute letters, then the
// Unix mode when the archive was made on a Unix system. Archives made on Windows carry the letters
// only ("A", "D", "RA"...); "L" there marks a reparse point (a link or junction).
QString checkType(const Entry &entry, const QString &path)
{
    const QStringList attributes =
        entry.value(QStringLiteral("Attributes")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString windows = attributes.value(0);
    const QString unixMode = attributes.value(1);
    const bool folder = windows.contains(QLatin1Char('D'))
        || entry.value(QStringLiteral("Folder")) == QLatin1String("+");
    if (windows.contains(QLatin1Char('L')))
        return QStringLiteral("the entry is a link: ") + path;
    if (!unixMode.isEmpty()) {
        const QChar type = unixMode.at(0);
        if (type == QLatin1Char('l'))
            return QStringLiteral("the entry is a link: ") + path;
        if (type != (folder ? QLatin1Char('d') : QLatin1Char('-')))
            return QStringLiteral("the entry is not a regular file or folder: ") + path;
    }
    for (const char *key : {"Symbolic Link", "Hard Link", "Link"}) {
        if (!entry.value(QString::fromLatin1(key)).isEmpty())
            return QStringLiteral("the entry is a link: ") + path;
    }
    if (entry.value(QStringLiteral("Encrypted")) == QLatin1String("+"))
        return QStringLiteral("the entry is encrypted: ") + path;
    if (!folder && path == QString::fromLatin1(DeltaArchiveCheck::topFolder))
        return QStringLiteral("the top entry is not a folder");
    return {};
}

} // namespace

namespace DeltaArchiveCheck {

QString checkListing(const QByteArray &listing)
{
    const QList<Entry> entries = entriesOf(listing);
    if (entries.isEmpty())
        return QStringLiteral("the archive lists no entries");
    for (const Entry &entry : entries) {
        const QString path = entry.value(QStringLiteral("Path"));
        QString reason = checkPath(path);
        if (reason.isEmpty())
            reason = checkType(entry, path);
        if (!reason.isEmpty())
            return reason;
    }
    return {};
}

QString checkUnpackedTree(const QString &folder)
{
    const QString top = QString::fromLatin1(topFolder);
    const QString root = QDir::cleanPath(folder);
    const QFileInfo topInfo(root + QLatin1Char('/') + top);
    if (!topInfo.isDir() || topInfo.isSymLink())
        return QStringLiteral("the archive holds no folder ") + top;

    // Hidden and special entries included, links reported as links and never followed.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        if (entry.isSymLink())
            return QStringLiteral("the archive unpacked a link: ") + entry.filePath();
        if (!entry.isFile() && !entry.isDir())
            return QStringLiteral("the archive unpacked a special file: ") + entry.filePath();
        if (entry.path() == root && entry.fileName() != top)
            return QStringLiteral("the archive unpacked an entry outside ") + top
                + QStringLiteral(": ") + entry.filePath();
    }
    return {};
}

} // namespace DeltaArchiveCheck
