// The three hashes of an archive, the digests its signatures cover and the RSA checks.

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>

#include <QIODevice>

#include "pbo/PboVerifier.h"
#include "pbo/Sha1.h"

namespace {
// Folds only the letters A to Z and leaves bytes above 127 alone, so names hash the same under any
// locale. The text is taken by value, so the caller's name keeps its case.
QByteArray asciiLower(QByteArray text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Byte order with unsigned bytes; a name that is a prefix of another comes first.
bool bytesLess(const QByteArray &a, const QByteArray &b)
{
    const qsizetype common = std::min(a.size(), b.size());
    const int order = std::memcmp(a.constData(), b.constData(), static_cast<size_t>(common));
    return order != 0 ? order < 0 : a.size() < b.size();
}

// The part after the last dot, lower-cased: "Config.CPP" gives "cpp". A name without a dot counts
// as its own extension, and one ending in a dot gives an empty string.
QByteArray extensionOf(const QByteArray &name)
{
    const qsizetype dot = name.lastIndexOf('.');
    return asciiLower(dot < 0 ? name : name.mid(dot + 1));
}

// Version 2 hashes everything except its list, version 3 hashes nothing except its list, and other
// versions hash no entry at all. The lookup is exact, so the extension must already be lower-case.
bool isHashed(const QByteArray &extension, uint32_t version)
{
    static const QList<QByteArray> skippedByVersion2 = {"paa", "jpg", "p3d", "tga", "rvmat",
                                                        "lip", "ogg", "wss", "png", "rtm",
                                                        "pac", "fxy", "wrp"};
    static const QList<QByteArray> hashedByVersion3 = {"sqf", "sqfc", "inc", "bikb", "ext", "fsm",
                                                       "sqm", "hpp",  "cfg", "sqs",  "h"};
    if (version == 2)
        return !skippedByVersion2.contains(extension);
    if (version == 3)
        return hashedByVersion3.contains(extension);
    return false;
}

// The prefix as both signature digests take it: in its stored case and ending in one backslash,
// added only when absent. A missing property adds nothing to the digest, while a present but empty
// one adds a single backslash.
QByteArray prefixPart(const PboInfo &info)
{
    const auto prefix = info.properties.constFind(QByteArrayLiteral("prefix"));
    if (prefix == info.properties.cend())
        return QByteArray();
    QByteArray part = prefix.value();
    if (!part.endsWith('\\'))
        part.append('\\');
    return part;
}

// Reads the bytes as a big-endian number. The caller owns the result and must free it; it is null
// when allocation fails.
BIGNUM *toBignum(const QByteArray &bytes)
{
    return BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.constData()),
                     static_cast<int>(bytes.size()), nullptr);
}

} // namespace

// Raises the signature to the key's exponent modulo its modulus and compares the result with the
// expected block. OtherDigest means the padding is right but the digest differs, which
// verifyArchive treats as evidence against the archive; NotDecodable is no such evidence.
PboVerifier::SignatureCheck PboVerifier::checkSignature(BN_CTX *context, const PublicKey &key,
                                                        const QByteArray &signature,
                                                        const QByteArray &block)
{
    BIGNUM *expected = toBignum(block);
    BIGNUM *value = toBignum(signature);
    BIGNUM *exponent = BN_new();
    BIGNUM *modulus = toBignum(key.modulus);
    BIGNUM *result = BN_new();
    SignatureCheck check = SignatureCheck::NotDecodable;
    if (expected && value && exponent && modulus && result && BN_set_word(exponent, key.exponent)) {
        // A failed exponentiation (a zero modulus) decodes to nothing; its error stays off the
        // thread's error queue so later checks start clean.
        if (BN_mod_exp(result, value, exponent, modulus, context) != 1) {
            ERR_clear_error();
        } else if (BN_cmp(expected, result) == 0) {
            check = SignatureCheck::Match;
        } else {
            // Everything but the digest at the end is fixed by the block length; only the key's
            // own signature over other contents yields that structure.
            QByteArray decoded(block.size(), Qt::Uninitialized);
            // The padded conversion restores leading zeros so both blocks line up, and it fails
            // when the number is too long. With a 127-byte block, the first 107 bytes must agree
            // and only the last 20 may differ.
            if (block.size() > Sha1::digestLength
                && BN_bn2binpad(result, reinterpret_cast<unsigned char *>(decoded.data()),
                                static_cast<int>(decoded.size()))
                    == decoded.size()
                && decoded.left(block.size() - Sha1::digestLength)
                    == block.left(block.size() - Sha1::digestLength))
                check = SignatureCheck::OtherDigest;
        }
    }
    BN_free(expected);
    BN_free(value);
    BN_free(exponent);
    BN_free(modulus);
    BN_free(result);
    return check;
}

