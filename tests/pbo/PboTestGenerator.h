#pragma once

#include <cstdint>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QPair>

// Writes PBO archives, .bikey keys and .bisign signatures for tests and benchmarks, from the
// file layouts alone and with its own hashing, so that it checks the verifier instead of
// mirroring it. Signatures are real RSA (PKCS #1 v1.5 over SHA-1 digests) made by OpenSSL.

// An RSA key pair with the name that its files carry.
class PboTestKey final
{
public:
    explicit PboTestKey(const QByteArray &name, int bits = 1024);
    ~PboTestKey();

    PboTestKey(const PboTestKey &) = delete;
    PboTestKey &operator=(const PboTestKey &) = delete;

    const QByteArray &name() const { return m_name; }
    int bits() const;
    int byteLength() const { return bits() / 8; }
    uint32_t exponent() const;
    // Most significant byte first, byteLength() bytes.
    QByteArray modulus() const;

    // The .bikey file.
    QByteArray bikey() const;
    // The RSA signature of a 20-byte digest, most significant byte first.
    QByteArray sign(const QByteArray &digest) const;

private:
    struct Pkey;
    QByteArray m_name;
    std::unique_ptr<Pkey> m_key;
};

struct PboTestEntry
{
    QByteArray name;
    QByteArray data;
};

// An archive: header extension properties (in file order) and entries.
struct PboTestArchive
{
    QList<QPair<QByteArray, QByteArray>> properties;
    QList<PboTestEntry> entries;
    // Without the extension the entries start at offset 0.
    bool withExtension = true;

    // The archive file, ending with a zero byte and the SHA-1 of everything before it.
    QByteArray bytes() const;
    // A .bisign of bytes() with the given key and signature version.
    QByteArray bisign(const PboTestKey &key, uint32_t version) const;

    // The three digests that a signature of this archive covers.
    QByteArray nameHash() const;
    QByteArray fileHash(uint32_t version) const;
    QByteArray prefixPart() const;
};

// A .bisign whose three signatures cover the given digests.
QByteArray makeBisign(const PboTestKey &key, uint32_t version, const QByteArray &digest1,
                      const QByteArray &digest2, const QByteArray &digest3);
// A .bisign of any file whose first signature covers its last 20 bytes (as every archive's
// first signature does); the other two cover nothing that matters. For hostile archives whose
// header can only be reached once signature 1 has passed.
QByteArray makeChecksumOnlyBisign(const PboTestKey &key, const QByteArray &fileBytes);

QByteArray sha1(const QByteArray &data);
