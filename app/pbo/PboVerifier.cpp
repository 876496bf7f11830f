#include "pbo/PboVerifier.h"

#include <openssl/bn.h>

#include <QFile>
#include <QFileInfo>
#include <QMap>

#include "pbo/PboCheckerPrinterQt.h"
#include "pbo/PboFiles.h"

PboVerifier::PboVerifier()
    : m_bignumContext(BN_CTX_new(), BN_CTX_free)
    , m_printer(std::make_unique<PboCheckerPrinterQt>())
{ }

PboVerifier::~PboVerifier() = default;

void PboVerifier::setPrinter(std::unique_ptr<PboCheckerPrinter> printer)
{
    if (printer)
        m_printer = std::move(printer);
}

QList<PboVerifier::KeyFile> PboVerifier::readKeys(const QStringList &keyPaths)
{
    QList<KeyFile> keys;
    keys.reserve(keyPaths.size());
    for (const QString &path : keyPaths)
        keys.append(KeyFile{path, readPublicKey(path)});
    return keys;
}

PboVerifier::ModResult PboVerifier::checkMod(const QString &modPath)
{
    const QString modName = QFileInfo(modPath).fileName();
    const QStringList keyPaths = listBikeys(modPath + QStringLiteral("/keys"));
    if (keyPaths.isEmpty()) {
        m_printer->printWarning(QStringLiteral("\nUnable to find bikey for ") + modName);
        return {false, {}};
    }
    const QStringList pboPaths = listPbos(modPath + QStringLiteral("/addons"));
    if (pboPaths.isEmpty()) {
        m_printer->printInfo(QStringLiteral("No PBO files found in ") + modPath
                             + QStringLiteral("/addons\n"));
        return {false, {}};
    }
    qint64 totalSize = 0;
    for (const QString &path : pboPaths)
        totalSize += QFileInfo(path).size();
    if (totalSize == 0) {
        m_printer->printWarning(QStringLiteral("PBO files are empty\n"));
        return {false, {}};
    }

    m_printer->printHeader(keysText(keyPaths), modName);
    // Each key is read once per mod, whatever the number of archives.
    const QList<KeyFile> keys = readKeys(keyPaths);
    bool allPassed = true;
    QStringList failedPaths;
    for (const QString &path : pboPaths) {
        if (stopRequested()) {
            m_printer->printWarning(QStringLiteral("Verification interrupted"));
            return {false, failedPaths};
        }
        PboInfo info;
        info.path = path;
        const PboCheckResult result = verifyArchive(info, keys, findBisigns(path));
        if (stopRequested()) {
            m_printer->printWarning(QStringLiteral("Verification interrupted"));
            return {false, failedPaths};
        }
        if (!result.ok) {
            allPassed = false;
            if (result.invalid)
                failedPaths.append(path);
        }
        m_printer->printPboResult(QFileInfo(path).fileName(), result.ok, result.message);
    }
    if (allPassed)
        m_printer->printSuccess();
    else
        m_printer->printFailure();
    return {allPassed, failedPaths};
}

PboCheckResult PboVerifier::checkPbo(const QString &pboPath, const QString &keyPath,
                                    const QString &bisignPath)
{
    const QStringList bisignPaths =
        bisignPath.isEmpty() ? findBisigns(pboPath) : QStringList{bisignPath};
    PboInfo info;
    info.path = pboPath;
    if (!keyPath.isEmpty()) {
        if (bisignPaths.isEmpty())
            return {QStringLiteral("bisign not found"), false, false};
        return verifyArchive(info, readKeys({keyPath}), bisignPaths);
    }
    const QStringList keyPaths = findModKeysForPbo(pboPath);
    if (keyPaths.isEmpty())
        return {QStringLiteral("bikey not found"), false, false};
    PboCheckResult result = verifyArchive(info, readKeys(keyPaths), bisignPaths);
    if (!result.ok)
        result.message = QStringLiteral("Failed with all available keys");
    return result;
}

PboCheckResult PboVerifier::verifyPbo(PboInfo &info, const QString &keyPath,
                                     const QString &bisignPath)
{
    return verifyArchive(info, readKeys({keyPath}), {bisignPath});
}

