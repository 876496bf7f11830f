/*
 * Tries a folder with a temporary file, carrying the first error past the remaining steps so that
 * the file is still closed and unlinked.
 */
#include "platform/WriteProbe.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>

#include "platform/WholeWrite.h"

namespace {
constexpr qint64 chunkBytes = 64 * 1024;
} // namespace

QString WriteProbe::failure(const QString &folder, qint64 bytes, bool toDisk)
{
    // mkostemp replaces the X's in place, so unlink later gets the real name.
    QByteArray name = QFile::encodeName(folder + QStringLiteral("/.morvane-write-test-XXXXXX"));
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const QByteArray zeros(qsizetype(std::clamp<qint64>(bytes, 0, chunkBytes)), '\0');
    int error = 0;
    // For 150000 bytes the writes are 65536, 65536 and 18928; zero or less skips the loop.
    for (qint64 done = 0; done < bytes && error == 0; done += zeros.size())
        error = writeWhole(fd, zeros.constData(), std::min<qint64>(zeros.size(), bytes - done));
    if (error == 0 && toDisk && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    ::unlink(name.constData());
    return error == 0 ? QString() : QString::fromLocal8Bit(std::strerror(error));
}
