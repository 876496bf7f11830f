/*
 * Implements bounded reads on a device whose size was taken at construction; the device's own
 * position is the only cursor.
 */
#include "pbo/PboByteReader.h"

#include <algorithm>

#include <QtEndian>

void PboByteReader::skip(qint64 count)
{
    if (count <= 0)
        return;
    const qint64 target = m_device.pos() + std::min(count, std::max<qint64>(remaining(), 0));
    m_device.seek(target);
}

uint32_t PboByteReader::readUInt32()
{
    // A partial number is skipped whole, so that loops testing atEnd() still finish.
    if (remaining() < 4) {
        skip(remaining());
        return 0;
    }
    char bytes[4];
    if (m_device.read(bytes, 4) != 4)
        return 0;
    return qFromLittleEndian<uint32_t>(bytes);
}

QByteArray PboByteReader::readBytes(qint64 count)
{
    if (count <= 0 || remaining() < count)
        return {};
    QByteArray bytes = m_device.read(count);
    return bytes.size() == count ? bytes : QByteArray();
}

QByteArray PboByteReader::readString(int maxLength, StringStatus *status)
{
    QByteArray text;
    StringStatus result = StringStatus::EndOfFile;
    char c = 0;
    while (m_device.getChar(&c)) {
        if (c == '\0') {
            result = StringStatus::Terminated;
            break;
        }
        // Tested before the append, so a string of exactly maxLength bytes passes. With a limit of
        // 3, "abcd" returns "abc" and its "d" is already consumed.
        if (text.size() >= maxLength) {
            result = StringStatus::TooLong;
            break;
        }
        text.append(c);
    }
    if (status)
        *status = result;
    return text;
}
