/*
 * Builds test archives, public key files and signature files in memory as byte arrays, with
 * OpenSSL for the RSA work and Qt for SHA-1. An archive is serialised first; its trailing
 * checksum, together with hashes of its names, contents and prefix, gives three digests. The key
 * signs these, and the results are laid out behind the public key blob. Numbers from OpenSSL
 * arrive most significant byte first and are reversed on their way into a file.
 */
#include "PboTestGenerator.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <QCryptographicHash>
#include <QtEndian>

namespace {
// Gives the same little-endian bytes on any host: 148 becomes 94 00 00 00 in hex.
QByteArray u32(uint32_t value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray reversed(QByteArray bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Changes ASCII letters only, so the result depends on no locale and bytes above 0x7F stay as they
// are.
QByteArray lower(QByteArray text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return text;
}

// The public key blob that both file kinds carry: length, type bytes, "RSA1", bits, exponent,
// modulus (least significant byte first).
QByteArray keyBlob(const PboTestKey &key)
{
    QByteArray blob;
    // The 20 counts what follows besides the modulus: 8 type bytes, 4 for "RSA1", 4 for the bits
    // and 4 for the exponent. A 1024-bit key gives 128 + 20 = 148.
    blob += u32(static_cast<uint32_t>(key.byteLength() + 20));
    blob += QByteArray::fromHex("0602000000240000");
    blob += "RSA1";
    blob += u32(static_cast<uint32_t>(key.bits()));
    blob += u32(key.exponent());
    blob += reversed(key.modulus());
    return blob;
}
} // namespace

struct PboTestKey::Pkey
{
    EVP_PKEY *key = nullptr;
    ~Pkey() { EVP_PKEY_free(key); }
};

PboTestKey::PboTestKey(const QByteArray &name, int bits)
    : m_name(name)
    , m_key(std::make_unique<Pkey>())
{
    // The holder already exists here, so if the constructor throws, its destructor runs on a null
    // key, which EVP_PKEY_free accepts.
    m_key->key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (!m_key->key)
        throw std::runtime_error("RSA key generation failed");
}

// Defaulted here because unique_ptr needs the complete Pkey to delete it, and the header only
// declares that type.
PboTestKey::~PboTestKey() = default;

int PboTestKey::bits() const
{
    return EVP_PKEY_get_bits(m_key->key);
}

uint32_t PboTestKey::exponent() const
{
    // Starting from null makes OpenSSL allocate the number, which the caller must then free.
    BIGNUM *e = nullptr;
    EVP_PKEY_get_bn_param(m_key->key, OSSL_PKEY_PARAM_RSA_E, &e);
    const uint32_t value = static_cast<uint32_t>(BN_get_word(e));
    BN_free(e);
    return value;
}

QByteArray PboTestKey::modulus() const
{
    BIGNUM *n = nullptr;
    EVP_PKEY_get_bn_param(m_key->key, OSSL_PKEY_PARAM_RSA_N, &n);
    QByteArray bytes(byteLength(), '\0');
    // Pads with leading zeros to a fixed width, which the blob's length field relies on. The width
    // is bits / 8 rounded down, so key sizes must be multiples of 8.
    BN_bn2binpad(n, reinterpret_cast<unsigned char *>(bytes.data()), byteLength());
    BN_free(n);
    return bytes;
}

QByteArray PboTestKey::bikey() const
{
    return m_name + '\0' + keyBlob(*this);
}

QByteArray PboTestKey::sign(const QByteArray &digest) const
{
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(m_key->key, nullptr);
    QByteArray signature(EVP_PKEY_get_size(m_key->key), '\0');
    size_t length = static_cast<size_t>(signature.size());
    // The chain stops at the first failure, a null context included. Naming SHA-1 makes OpenSSL
    // wrap the digest in its algorithm identifier and insist on 20 bytes; the digest itself is not
    // hashed again.
    const bool ok = context && EVP_PKEY_sign_init(context) == 1
        && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1
        && EVP_PKEY_CTX_set_signature_md(context, EVP_sha1()) == 1
        && EVP_PKEY_sign(context, reinterpret_cast<unsigned char *>(signature.data()), &length,
                         reinterpret_cast<const unsigned char *>(digest.constData()),
                         static_cast<size_t>(digest.size()))
            == 1;
    // Freed before the check so that the throw does not leak it.
    EVP_PKEY_CTX_free(context);
    if (!ok)
        throw std::runtime_error("RSA signing failed");
    signature.resize(static_cast<qsizetype>(length));
    return signature;
}

QByteArray sha1(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1);
}

QByteArray PboTestArchive::bytes() const
{
    QByteArray file;
    if (withExtension) {
        // The extension is laid out like an entry with an empty name: 1 + 4 + 16 = 21 bytes,
        // followed by the properties.
        file += '\0';
        file += "sreV";
        file += QByteArray(16, '\0');
        for (const auto &property : properties)
            file += property.first + '\0' + property.second + '\0';
        // An empty key ends the property list.
        file += '\0';
    }
    for (const PboTestEntry &entry : entries) {
        file += entry.name + '\0';
        file += u32(0);                                        // packing method
        file += u32(static_cast<uint32_t>(entry.data.size())); // original size
        file += u32(0);                                        // reserved
        file += u32(0x5a000000);                               // time stamp
        file += u32(static_cast<uint32_t>(entry.data.size()));
    }
    // An empty name and five zero fields, 1 + 5 * 4 = 21 bytes, end the entry list.
    file += QByteArray(21, '\0');
    // No offsets are stored, so data must follow in header order: an entry starts where the sizes
    // before it add up to.
    for (const PboTestEntry &entry : entries)
        file += entry.data;
    file += '\0';
    file += sha1(file);
    return file;
}

// Sorting makes the hash independent of entry order. Entries "B.sqf" and "a.txt" with data hash as
// "a.txtb.sqf", without a separator; empty entries are left out.
QByteArray PboTestArchive::nameHash() const
{
    QList<QByteArray> names;
    for (const PboTestEntry &entry : entries) {
        if (!entry.data.isEmpty())
            names.append(lower(entry.name));
    }
    // QByteArray orders by unsigned bytes, a prefix first.
    std::sort(names.begin(), names.end());
    return sha1(names.join());
}

// Version 2 hashes everything but the listed extensions, version 3 only the listed ones, and other
// versions no entry at all. Unlike in nameHash(), data goes in archive order.
QByteArray PboTestArchive::fileHash(uint32_t version) const
{
    static const QList<QByteArray> skippedByVersion2 = {"paa", "jpg", "p3d", "tga", "rvmat",
                                                        "lip", "ogg", "wss", "png", "rtm",
                                                        "pac", "fxy", "wrp"};
    static const QList<QByteArray> hashedByVersion3 = {"sqf", "sqfc", "inc", "bikb", "ext", "fsm",
                                                       "sqm", "hpp",  "cfg", "sqs",  "h"};
    QCryptographicHash hash(QCryptographicHash::Sha1);
    bool any = false;
    for (const PboTestEntry &entry : entries) {
        if (entry.data.isEmpty())
            continue;
        // Without a dot, lastIndexOf gives -1 and the whole name counts as the extension, so a
        // file named "sqf" is treated like "a.sqf".
        const QByteArray extension = lower(entry.name.mid(entry.name.lastIndexOf('.') + 1));
        const bool hashed = version == 2 ? !skippedByVersion2.contains(extension)
            : version == 3               ? hashedByVersion3.contains(extension)
                                         : false;
        if (hashed) {
            hash.addData(entry.data);
            any = true;
        }
    }
    // A fixed text stands in when no entry qualified.
    if (!any)
        hash.addData(version == 2 ? QByteArray("nothing") : QByteArray("gnihton"));
    return hash.result();
}

// The last "prefix" property wins, with its case kept. "x\a" becomes "x\a\", a present but empty
// prefix becomes a single backslash, and a missing one adds nothing.
QByteArray PboTestArchive::prefixPart() const
{
    if (!withExtension)
        return QByteArray();
    QByteArray prefix;
    bool found = false;
    for (const auto &property : properties) {
        if (property.first == "prefix") {
            prefix = property.second;
            found = true;
        }
    }
    if (found && !prefix.endsWith('\\'))
        prefix += '\\';
    return prefix;
}

QByteArray PboTestArchive::bisign(const PboTestKey &key, uint32_t version) const
{
    // The stored checksum is already a SHA-1 digest and is signed as it is. The archive is rebuilt
    // here, and its constant time stamp keeps the bytes equal to an earlier bytes() call if
    // nothing was changed in between.
    const QByteArray checksum = bytes().right(20);
    const QByteArray names = nameHash();
    return makeBisign(key, version, checksum, sha1(checksum + names + prefixPart()),
                      sha1(fileHash(version) + names + prefixPart()));
}

QByteArray makeBisign(const PboTestKey &key, uint32_t version, const QByteArray &digest1,
                      const QByteArray &digest2, const QByteArray &digest3)
{
    const uint32_t length = static_cast<uint32_t>(key.byteLength());
    QByteArray file = key.name() + '\0' + keyBlob(key);
    file += u32(length) + reversed(key.sign(digest1));
    // The version sits between the first and second signatures, so a reader meets it only after
    // signature 1.
    file += u32(version);
    file += u32(length) + reversed(key.sign(digest2));
    file += u32(length) + reversed(key.sign(digest3));
    return file;
}

QByteArray makeChecksumOnlyBisign(const PboTestKey &key, const QByteArray &fileBytes)
{
    // A file shorter than a checksum still gets a signature file; it is never reached.
    return makeBisign(key, 2, fileBytes.right(20).leftJustified(20, '\0'), sha1("unused"),
                      sha1("unused"));
}
