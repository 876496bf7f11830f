// The readers of .bikey, .bisign and PBO files. Every length they take from a file is checked
// against the bytes that remain before it is used, and names are capped, so a crafted file ends
// with a clear report instead of a huge allocation or a read past its end.

#include <algorithm>

#include <QFile>

#include "pbo/PboByteReader.h"
#include "pbo/PboVerifier.h"

namespace {
// Takes its argument by value, so the caller's array stays unchanged.
QByteArray reversed(QByteArray bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}
} // namespace

// Reads the name, the blob length, 12 skipped bytes, the bit length, the exponent and the modulus,
// in that order. A failure prints one warning and returns no key.
std::optional<PublicKey> PboVerifier::readPublicKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_printer->printWarning(QStringLiteral("Failed to open public key file: ") + path);
        return std::nullopt;
    }
    PboByteReader reader(file);
    PboByteReader::StringStatus nameStatus;
    const QByteArray name = reader.readString(maxNameLength, &nameStatus);
    if (nameStatus == PboByteReader::StringStatus::TooLong) {
        m_printer->printWarning(QStringLiteral("Key name is too long in ") + path);
        return std::nullopt;
    }
    // The 24 bytes are the blob length (4), the skipped part (12), the bit length (4) and the
    // exponent (4). With them present, none of the reads below can return the 0 of a cut-off
    // number. A name without its zero byte leaves nothing and ends here too.
    if (reader.remaining() < 24) {
        m_printer->printWarning(
            QStringLiteral("File is too small to contain key length and exponent"));
        return std::nullopt;
    }
    PublicKey key;
    key.name = name;
    const uint32_t blobLength = reader.readUInt32();
    reader.skip(12);
    key.bitLength = reader.readUInt32();
    // Without this bound a crafted length would make every signature check a modular
    // exponentiation of a number as large as the file.
    if (key.bitLength > maxKeyBits) {
        m_printer->printWarning(
            QStringLiteral("Key length is too large (%1 bits) in %2").arg(key.bitLength).arg(path));
        return std::nullopt;
    }
    key.byteLength = static_cast<int32_t>(key.bitLength / 8);
    // The blob length covers what follows it: 12 + 4 + 4 = 20 bytes and the modulus. A 1024-bit
    // key has a modulus of 128 bytes and must state 148.
    if (blobLength != static_cast<uint32_t>(key.byteLength) + 20) {
        m_printer->printWarning(QStringLiteral("Invalid length of ") + path);
        return std::nullopt;
    }
    key.exponent = reader.readUInt32();
    key.modulus = reader.readBytes(key.byteLength);
    if (key.modulus.size() != key.byteLength) {
        m_printer->printWarning(QStringLiteral("Failed to read m from ") + path);
        return std::nullopt;
    }
    // The file holds the modulus least significant byte first; it is turned round to match the
    // signatures from readBisign.
    key.modulus = reversed(key.modulus);
    // The blob length was compared only with the bit length, so extra bytes after the modulus show
    // up only here.
    if (!reader.atEnd()) {
        m_printer->printWarning(QStringLiteral("Unexpected data at the end of the file: ") + path);
        return std::nullopt;
    }
    return key;
}

