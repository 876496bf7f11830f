// Verification throughput on a generated mod of signed archives (2.25 GiB by default), beside the
// throughput of a plain SHA-1 over the same files in the same run: reading and hashing every
// byte once is the limit for this work. Then mods of many small archives (250, 1,000 and 2,000
// by default), where the cost per archive counts: the time of a check beside that of a plain
// SHA-1 of every archive and signature file, which opens and reads each file once. The folders
// live under /tmp and are deleted afterwards.
//
//     pbo_verify_bench [megabytes [archive count...]]     (0 megabytes leaves the first part out)

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>

#include "PboTestGenerator.h"
#include "pbo/PboChecker.h"
#include "pbo/PboFiles.h"
#include "pbo/Sha1.h"

namespace {
// Generates a throwaway mod folder, then times two passes over its archives: a bare SHA-1 of the
// files and a full check by PboChecker. main writes the keys, archives and signatures first, runs
// three rounds of both passes, and reports the best rate of each and their ratio. Both rates are
// taken over the archives' bytes, so they compare directly. The printer is handed to the checker
// before the first round; it drops routine output, which keeps console writes out of the timed
// span, and sends failures and warnings to stderr.
class QuietPrinter final : public PboCheckerPrinter
{
public:
    void printHeader(const QString &, const QString &) override { }
    void printPboResult(const QString &name, bool passed, const QString &message) override
    {
        if (!passed)
            std::fprintf(stderr, "FAIL %s (%s)\n", qPrintable(name), qPrintable(message));
    }
    void printInfo(const QString &) override { }
    void printWarning(const QString &text) override
    {
        std::fprintf(stderr, "warning: %s\n", qPrintable(text));
    }
    void printSuccess() override { }
    void printFailure() override { }
};

// Returns false on a short write as well as on a failed open. It creates no folders, so main makes
// addons and keys beforehand.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Seeded with the size, so equal sizes give equal bytes and runs are repeatable.
    QRandomGenerator generator(static_cast<quint32>(size));
    // Fills whole 32-bit words: a size that is not a multiple of 4 would leave its last bytes
    // uninitialized.
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                        static_cast<qsizetype>(bytes.size() / 4));
    return bytes;
}

// The baseline: every file read sequentially in 1 MiB chunks and hashed.
qint64 plainSha1(const QStringList &paths)
{
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    for (const QString &path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        Sha1 sha;
        qint64 got;
        // The buffer is reused across files, so just the got bytes of this read are hashed, not
        // its full length.
        while ((got = file.read(buffer.data(), buffer.size())) > 0) {
            sha.add(buffer.constData(), got);
            total += got;
        }
        (void)sha.result();
    }
    return total;
}

