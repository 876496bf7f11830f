#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <openssl/types.h>

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "pbo/BisignData.h"
#include "pbo/PboCheckResult.h"
#include "pbo/PboCheckerPrinter.h"
#include "pbo/PboEntry.h"
#include "pbo/PboInfo.h"
#include "pbo/PublicKey.h"

class QIODevice;

// Checks the PBO archives of a mod folder in the calling thread and reports through its
// printer. PboChecker runs it on the checker thread. It holds everything a check uses, so that
// a check which outlives its PboChecker (one stuck in a read at shutdown) still has it all.
class PboVerifier final
{
public:
    using ModResult = std::pair<bool, QStringList>;

    PboVerifier();
    ~PboVerifier();

    PboVerifier(const PboVerifier &) = delete;
    PboVerifier &operator=(const PboVerifier &) = delete;

    void setPrinter(std::unique_ptr<PboCheckerPrinter> printer);

    // A running check stops at its next archive or hash chunk; later checks do nothing.
    void requestStop() { m_stop.store(true); }
    bool stopRequested() const { return m_stop.load(); }

    ModResult checkMod(const QString &modPath);
    PboCheckResult checkPbo(const QString &pboPath, const QString &keyPath,
                            const QString &bisignPath);
    PboCheckResult verifyPbo(PboInfo &info, const QString &keyPath, const QString &bisignPath);

    std::optional<PublicKey> readPublicKey(const QString &path);
    std::optional<BisignData> readBisign(const QString &path);
    QString readPboHeader(PboInfo &info, QIODevice &file);

    static QByteArray hashPboNames(const QList<PboEntry> &entries);
    QByteArray hashPboFiles(const QList<PboEntry> &entries, uint32_t version, QIODevice &file);

    enum class SignatureCheck {
        Match,
        // The signature decodes to a proper signature block over another digest: the key made
        // it, over other contents.
        OtherDigest,
        // No proper block: the signature is damaged or was made with another key.
        NotDecodable,
    };
    // signature ^ exponent mod modulus, compared with the expected block (as encodePkcs1Digest
    // makes it).
    static SignatureCheck checkSignature(BN_CTX *context, const PublicKey &key,
                                         const QByteArray &signature, const QByteArray &block);

    static bool verifySignature1(BN_CTX *context, const PublicKey &key, const QByteArray &signature,
                                 const QByteArray &checksum);
    static bool verifySignature2(BN_CTX *context, const PublicKey &key, const QByteArray &signature,
                                 const PboInfo &info);
    static bool verifySignature3(BN_CTX *context, const PublicKey &key, const QByteArray &signature,
                                 const PboInfo &info);

    // Bounds that keep a crafted file from costing hours or gigabytes.
    static constexpr uint32_t maxKeyBits = 8192;
    static constexpr uint32_t maxSignatureBits = 5000;
    static constexpr int maxNameLength = 65536;
    static constexpr qsizetype maxEntries = 1000000;
    static constexpr qint64 hashChunkSize = 1 << 20;

private:
    struct KeyFile
    {
        QString path;
        // Empty when the file could not be read or holds no usable RSA public key.
        std::optional<PublicKey> key;
        QString problem;
    };
    // Which keys (by index) said what about one archive.
    struct ArchiveVerdict
    {
        // Keys whose own signature (by signer name) was checked.
        QSet<int> signedBy;
        // Keys one of whose signatures matched, signature 1 at least: the signer's real key.
        QSet<int> matchedBy;
        // Keys whose own signature decoded to a block over other contents.
        QSet<int> condemnedBy;
        // Too small, or a broken header behind a matching signature 1.
        bool broken = false;
    };

    PboCheckResult verifyArchive(PboInfo &info, const QList<KeyFile> &keys,
                                 const QStringList &bisignPaths, ArchiveVerdict *verdict = nullptr);
    QList<KeyFile> readKeys(const QStringList &keyPaths);

    std::unique_ptr<BN_CTX, void (*)(BN_CTX *)> m_bignumContext;
    std::unique_ptr<PboCheckerPrinter> m_printer;
    QByteArray m_hashBuffer;
    std::atomic<bool> m_stop{false};
};

// The PKCS #1 v1.5 block of a SHA-1 digest for a key of blockLength bytes, without its leading
// zero byte: 01, FF padding, the SHA-1 DigestInfo prefix and the digest.
QByteArray encodePkcs1Digest(const QByteArray &digest, int blockLength);
QByteArray signature2Digest(const PboInfo &info, int blockLength);
QByteArray signature3Digest(const PboInfo &info, int blockLength);
