#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "pbo/PboVerifier.h"

class QIODevice;
class QThread;

// Verifies the PBO archives of a mod folder against their .bisign signatures and the mod's
// .bikey keys, on its own thread "PboChecker thread", and reports through its printer.
class PboChecker
{
public:
    using Callback = std::function<void(bool ok, const QStringList &failedPaths)>;
    // (ok, failed paths): ok only when every archive passed; the failed paths are the archives
    // shown to be bad (a broken header, or a signature of the mod's key over other contents,
    // unless that key failed every archive it signed), which the caller may delete.
    using ModResult = PboVerifier::ModResult;

    PboChecker();
    // Stops a running check and waits for the thread at most shutdownWaitMs.
    virtual ~PboChecker();

    PboChecker(const PboChecker &) = delete;
    PboChecker &operator=(const PboChecker &) = delete;

    // Replaces (and deletes) the printer; call before the first check is queued.
    void setPrinter(std::unique_ptr<PboCheckerPrinter> printer)
    {
        m_verifier->setPrinter(std::move(printer));
    }

    // Queues a check of the mod folder on the checker thread and returns at once. The callback
    // later runs on the context's thread, from its event loop; it is dropped when the context is
    // destroyed first or when the checker is destroyed before the check has run.
    void checkModAsync(const QString &modPath, const QObject *context, Callback callback);

    // Checks every archive of the mod folder in the calling thread.
    ModResult checkMod(const QString &modPath) { return m_verifier->checkMod(modPath); }

    // One archive. An empty key path means every key of the archive's mod; an empty signature
    // path means every signature file of the archive.
    PboCheckResult checkPbo(const QString &pboPath, const QString &keyPath,
                            const QString &bisignPath)
    {
        return m_verifier->checkPbo(pboPath, keyPath, bisignPath);
    }
    // One archive with one key and one signature file; fills the info in place.
    PboCheckResult verifyPbo(PboInfo &info, const QString &keyPath, const QString &bisignPath)
    {
        return m_verifier->verifyPbo(info, keyPath, bisignPath);
    }

    // The file readers report each failure once through the printer and return no record.
    std::optional<PublicKey> readPublicKey(const QString &path)
    {
        return m_verifier->readPublicKey(path);
    }
    std::optional<BisignData> readBisign(const QString &path)
    {
        return m_verifier->readBisign(path);
    }
    // Fills the properties and entries; returns an empty string or the error text (unprinted).
    QString readPboHeader(PboInfo &info, QIODevice &file)
    {
        return m_verifier->readPboHeader(info, file);
    }

    static QByteArray hashPboNames(const QList<PboEntry> &entries)
    {
        return PboVerifier::hashPboNames(entries);
    }
    // Empty only when reading the archive failed or the check was interrupted.
    QByteArray hashPboFiles(const QList<PboEntry> &entries, uint32_t version, QIODevice &file)
    {
        return m_verifier->hashPboFiles(entries, version, file);
    }

    static bool verifySignature1(BN_CTX *context, const PublicKey &key, const QByteArray &signature,
                                 const QByteArray &checksum)
    {
        return PboVerifier::verifySignature1(context, key, signature, checksum);
    }
    static bool verifySignature2(BN_CTX *context, const PublicKey &key, const QByteArray &signature,
                                 const PboInfo &info)
    {
        return PboVerifier::verifySignature2(context, key, signature, info);
    }
    static bool verifySignature3(BN_CTX *context, const PublicKey &key, const QByteArray &signature,
                                 const PboInfo &info)
    {
        return PboVerifier::verifySignature3(context, key, signature, info);
    }

    // How long destruction waits for a running check to stop. A check stuck in a read past
    // that (a hung disk) is left to end on its own, with what it uses.
    static constexpr int shutdownWaitMs = 5000;

private:
    std::shared_ptr<PboVerifier> m_verifier;
    // Owned; left to a stuck check when the wait at destruction runs out.
    QThread *m_thread;
    // Lives on the thread, which deletes it when it ends.
    QPointer<QObject> m_worker;
};