double gibPerSecond(qint64 bytes, qint64 nanoseconds)
{
    return double(bytes) / double(1 << 30) / (double(nanoseconds) / 1e9);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int throughput(qint64 megabytes)
{
    const qint64 archiveSize = 96ll << 20;
    const qint64 entrySize = 4ll << 20;
    const int archives = int(std::max<qint64>(1, (megabytes << 20) / archiveSize));

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/pbo_verify_bench-XXXXXX"));
    if (!dir.isValid())
        return 1;
    const QString mod = dir.filePath(QStringLiteral("@bench"));
    QDir().mkpath(mod + "/addons");
    QDir().mkpath(mod + "/keys");

    // Two keys, as a mod that changed signers keeps both; every archive carries an old
    // signature (sorting first) and the current one.
    PboTestKey oldKey("a_old", 2048);
    PboTestKey newKey("b_current", 2048);
    writeFile(mod + "/keys/a_old.bikey", oldKey.bikey());
    writeFile(mod + "/keys/b_current.bikey", newKey.bikey());

    std::printf("generating %d archives of %lld MiB in %s\n", archives, archiveSize >> 20,
                qPrintable(mod));
    std::fflush(stdout);
    const QByteArray noise = randomBytes(entrySize + 4096);
    for (int a = 0; a < archives; ++a) {
        PboTestArchive archive;
        archive.properties = {
            {"prefix", QByteArray("x\\bench\\addons\\a") + QByteArray::number(a)}};
        for (int e = 0; e < archiveSize / entrySize; ++e) {
            // Different bytes in every entry: a shifted window over the noise, tagged.
            QByteArray data = noise.mid((a * 131 + e * 17) % 4096, entrySize);
            data.replace(0, 8, QByteArray::number(a * 1000 + e).rightJustified(8, '0'));
            const char *extension = e % 3 == 0 ? ".sqf" : e % 3 == 1 ? ".bin" : ".hpp";
            archive.entries.append({"data\\part" + QByteArray::number(e) + extension, data});
        }
        const QString name = QStringLiteral("bench_%1.pbo").arg(a, 3, 10, QLatin1Char('0'));
        const QString path = mod + "/addons/" + name;
        if (!writeFile(path, archive.bytes())
            || !writeFile(path + ".a_old.bisign", PboTestArchive{}.bisign(oldKey, 2))
            || !writeFile(path + ".b_current.bisign", archive.bisign(newKey, 2))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    const QStringList paths = listPbos(mod + "/addons");
    qint64 totalBytes = 0;
    for (const QString &path : paths)
        totalBytes += QFileInfo(path).size();
    std::printf("%lld archives, %.2f GiB\n", qint64(paths.size()), double(totalBytes) / (1 << 30));

    PboChecker checker;
    checker.setPrinter(std::make_unique<QuietPrinter>());
    std::vector<double> plain, verify;
    bool allPassed = true;
    // Alternate the two so that both see the same state of the page cache.
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        const qint64 hashed = plainSha1(paths);
        plain.push_back(gibPerSecond(hashed, timer.nsecsElapsed()));

        timer.restart();
        const PboChecker::ModResult result = checker.checkMod(mod);
        verify.push_back(gibPerSecond(totalBytes, timer.nsecsElapsed()));
        allPassed = allPassed && result.first && result.second.isEmpty();
        std::printf("round %d: plain SHA-1 %.2f GiB/s, verification %.2f GiB/s\n", round + 1,
                    plain.back(), verify.back());
        std::fflush(stdout);
    }
    const double bestPlain = *std::max_element(plain.begin(), plain.end());
    const double bestVerify = *std::max_element(verify.begin(), verify.end());
    std::printf("best: plain SHA-1 %.2f GiB/s, verification %.2f GiB/s, ratio %.2f; %s\n",
                bestPlain, bestVerify, bestVerify / bestPlain,
                allPassed ? "every archive verified" : "VERIFICATION FAILED");
    return allPassed ? 0 : 2;
}

// A mod of many small archives (about 16 KiB each, one signature each, one key).
int manySmall(int archives)
{
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/pbo_verify_bench-XXXXXX"));
    if (!dir.isValid())
        return 1;
    const QString mod = dir.filePath(QStringLiteral("@small"));
    QDir().mkpath(mod + "/addons");
    QDir().mkpath(mod + "/keys");
    PboTestKey key("small", 1024);
    writeFile(mod + "/keys/small.bikey", key.bikey());

    const QByteArray noise = randomBytes(8192);
    QStringList files;
    for (int a = 0; a < archives; ++a) {
        PboTestArchive archive;
        archive.properties = {{"prefix", QByteArray("x\\small\\a") + QByteArray::number(a)}};
        for (int e = 0; e < 4; ++e) {
            QByteArray data = noise.mid((a * 131 + e * 17) % 4096, 4096);
            data.replace(0, 8, QByteArray::number(a * 10 + e).rightJustified(8, '0'));
            const char *extension = e % 2 == 0 ? ".sqf" : ".paa";
            archive.entries.append({"data\\part" + QByteArray::number(e) + extension, data});
        }
        const QString path =
            mod + QStringLiteral("/addons/small_%1.pbo").arg(a, 4, 10, QLatin1Char('0'));
        if (!writeFile(path, archive.bytes())
            || !writeFile(path + ".small.bisign", archive.bisign(key, 3))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        files << path << path + ".small.bisign";
    }

    PboChecker checker;
    checker.setPrinter(std::make_unique<QuietPrinter>());
    std::vector<double> plain, verify;
    bool allPassed = true;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer timer;
        timer.start();
        if (plainSha1(files) < 0)
            return 1;
        plain.push_back(double(timer.nsecsElapsed()) / 1e6);

        timer.restart();
        const PboChecker::ModResult result = checker.checkMod(mod);
        verify.push_back(double(timer.nsecsElapsed()) / 1e6);
        allPassed = allPassed && result.first && result.second.isEmpty();
    }
    const double plainMs = median(plain);
    const double verifyMs = median(verify);
    std::printf("%5d small archives: plain SHA-1 %8.1f ms, verification %8.1f ms, ratio %5.2f "
                "(median of 5); %s\n",
                archives, plainMs, verifyMs, verifyMs / plainMs,
                allPassed ? "every archive verified" : "VERIFICATION FAILED");
    std::fflush(stdout);
    return allPassed ? 0 : 2;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 2304;
    QList<int> counts;
    for (int i = 2; i < argc; ++i)
        counts.append(QByteArray(argv[i]).toInt());
    if (counts.isEmpty())
        counts = {250, 1000, 2000};

    int status = megabytes > 0 ? throughput(megabytes) : 0;
    for (const int count : std::as_const(counts)) {
        if (count > 0 && status == 0)
            status = manySmall(count);
    }
    return status;
}
