#pragma once

#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>

// The physical limit benchmarks put beside their figures: the same bytes copied file by file,
// in 1 MiB blocks, optionally each file synced to disk as a download ends synced.
namespace PlainCopy {

// The bytes copied, or -1 when a file could not be opened.
inline qint64 copyTree(const QString &from, const QString &to, bool syncEachFile)
{
    qint64 bytes = 0;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = QDir(from).relativeFilePath(it.next());
        QDir().mkpath(QFileInfo(to + '/' + file).absolutePath());
        QFile in(from + '/' + file);
        QFile out(to + '/' + file);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
            return -1;
        for (qint64 n; (n = in.read(buffer.data(), buffer.size())) > 0;) {
            out.write(buffer.constData(), n);
            bytes += n;
        }
        if (syncEachFile) {
            out.flush();
            ::fdatasync(out.handle());
        }
    }
    return bytes;
}

inline double mbPerSecond(qint64 bytes, qint64 ms)
{
    return ms > 0 ? double(bytes) / 1e6 / (double(ms) / 1000.0) : 0.0;
}

} // namespace PlainCopy
