/*
 * Holds the state that repositories, mods and adapters share. The status is read and written under
 * its mutex because threads exchange it; the size is atomic and the name never changes, so neither
 * needs the lock.
 */
#include "model/SyncItem.h"

#include <QMutexLocker>

#include "model/SyncStatus.h"

SyncItem::SyncItem(const QString &name)
    : m_name(name)
{
    QMutexLocker lock(&m_statusMutex);
    m_status = SyncStatus::NO_SYNC_CONNECTION;
}

QString SyncItem::name() const
{
    return m_name;
}

QString SyncItem::status() const
{
    QMutexLocker lock(&m_statusMutex);
    return m_status;
}

void SyncItem::setStatus(const QString &status)
{
    QMutexLocker lock(&m_statusMutex);
    if (m_status != status)
        m_status = status;
}

std::int64_t SyncItem::fileSize() const
{
    return m_fileSize.load();
}

void SyncItem::setFileSize(std::int64_t bytes)
{
    m_fileSize.exchange(bytes);
}

QString SyncItem::sizeText() const
{
    return sizeText(fileSize());
}

QString SyncItem::sizeText(std::int64_t bytes)
{
    if (bytes == 0)
        return QStringLiteral("??.?? MB");
    static const char *const units[] = {"B", "kB", "MB", "GB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Exactly 1024 is not divided: it shows as "1024.00 B", while 1536 becomes "1.50 kB". The unit
    // bound stops at GB, the last entry of the array.
    while (value > 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', 2) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

bool SyncItem::isActiveState() const
{
    QMutexLocker lock(&m_statusMutex);
    return SyncStatus::isActiveState(m_status);
}