// Tries every signature file of the archive with every key. The archive is read and hashed
// once, whatever the number of pairs: the checksum and the header once, the file hash once per
// signature version. It is marked invalid only when a signature does not match or its layout is
// broken; a missing or unreadable key or signature leaves it unverified but in place.
PboCheckResult PboVerifier::verifyArchive(PboInfo &info, const QList<KeyFile> &keys,
                                         const QStringList &bisignPaths)
{
    if (bisignPaths.isEmpty())
        return {QStringLiteral("bisign not found"), false, false};

    PboCheckResult lastFailure;
    PboCheckResult lastMismatch;
    const auto fail = [&](const QString &message, bool invalid) {
        lastFailure = {message, false, invalid};
        if (invalid)
            lastMismatch = lastFailure;
    };
    // The outcome when no pair passed: a mismatch outweighs a pair that could not be checked.
    const auto failed = [&]() { return lastMismatch.invalid ? lastMismatch : lastFailure; };

    QList<const PublicKey *> readableKeys;
    for (const KeyFile &key : keys) {
        if (key.key)
            readableKeys.append(&*key.key);
        else
            fail(QStringLiteral("Failed to read public key: ") + key.path, false);
    }
    QList<BisignData> signatures;
    for (const QString &path : bisignPaths) {
        if (std::optional<BisignData> signature = readBisign(path))
            signatures.append(std::move(*signature));
        else
            fail(QStringLiteral("Failed to read bisign file: ") + path, false);
    }
    if (readableKeys.isEmpty() || signatures.isEmpty())
        return failed();

    QFile file(info.path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("Failed to open PBO file: ") + info.path, false, false};
    const qint64 size = file.size();
    if (size < 20) {
        m_printer->printWarning(QStringLiteral("File is too small to contain checksum"));
        return {QStringLiteral("Failed to read checksum from PBO file:") + info.path, false, true};
    }
    if (!file.seek(size - 20) || (info.checksum = file.read(20)).size() != 20)
        return {QStringLiteral("Failed to read checksum from PBO file:") + info.path, false, false};

    // A signature made with a key that the mod does not ship cannot be judged: the archive may be
    // exactly as published (signed by an older key as well, or by a key left out of the release),
    // and deleting it would only bring the same bytes back at the next recheck. Only a signature
    // whose signer the mod names among its keys can show the archive to be bad.
    bool anyPaired = false;
    bool headerRead = false;
    QString headerError;
    QMap<uint32_t, QByteArray> fileHashes;
    BN_CTX *context = m_bignumContext.get();
    for (const PublicKey *key : std::as_const(readableKeys)) {
        for (const BisignData &signature : std::as_const(signatures)) {
            const bool paired = key->name == signature.signerName;
            anyPaired = anyPaired || paired;
            if (!verifySignature1(context, *key, signature.signature1, info.checksum)) {
                fail(QStringLiteral("Signature 1 mismatch"), paired);
                continue;
            }
            if (!headerRead) {
                headerRead = true;
                headerError = readPboHeader(info, file);
                if (headerError.isEmpty())
                    info.nameHash = hashPboNames(info.entries);
            }
            if (!headerError.isEmpty())
                return {headerError, false, true};
            if (!verifySignature2(context, *key, signature.signature2, info)) {
                fail(QStringLiteral("Signature 2 mismatch"), paired);
                continue;
            }
            auto fileHash = fileHashes.find(signature.version);
            if (fileHash == fileHashes.end()) {
                const QByteArray hash = hashPboFiles(info.entries, signature.version, file);
                if (hash.isEmpty()) {
                    if (stopRequested())
                        return {QStringLiteral("Verification interrupted"), false, false};
                    return {QStringLiteral("Failed to read PBO file: ") + info.path, false, false};
                }
                fileHash = fileHashes.insert(signature.version, hash);
            }
            info.fileHash = fileHash.value();
            if (!verifySignature3(context, *key, signature.signature3, info)) {
                fail(QStringLiteral("Signature 3 mismatch"), paired);
                continue;
            }
            return {QString(), true, false};
        }
    }
    if (!anyPaired) {
        QStringList signers;
        for (const BisignData &signature : std::as_const(signatures))
            signers.append(QString::fromUtf8(signature.signerName));
        return {QStringLiteral("No key for signer ") + signers.join(QStringLiteral(", ")), false, false};
    }
    return failed();
}
