#include "pbo/PboFiles.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

#include "foundation/FileUtils.h"

namespace {
const QString bikeySuffix = QStringLiteral(".bikey");
const QString pboSuffix = QStringLiteral(".pbo");
const QString bisignSuffix = QStringLiteral(".bisign");

// Case-insensitive order; names that differ only in case (possible on Linux) keep a fixed order.
bool lessIgnoringCase(const QString &a, const QString &b)
{
    const int order = QString::compare(a, b, Qt::CaseInsensitive);
    return order != 0 ? order < 0 : a < b;
}

QStringList joined(const QString &folder, QStringList names)
{
    std::sort(names.begin(), names.end(), lessIgnoringCase);
    QStringList paths;
    paths.reserve(names.size());
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    for (const QString &name : std::as_const(names))
        paths.append(prefix + name);
    return paths;
}

// The names of the regular files of a folder, hidden ones included. Symbolic links stay out,
// and so do FIFOs and device files (QDir::System is not asked for): opening one could block the
// check for ever, and a link could lead to one.
QStringList regularFileNames(const QString &folder)
{
    QStringList names;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        if (entry.isFile() && !entry.isSymLink())
            names.append(entry.fileName());
    }
    return names;
}

// Regular files of a folder whose names end with the suffix, without regard to case.
QStringList listFilesWithSuffix(const QString &folder, const QString &suffix)
{
    const QString resolved = resolvePathCase(folder);
    // An unresolved folder must not turn into QDir(""), the working directory.
    if (resolved.isEmpty())
        return {};
    QStringList names;
    for (const QString &name : regularFileNames(resolved)) {
        if (name.endsWith(suffix, Qt::CaseInsensitive))
            names.append(name);
    }
    return joined(resolved, names);
}
} // namespace

QString resolvePathCase(const QString &path)
{
    return FileUtils::resolvePathCase(path);
}

QStringList listBikeys(const QString &folder)
{
    return listFilesWithSuffix(folder, bikeySuffix);
}

QStringList listPbos(const QString &folder)
{
    return listFilesWithSuffix(folder, pboSuffix);
}

QStringList findModKeysForPbo(const QString &pboPath)
{
    const QString addonsFolder = QFileInfo(pboPath).path();
    const QString modFolder = QFileInfo(addonsFolder).path();
    return listBikeys(modFolder + QStringLiteral("/keys"));
}

QStringList findBisigns(const QString &pboPath)
{
    const QFileInfo archive(pboPath);
    return BisignIndex(archive.path()).find(archive.fileName());
}

BisignIndex::BisignIndex(const QString &folder)
    : m_prefix(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'))
{
    for (const QString &name : regularFileNames(folder)) {
        if (name.endsWith(bisignSuffix, Qt::CaseInsensitive))
            m_names.append(name);
    }
    std::sort(m_names.begin(), m_names.end(), lessIgnoringCase);
}

QStringList BisignIndex::find(const QString &archiveName) const
{
    // The signer's name follows the archive's full name after a dot; requiring that dot keeps
    // "a.pbo" from taking the signatures of an archive named "a.pbox.pbo".
    const QString prefix = archiveName + QLatin1Char('.');
    // The case-insensitive order compares folded characters one by one, so the names that start
    // with the prefix (whatever its case) lie together, from the first name not below it.
    auto name = std::lower_bound(m_names.cbegin(), m_names.cend(), prefix,
                                 [](const QString &a, const QString &b) {
                                     return QString::compare(a, b, Qt::CaseInsensitive) < 0;
                                 });
    QStringList paths;
    for (; name != m_names.cend() && name->startsWith(prefix, Qt::CaseInsensitive); ++name) {
        if (name->size() >= prefix.size() + bisignSuffix.size() - 1)
            paths.append(m_prefix + *name);
    }
    return paths;
}

QString findBisign(const QString &pboPath)
{
    const QStringList signatures = findBisigns(pboPath);
    return signatures.isEmpty() ? QString() : signatures.first();
}

QString keysText(const QStringList &keyPaths)
{
    QStringList names;
    names.reserve(keyPaths.size());
    for (const QString &path : keyPaths)
        names.append(QFileInfo(path).fileName());
    return (keyPaths.size() < 2 ? QStringLiteral("Key:  ") : QStringLiteral("Keys: "))
        + names.join(QStringLiteral(", "));
}
