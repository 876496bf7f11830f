#include "pbo/PboVerifier.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>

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

namespace {
// Why a key as read cannot be an RSA public key, or an empty string. The modulus of a real key is
// odd and has exactly the stated number of bits; its exponent is odd and at least 3 (with 1 every
// number is its own signature).
QString keyFault(const PublicKey &key)
{
    if (key.exponent < 3)
        return QStringLiteral("exponent below 3");
    if (key.exponent % 2 == 0)
        return QStringLiteral("even exponent");
    if (key.modulus.isEmpty() || (key.modulus.back() & 1) == 0)
        return QStringLiteral("even modulus");
    BIGNUM *modulus = BN_bin2bn(reinterpret_cast<const unsigned char *>(key.modulus.constData()),
                                static_cast<int>(key.modulus.size()), nullptr);
    const int bits = modulus ? BN_num_bits(modulus) : 0;
    BN_free(modulus);
    ERR_clear_error();
    if (bits < 0 || static_cast<uint32_t>(bits) < key.bitLength)
        return QStringLiteral("modulus shorter than %1 bits").arg(key.bitLength);
    return QString();
}

// The file hash depends on the signature version only through these three classes.
uint32_t versionClass(uint32_t version)
{
    return version == 2 || version == 3 ? version : 0;
}
} // namespace

