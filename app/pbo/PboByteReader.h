#pragma once

#include <cstdint>

#include <QByteArray>
#include <QIODevice>

// Reads the little-endian numbers and zero-terminated strings of PBO, key and signature files,
// checking the bytes that remain before every read so that no length taken from the file can
// make it read past the end or allocate more than the file holds.
class PboByteReader final
{
public:
    explicit PboByteReader(QIODevice &device)
        : m_device(device)
        , m_size(device.size())
    { }

    PboByteReader(const PboByteReader &) = delete;
    PboByteReader &operator=(const PboByteReader &) = delete;

    qint64 position() const { return m_device.pos(); }
    qint64 size() const { return m_size; }
    qint64 remaining() const { return m_size - m_device.pos(); }
    bool atEnd() const { return remaining() <= 0; }

    // Moves forward by count bytes, stopping at the end of the file.
    void skip(qint64 count);
    // A number cut off by the end of the file counts as 0 (and the rest of the file is consumed).
    uint32_t readUInt32();
    // Exactly count bytes, or an empty array (nothing consumed) when fewer remain.
    QByteArray readBytes(qint64 count);

    enum class StringStatus { Terminated, EndOfFile, TooLong };
    // Reads bytes up to a zero byte (consumed, not stored) or the end of the file. A string
    // longer than maxLength stops the read with TooLong.
    QByteArray readString(int maxLength, StringStatus *status = nullptr);

private:
    QIODevice &m_device;
    const qint64 m_size;
};
