#include "platform/FolderCase.h"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QRandomGenerator>
#include <QSet>

namespace {

// Names tried from a folder's listing before a probe file is written instead.
constexpr int listedNamesTried = 8;

QMutex cacheMutex;
// By folder and the device that held it when probed: a file system mounted there later, or a
// device number handed to another mount, is probed anew.
QHash<QPair<QString, quint64>, bool> probed;

// The name in another letter case; the name itself when it has no cased character.
QString otherCase(const QString &name)
{
    const QString upper = name.toUpper();
    return upper != name ? upper : name.toLower();
}

// Whether the entry exists; empty when that cannot be told.
std::optional<bool> exists(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    return std::nullopt;
}

// An entry already there, asked for in another letter case that the folder does not list.
std::optional<bool> probeListedNames(const QString &folder)
{
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    const QSet<QString> listed(names.cbegin(), names.cend());
    int tried = 0;
    for (const QString &name : names) {
        const QString variant = otherCase(name);
        if (variant == name || listed.contains(variant))
            continue;
        if (const std::optional<bool> found = exists(folder + QLatin1Char('/') + variant))
            return found;
        if (++tried == listedNamesTried)
            break;
    }
    return std::nullopt;
}

// A file of its own, made, asked for in upper case and removed again.
std::optional<bool> probeOwnFile(const QString &folder)
{
    const QString name = QStringLiteral(".morvane-case-probe-")
        + QString::number(QRandomGenerator::global()->generate64(), 36);
    const QString path = folder + QLatin1Char('/') + name;
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    ::close(fd);
    const std::optional<bool> found = exists(folder + QLatin1Char('/') + name.toUpper());
    ::unlink(encoded.constData());
    return found;
}

} // namespace

namespace FolderCase {

bool ignoresCase(const QString &folder)
{
    if (folder.isEmpty())
        return false;
    QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    struct stat st {};
    // A folder not made yet (a download folder the engine creates with its first mod) will
    // compare names as the file system that will hold it does: that of its nearest existing
    // ancestor.
    while (::stat(QFile::encodeName(absolute).constData(), &st) != 0) {
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        const QString parent = QFileInfo(absolute).path();
        if (!missing || parent == absolute)
            return false;
        absolute = parent;
    }
    if (!S_ISDIR(st.st_mode))
        return false;
    const QPair<QString, quint64> key(absolute, quint64(st.st_dev));
    {
        QMutexLocker locker(&cacheMutex);
        const auto found = probed.constFind(key);
        if (found != probed.cend())
            return found.value();
    }
    std::optional<bool> result = probeListedNames(absolute);
    if (!result)
        result = probeOwnFile(absolute);
    if (!result)
        return false;
    QMutexLocker locker(&cacheMutex);
    probed.insert(key, *result);
    return *result;
}

QString nameKey(const QString &folder, const QString &name)
{
    return ignoresCase(folder) ? name.toCaseFolded() : name;
}

} // namespace FolderCase