QList<PboVerifier::KeyFile> PboVerifier::readKeys(const QStringList &keyPaths)
{
    QList<KeyFile> keys;
    keys.reserve(keyPaths.size());
    for (const QString &path : keyPaths) {
        KeyFile file{path, readPublicKey(path), QString()};
        if (!file.key) {
            file.problem = QStringLiteral("Failed to read public key: ") + path;
        } else if (const QString fault = keyFault(*file.key); !fault.isEmpty()) {
            // Such a key judges nothing: no archive passes or fails by it.
            m_printer->printWarning(QStringLiteral("Key cannot be an RSA public key (") + fault
                                    + QStringLiteral("): ") + path);
            file.key.reset();
            file.problem = QStringLiteral("Not an RSA public key: ") + path;
        }
        keys.append(std::move(file));
    }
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
    struct Failed
    {
        QString path;
        ArchiveVerdict verdict;
    };
    QList<Failed> failed;
    QList<int> signedArchives(keys.size(), 0);
    QList<int> matchedArchives(keys.size(), 0);
    // Every archive lies in the one addons folder, which is listed here once for all of them.
    const BisignIndex signatures(QFileInfo(pboPaths.constFirst()).path());
    for (const QString &path : pboPaths) {
        if (stopRequested()) {
            m_printer->printWarning(QStringLiteral("Verification interrupted"));
            return {false, {}};
        }
        PboInfo info;
        info.path = path;
        ArchiveVerdict verdict;
        const PboCheckResult result =
            verifyArchive(info, keys, signatures.find(QFileInfo(path).fileName()), &verdict);
        if (stopRequested()) {
            m_printer->printWarning(QStringLiteral("Verification interrupted"));
            return {false, {}};
        }
        for (const int key : std::as_const(verdict.signedBy))
            ++signedArchives[key];
        for (const int key : std::as_const(verdict.matchedBy))
            ++matchedArchives[key];
        if (!result.ok) {
            allPassed = false;
            if (result.invalid)
                failed.append(Failed{path, verdict});
        }
        m_printer->printPboResult(QFileInfo(path).fileName(), result.ok, result.message);
    }

    // A key none of whose signatures matches, in a mod of several archives, is far likelier wrong
    // or damaged itself than all the archives it signed; the recheck that follows repairs
    // whatever is really damaged, so nothing is marked on the word of such a key.
    QSet<int> suspects;
    for (int key = 0; key < keys.size(); ++key) {
        if (signedArchives[key] >= 2 && matchedArchives[key] == 0) {
            suspects.insert(key);
            m_printer->printWarning(
                QStringLiteral("Every signature made with %1 failed (%2 archives): the key is "
                               "suspect, no archive is marked for it")
                    .arg(QFileInfo(keys[key].path).fileName())
                    .arg(signedArchives[key]));
        }
    }
    QStringList failedPaths;
    for (const Failed &archive : std::as_const(failed)) {
        if (archive.verdict.broken || !(archive.verdict.condemnedBy - suspects).isEmpty())
            failedPaths.append(archive.path);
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
// signature version. It is marked invalid only when it is shown to differ from what was signed:
// a signature of one of the mod's keys that decodes to a proper signature block over another
// digest, or a broken header behind a matching signature 1. A missing, unreadable or unusable key
// or signature, or one that decodes to no proper block (damaged, or made with another key),
// leaves the archive unverified but in place.
PboCheckResult PboVerifier::verifyArchive(PboInfo &info, const QList<KeyFile> &keys,
                                          const QStringList &bisignPaths, ArchiveVerdict *verdict)
{
    ArchiveVerdict unused;
    ArchiveVerdict &judged = verdict ? *verdict : unused;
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

    QList<int> usableKeys;
    for (int index = 0; index < keys.size(); ++index) {
        if (keys[index].key)
            usableKeys.append(index);
        else
            fail(keys[index].problem, false);
    }
    QList<BisignData> signatures;
    for (const QString &path : bisignPaths) {
        if (std::optional<BisignData> signature = readBisign(path))
            signatures.append(std::move(*signature));
        else
            fail(QStringLiteral("Failed to read bisign file: ") + path, false);
    }
    if (usableKeys.isEmpty() || signatures.isEmpty())
        return failed();

    QFile file(info.path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("Failed to open PBO file: ") + info.path, false, false};
    const qint64 size = file.size();
    if (size < 20) {
        m_printer->printWarning(QStringLiteral("File is too small to contain checksum"));
        judged.broken = true;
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
    bool readFailed = false;
    const auto fileHash = [&](uint32_t version) {
        const uint32_t kind = versionClass(version);
        auto hash = fileHashes.find(kind);
        if (hash == fileHashes.end()) {
            const QByteArray computed = hashPboFiles(info.entries, kind, file);
            readFailed = computed.isEmpty();
            if (readFailed)
                return QByteArray();
            hash = fileHashes.insert(kind, computed);
        }
        return hash.value();
    };
    BN_CTX *context = m_bignumContext.get();
    for (const int index : std::as_const(usableKeys)) {
        const PublicKey &key = *keys[index].key;
        for (const BisignData &signature : std::as_const(signatures)) {
            const bool paired = key.name == signature.signerName;
            anyPaired = anyPaired || paired;
            if (paired)
                judged.signedBy.insert(index);
            const auto mismatch = [&](int number, SignatureCheck check) {
                if (check == SignatureCheck::OtherDigest) {
                    fail(QStringLiteral("Signature %1 mismatch").arg(number), paired);
                    if (paired)
                        judged.condemnedBy.insert(index);
                } else {
                    fail(QStringLiteral("Signature %1 is damaged or not made with this key")
                             .arg(number),
                         false);
                }
            };
            SignatureCheck check =
                checkSignature(context, key, signature.signature1,
                               encodePkcs1Digest(info.checksum, key.byteLength));
            if (check != SignatureCheck::Match) {
                mismatch(1, check);
                continue;
            }
            judged.matchedBy.insert(index);
            if (!headerRead) {
                headerRead = true;
                headerError = readPboHeader(info, file);
                if (headerError.isEmpty())
                    info.nameHash = hashPboNames(info.entries);
            }
            if (!headerError.isEmpty()) {
                judged.broken = true;
                return {headerError, false, true};
            }
            check = checkSignature(context, key, signature.signature2,
                                   signature2Digest(info, key.byteLength));
            if (check != SignatureCheck::Match) {
                mismatch(2, check);
                continue;
            }
            info.fileHash = fileHash(signature.version);
            if (readFailed)
                break;
            check = checkSignature(context, key, signature.signature3,
                                   signature3Digest(info, key.byteLength));
            if (check == SignatureCheck::OtherDigest) {
                // No signature covers the version, so a damaged version field selects other
                // entries than were signed; contents that fit another version are as signed.
                const QByteArray stated = info.fileHash;
                bool fitsOther = false;
                for (const uint32_t other : {2u, 3u, 0u}) {
                    if (other == versionClass(signature.version))
                        continue;
                    info.fileHash = fileHash(other);
                    if (readFailed)
                        break;
                    fitsOther = checkSignature(context, key, signature.signature3,
                                               signature3Digest(info, key.byteLength))
                        == SignatureCheck::Match;
                    if (fitsOther)
                        break;
                }
                info.fileHash = stated;
                if (readFailed)
                    break;
                if (fitsOther) {
                    fail(QStringLiteral("Signature version does not fit signature 3"), false);
                    continue;
                }
            }
            if (check != SignatureCheck::Match) {
                mismatch(3, check);
                continue;
            }
            return {QString(), true, false};
        }
        if (readFailed)
            break;
    }
    if (readFailed) {
        if (stopRequested())
            return {QStringLiteral("Verification interrupted"), false, false};
        return {QStringLiteral("Failed to read PBO file: ") + info.path, false, false};
    }
    if (!anyPaired) {
        QStringList signers;
        for (const BisignData &signature : std::as_const(signatures))
            signers.append(QString::fromUtf8(signature.signerName));
        return {QStringLiteral("No key for signer ") + signers.join(QStringLiteral(", ")), false,
                false};
    }
    return failed();
}
