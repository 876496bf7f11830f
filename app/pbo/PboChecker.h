#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <openssl/types.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

#include "pbo/BisignData.h"
#include "pbo/PboCheckResult.h"
#include "pbo/PboCheckerPrinter.h"
#include "pbo/PboEntry.h"
#include "pbo/PboInfo.h"
#include "pbo/PublicKey.h"

class QIODevice;
class QObject;

// Verifies the PBO archives of a mod folder against their .bisign signatures and the mod's
// .bikey keys, on its own thread "PboChecker thread", and reports through its printer.
class PboChecker
{
public:
    using Callback = std::function<void(bool ok, const QStringList &failedPaths)>;
    // (ok, failed paths): ok only when every archive passed; the failed paths are the archives
    // shown to be bad (a signature mismatch or a broken header), which the caller may delete.
    using ModResult = std::pair<bool, QStringList>;

    PboChecker();
    virtual ~PboChecker();

    PboChecker(const PboChecker &) = delete;
    PboChecker &operator=(const PboChecker &) = delete;

    // Replaces (and deletes) the printer; call before the first check is queued.
    void setPrinter(std::unique_ptr<PboCheckerPrinter> printer);

    // Queues a check of the mod folder on the checker thread and returns at once. The callback
    // later runs on the context's thread, from its event loop; it is dropped when the context is
    // destroyed first or when the checker is destroyed before the check has run.
    void checkModAsync(const QString &modPath, const QObject *context, Callback callback);

    // Checks every archive of the mod folder in the calling thread.
    ModResult checkMod(const QString &modPath);

    // One archive. An empty key path means every key of the archive's mod; an empty signature
    // path means every signature file of the archive.
    PboCheckResult checkPbo(const QString &pboPath, const QString &keyPath,
                            const QString &bisignPath);
    // One archive with one key and one signature file; fills the info in place.
    PboCheckResult verifyPbo(PboInfo &info, const QString &keyPath, const QString &bisignPath);

    // The file readers report each failure once through the printer and return no record.
    std::optional<PublicKey> readPublicKey(const QString &path);
    std::optional<BisignData> readBisign(const QString &path);
    // Fills the properties and entries; returns an empty string or the error text (unprinted).
    QString readPboHeader(PboInfo &info, QIODevice &file);

    static QByteArray hashPboNames(const QList<PboEntry> &entries);
    // Empty only when reading the archive failed or the check was interrupted.
    QByteArray hashPboFiles(const QList<PboEntry> &entries, uint32_t version, QIODevice &file);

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
        std::optional<PublicKey> key;
    };

    PboCheckResult verifyArchive(PboInfo &info, const QList<KeyFile> &keys,
                                 const QStringList &bisignPaths);
    QList<KeyFile> readKeys(const QStringList &keyPaths);
    bool interrupted() const;

    QThread m_thread;
    std::unique_ptr<BN_CTX, void (*)(BN_CTX *)> m_bignumContext;
    std::unique_ptr<PboCheckerPrinter> m_printer;
    std::unique_ptr<QObject> m_worker;
    QByteArray m_hashBuffer;
};

// The PKCS #1 v1.5 block of a SHA-1 digest for a key of blockLength bytes, without its leading
// zero byte: 01, FF padding, the SHA-1 DigestInfo prefix and the digest.
QByteArray encodePkcs1Digest(const QByteArray &digest, int blockLength);
QByteArray signature2Digest(const PboInfo &info, int blockLength);
QByteArray signature3Digest(const PboInfo &info, int blockLength);
