/*
 * Splits delta patch archive names into mod, index and hash, and joins such fields back into a
 * name. URLs are reduced to their archive name first, then parsed alike.
 */
#include "sync/DeltaPatchName.h"

#include <QRegularExpression>
#include <QUrl>

DeltaPatchName DeltaPatchName::parse(const QString &fileName)
{
    // The mod name takes everything before the last two fields, so it may contain dots itself.
    static const QRegularExpression pattern(
        QStringLiteral("\\A(.+)\\.([0-9]+)\\.([^./\\\\]+)\\.7z\\z"),
        QRegularExpression::DotMatchesEverythingOption);

    DeltaPatchName name;
    const QRegularExpressionMatch match = pattern.match(fileName);
    if (!match.hasMatch())
        return name;
    bool ok = false;
    const int index = match.captured(2).toInt(&ok);
    // Filled in before ok is checked, because DeltaPatcher::filterPatches needs the mod name to
    // warn about an index such as 2147483648; index itself then stays -1.
    name.parsedName = fileName;
    name.modName = match.captured(1);
    name.hash = match.captured(3);
    if (!ok) {
        name.status = Status::IndexTooLarge;
        return name;
    }
    name.index = index;
    name.status = Status::Valid;
    return name;
}

QString DeltaPatchName::archiveNameOfUrl(const QString &url)
{
    // Leaves out any query. Decoding comes before the cut, so an encoded "%2F" also separates
    // segments.
    const QString path = QUrl(url).path(QUrl::FullyDecoded);
    QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (last.endsWith(QLatin1String(".torrent")))
        last.chop(int(sizeof(".torrent")) - 1);
    return last;
}

DeltaPatchName DeltaPatchName::fromUrl(const QString &url)
{
    return parse(archiveNameOfUrl(url));
}

QString DeltaPatchName::fileName() const
{
    return fileName(modName, index, hash);
}

// Checks nothing: index -1 gives "m.-1.h.7z", which parse() rejects.
QString DeltaPatchName::fileName(const QString &modName, int index, const QString &hash)
{
    return modName + QLatin1Char('.') + QString::number(index) + QLatin1Char('.') + hash
        + QStringLiteral(".7z");
}
