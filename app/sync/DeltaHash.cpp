#include "sync/DeltaHash.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include "foundation/LogStatement.h"
#include "sync/DeltaFileWalk.h"

namespace {

QString hashFiles(const QList<DeltaFileWalk::Entry> &files)
{
    QCryptographicHash digest(QCryptographicHash::Md5);
    for (const DeltaFileWalk::Entry &file : files) {
        digest.addData(QByteArray::number(qint64(file.size)));
        digest.addData(file.name.toUtf8());
        // Case-sensitive on purpose: only the engine's own signature files carry their content
        // into the hash, exactly as publishers on every platform compute it.
        if (file.name.endsWith(QLatin1String(".bisign"))) {
            QFile signature(file.path);
            if (signature.open(QIODevice::ReadOnly))
                digest.addData(&signature);
            else
                LOG_WARNING << "Unable to open file" << file.path;
        }
    }
    return QString::fromLatin1(digest.result().toHex());
}

} // namespace

QString computeDeltaHash(const QString &modPath)
{
    return hashFiles(DeltaFileWalk::entries(modPath));
}

QString computeLegacyDeltaHash(const QString &modPath)
{
    std::int64_t sum = 0;
    for (const DeltaFileWalk::Entry &file : DeltaFileWalk::entries(modPath))
        sum += file.size;
    // 36^4 - 1, not 36^4: the published legacy hashes were computed this way.
    QString text = toBase36(sum % 1679615);
    while (text.size() < 4)
        text.prepend(QLatin1Char('0'));
    return text;
}

QString toBase36(std::int64_t n)
{
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    QString text;
    do {
        text.prepend(QLatin1Char(digits[n % 36]));
        n /= 36;
    } while (n != 0);
    return text;
}
