#include "sync/DeltaFileWalk.h"

#include <algorithm>
#include <utility>

#include <QDir>

namespace {

// One code unit at a time, like the NTFS upcase table: no full case mapping that would change the
// length (such as U+00DF to "SS"), surrogate halves unchanged.
QString upcased(const QString &name)
{
    QString result(name.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < name.size(); ++i)
        result[i] = name.at(i).toUpper();
    return result;
}

void walk(const QString &folder, QList<QFileInfo> &out)
{
    QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);

    QList<std::pair<QString, QFileInfo>> sorted;
    sorted.reserve(entries.size());
    for (const QFileInfo &entry : entries)
        sorted.append({upcased(entry.fileName()), entry});
    std::sort(sorted.begin(), sorted.end(), [](const auto &left, const auto &right) {
        if (left.first != right.first)
            return left.first < right.first;
        return left.second.fileName() < right.second.fileName();
    });

    for (const auto &[key, entry] : std::as_const(sorted)) {
        Q_UNUSED(key)
        if (entry.isDir()) {
            if (!entry.isSymLink())
                walk(entry.filePath(), out);
        } else if (entry.isFile()) {
            out.append(entry);
        }
    }
}

} // namespace

namespace DeltaFileWalk {

QList<QFileInfo> files(const QString &folder)
{
    QList<QFileInfo> out;
    if (QFileInfo(folder).isDir())
        walk(folder, out);
    return out;
}

bool nameLess(const QString &left, const QString &right)
{
    const QString upperLeft = upcased(left);
    const QString upperRight = upcased(right);
    if (upperLeft != upperRight)
        return upperLeft < upperRight;
    return left < right;
}

QString relativePath(const QString &root, const QFileInfo &file)
{
    return QDir(root).relativeFilePath(file.absoluteFilePath());
}

} // namespace DeltaFileWalk