std::optional<BisignData> PboVerifier::readBisign(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_printer->printWarning(QStringLiteral("Failed to open bisign file: ") + path);
        return std::nullopt;
    }
    PboByteReader reader(file);
    PboByteReader::StringStatus nameStatus;
    const QByteArray signerName = reader.readString(maxNameLength, &nameStatus);
    if (nameStatus == PboByteReader::StringStatus::TooLong) {
        m_printer->printWarning(QStringLiteral("Key name is too long in ") + path);
        return std::nullopt;
    }
    // A key file has the same 16 bytes before its bit length; here they are passed over without
    // being compared.
    reader.skip(16);
    const uint32_t bitLength = reader.readUInt32();
    reader.skip(4);
    if (bitLength > maxSignatureBits) {
        m_printer->printWarning(
            QStringLiteral(
                "Key length is too large (%1B). Probably corrupted signature file ... pos:%2")
                .arg(bitLength)
                .arg(reader.position()));
        return std::nullopt;
    }
    // Each of the three signatures is as long as the key, so n is the size of all the blocks
    // below: 1024 bits give 128 bytes.
    const qint64 n = bitLength / 8;
    reader.skip(n + 4);

    BisignData data;
    data.signerName = signerName;
    data.signature1 = reader.readBytes(n);
    // Catches a file that is too short and also a bit length below 8, where n is 0. From here on n
    // is positive.
    if (data.signature1.isEmpty()) {
        m_printer->printWarning(QStringLiteral("Failed to read signature 1"));
        return std::nullopt;
    }
    // Covers the version and the 4 bytes after it; otherwise a cut-off version would read as 0.
    if (reader.remaining() < 8) {
        m_printer->printWarning(QStringLiteral("Failed to read signature version"));
        return std::nullopt;
    }
    data.version = reader.readUInt32();
    reader.skip(4);
    data.signature2 = reader.readBytes(n);
    if (data.signature2.size() != n) {
        m_printer->printWarning(QStringLiteral("Failed to read signature 2"));
        return std::nullopt;
    }
    // A skip that hits the end of the file needs no check of its own: readBytes then returns an
    // empty array and the size test fails.
    reader.skip(4);
    data.signature3 = reader.readBytes(n);
    if (data.signature3.size() != n) {
        m_printer->printWarning(QStringLiteral("Failed to read signature 3"));
        return std::nullopt;
    }
    data.signature1 = reversed(data.signature1);
    data.signature2 = reversed(data.signature2);
    data.signature3 = reversed(data.signature3);
    return data;
}

// Returns an empty string on success, else the error text. The info should come in without
// entries, because new ones are appended and the offsets are computed over the whole list. After
// an error it may be partly filled.
QString PboVerifier::readPboHeader(PboInfo &info, QIODevice &file)
{
    PboByteReader reader(file);
    // Reads the position when called, so the offset reported is where the overlong name stopped
    // the read.
    const auto nameTooLong = [&reader]() {
        return QStringLiteral("Name longer than %1 bytes in the header at offset %2")
            .arg(maxNameLength)
            .arg(reader.position());
    };
    PboByteReader::StringStatus status;

    // The marker follows the zero byte of an empty first name, hence offset 1. The minimum keeps
    // the seek inside an empty file.
    file.seek(std::min<qint64>(1, reader.size()));
    if (file.read(4) == QByteArrayLiteral("sreV")) {
        // The first entry takes 21 bytes, an empty name's zero byte and 20 bytes of fields; the
        // properties follow it as key and value pairs up to an empty key.
        file.seek(std::min<qint64>(21, reader.size()));
        while (!reader.atEnd()) {
            const QByteArray key = reader.readString(maxNameLength, &status);
            if (status == PboByteReader::StringStatus::TooLong)
                return nameTooLong();
            if (key.isEmpty())
                break;
            const QByteArray value = reader.readString(maxNameLength, &status);
            if (status == PboByteReader::StringStatus::TooLong)
                return nameTooLong();
            info.properties.insert(key, value);
        }
    } else {
        // Without the marker there are no properties, and the probe has moved the position, so the
        // entries are read from the first byte.
        file.seek(0);
    }

    while (!reader.atEnd()) {
        PboEntry entry;
        entry.name = reader.readString(maxNameLength, &status);
        if (status == PboByteReader::StringStatus::TooLong)
            return nameTooLong();
        if (entry.name.isEmpty()) {
            // The closing entry has fields as well; passing over them puts the position on the
            // first data byte, from which the offsets are counted.
            reader.skip(20);
            break;
        }
        // No real archive comes near this; a crafted header of a few GB made only of entries
        // would otherwise fill the memory.
        if (info.entries.size() >= maxEntries)
            return QStringLiteral("More than %1 entries in the header").arg(maxEntries);
        reader.skip(16);
        entry.dataSize = reader.readUInt32();
        info.entries.append(entry);
    }

    // Entry sizes are 32-bit, so their sum cannot overflow the 64-bit running position.
    qint64 running = reader.position();
    // The data blocks lie in entry order without gaps. With the header ending at 100 and sizes 10
    // and 5, the offsets are 100 and 110 and running ends at 115.
    for (PboEntry &entry : info.entries) {
        entry.dataOffset = running;
        running += entry.dataSize;
    }
    // In that example the file must be 136 bytes long. Sizes that add up to more than the file
    // holds make the remainder negative, which is reported the same way.
    const qint64 remainder = reader.size() - running;
    if (remainder != 21)
        return QStringLiteral("Incorrect amount of bytes after data block: ")
            + QString::number(remainder);
    return QString();
}