// The block leaves out the leading zero byte, which does not change its value as a number. For a
// 128-byte key and a 20-byte digest it holds 1 + 90 + 16 + 20 = 127 bytes. At a length of 38 or
// less there is no 0xff padding.
QByteArray encodePkcs1Digest(const QByteArray &digest, int blockLength)
{
    static const QByteArray digestInfo = QByteArray::fromHex("003021300906052b0e03021a05000414");
    QByteArray block;
    block.reserve(std::max(blockLength, 0) + 37);
    block.append('\x01');
    if (blockLength - 38 > 0)
        block.append(blockLength - 38, '\xff');
    block.append(digestInfo);
    block.append(digest);
    return block;
}

// The parts are hashed as one stream, so their order matters. The checksum and nameHash must be
// filled in first.
QByteArray signature2Digest(const PboInfo &info, int blockLength)
{
    Sha1 sha;
    sha.add(info.checksum);
    sha.add(info.nameHash);
    sha.add(prefixPart(info));
    return encodePkcs1Digest(sha.result(), blockLength);
}

// Like signature2Digest, but with the file hash in place of the checksum. verifyArchive changes
// info.fileHash between calls to try other versions.
QByteArray signature3Digest(const PboInfo &info, int blockLength)
{
    Sha1 sha;
    sha.add(info.fileHash);
    sha.add(info.nameHash);
    sha.add(prefixPart(info));
    return encodePkcs1Digest(sha.result(), blockLength);
}

// Sorting makes the hash independent of the header's order. Names run together without a
// separator: "B.sqf" and "a.sqf" are hashed as "a.sqfb.sqf".
QByteArray PboVerifier::hashPboNames(const QList<PboEntry> &entries)
{
    struct Name
    {
        QByteArray lower;
        bool hasData;
    };
    std::vector<Name> names;
    names.reserve(static_cast<size_t>(entries.size()));
    // A name made only of blanks is hashed like any other: taking it as a reason to skip
    // checks 2 and 3 would let anyone change the contents by renaming one entry to blanks.
    for (const PboEntry &entry : entries)
        names.push_back(Name{asciiLower(entry.name), entry.dataSize != 0});
    std::sort(names.begin(), names.end(),
              [](const Name &a, const Name &b) { return bytesLess(a.lower, b.lower); });
    Sha1 sha;
    for (const Name &name : names) {
        if (name.hasData)
            sha.add(name.lower);
    }
    return sha.result();
}

// Hashes contents in header order, unlike the names. An empty result means a failed read or a
// requested stop, never an archive with nothing to hash.
QByteArray PboVerifier::hashPboFiles(const QList<PboEntry> &entries, uint32_t version,
                                    QIODevice &file)
{
    if (m_hashBuffer.size() != hashChunkSize)
        m_hashBuffer.resize(hashChunkSize);
    char *buffer = m_hashBuffer.data();
    Sha1 sha;
    bool hashedAny = false;
    for (const PboEntry &entry : entries) {
        if (entry.dataSize == 0 || !isHashed(extensionOf(entry.name), version))
            continue;
        // The entries lie back to back, so the reads stay sequential; seek only over the
        // entries that are left out.
        if (entry.dataOffset < 0
            || (file.pos() != entry.dataOffset && !file.seek(entry.dataOffset)))
            return QByteArray();
        qint64 left = entry.dataSize;
        while (left > 0) {
            // Asked before each chunk, so a large entry does not delay a stop until its end.
            if (stopRequested())
                return QByteArray();
            // The limit keeps the last read of an entry from running into the next one.
            const qint64 got = file.read(buffer, std::min(left, hashChunkSize));
            // A file that ends early counts as a failure, so no digest of partial contents gets
            // out.
            if (got <= 0)
                return QByteArray();
            sha.add(buffer, got);
            left -= got;
        }
        hashedAny = true;
    }
    // With nothing hashed, a fixed word stands in, and it differs between version 2 and the
    // others.
    if (!hashedAny)
        sha.add(version == 2 ? QByteArrayLiteral("nothing") : QByteArrayLiteral("gnihton"));
    return sha.result();
}

bool PboVerifier::verifySignature1(BN_CTX *context, const PublicKey &key,
                                   const QByteArray &signature, const QByteArray &checksum)
{
    return checkSignature(context, key, signature, encodePkcs1Digest(checksum, key.byteLength))
        == SignatureCheck::Match;
}

bool PboVerifier::verifySignature2(BN_CTX *context, const PublicKey &key,
                                   const QByteArray &signature, const PboInfo &info)
{
    return checkSignature(context, key, signature, signature2Digest(info, key.byteLength))
        == SignatureCheck::Match;
}

// info.fileHash must already be computed for the signature's version; nothing here checks that.
bool PboVerifier::verifySignature3(BN_CTX *context, const PublicKey &key,
                                   const QByteArray &signature, const PboInfo &info)
{
    return checkSignature(context, key, signature, signature3Digest(info, key.byteLength))
        == SignatureCheck::Match;
}
