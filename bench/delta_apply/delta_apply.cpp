// Applying a patch that changes 10% of a 1 GB mod, against the tools' own cost: the same 7-Zip
// extraction and xdelta3 decodes run by hand, then DeltaPatcher on the same files, in one run.
// The figures go to standard error; the program's log goes to standard output. Dirty pages are
// written out before every timed step, so one step's write-back does not land in the next.
#include <cstdio>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "foundation/FileUtils.h"
#include "platform/ToolPaths.h"
#include "sync/DeltaHash.h"
#include "sync/DeltaPatcher.h"

namespace {

// The 100 files of 10 MiB make 1000 MiB per version; 20 of them get a 5 MiB block replaced, so 100
// MiB or 10% differs. changedFiles must not exceed fileCount, or the step computed from them in
// main becomes 0 and its modulo divides by zero.
constexpr int fileCount = 100;
constexpr qint64 fileSize = 10 * 1024 * 1024;
constexpr int changedFiles = 20;
constexpr qint64 changedBytes = 5 * 1024 * 1024;

QByteArray randomBlock(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The range is counted in 32-bit words, so size has to be a multiple of 4, or the last bytes
    // stay uninitialized. The same seed gives the same bytes in every run.
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

bool write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Waits without a time limit and succeeds only on a normal exit with code 0; a program that cannot
// be started counts as failed too. With the null device as input, a tool that asks a question
// reads end of file.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    // The program's home is moved into the temporary folder before main calls any of the program's
    // own functions.
    qputenv("MORVANE_HOME", root.filePath(QStringLiteral("home")).toUtf8());
    FileUtils::addSafeSubpath(root.path());
    const QString oldMod = root.filePath(QStringLiteral("old/@bench"));
    const QString newMod = root.filePath(QStringLiteral("new/@bench"));
    const QString out = root.filePath(QStringLiteral("out"));
    QDir().mkpath(out);

    std::fprintf(stderr, "writing 2 x %d files of %lld MiB ...\n", fileCount, fileSize >> 20);
    for (int i = 0; i < fileCount; ++i) {
        const QString rel = QStringLiteral("addons/part%1/data%2.pbo").arg(i % 10).arg(i);
        QByteArray bytes = randomBlock(fileSize, quint32(i + 1));
        if (!write(oldMod + QLatin1Char('/') + rel, bytes))
            return 1;
        // 100 / 20 gives a step of 5, so files 0, 5, 10 up to 95 change. Their bytes from 2.5 MiB
        // to 7.5 MiB are replaced by a block of equal length, which keeps the file size. Seeds
        // from 1000 up never meet the base seeds 1 to 100.
        if (i % (fileCount / changedFiles) == 0)
            bytes.replace(fileSize / 4, changedBytes, randomBlock(changedBytes, quint32(1000 + i)));
        if (!write(newMod + QLatin1Char('/') + rel, bytes))
            return 1;
    }

    // A new signature, so the new version has a hash of its own.
    if (!write(oldMod + QStringLiteral("/addons/bench.pbo.bisign"), "old")
        || !write(newMod + QStringLiteral("/addons/bench.pbo.bisign"), "new"))
        return 1;

    QElapsedTimer timer;
    timer.start();
    DeltaPatcher generator(out);
    if (!generator.delta(oldMod, newMod)) {
        std::fprintf(stderr, "generation failed\n");
        return 1;
    }
    const double generateMs = timer.elapsed();
    // The name has to match the one the generator gives its archive: the mod's folder name, then
    // the hash of the old version, which the patch starts from.
    const QString archive = out + QStringLiteral("/@bench.0.") + computeDeltaHash(oldMod) + QStringLiteral(".7z");
    std::fprintf(stderr, "patch %lld MiB, generated in %.0f ms\n", QFileInfo(archive).size() >> 20, generateMs);

    // The patcher works on a copy, so the tools can run on the old files before and after it.
    const QString target = root.filePath(QStringLiteral("target/@bench"));
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), oldMod, QFileInfo(target).absolutePath()}))
        return 1;

    // The tools alone, on the same files.
    const QString scratch = root.filePath(QStringLiteral("scratch"));
    int decodes = 0;
    // Times one extraction and then one decode per .vcdiff file, writing each result beside the
    // extracted patch so that oldMod is only read. The scratch folder is removed after the second
    // time is taken, so the removal is not counted and the next call starts without it.
    auto tools = [&](double &extractMs, double &xdeltaMs) {
        ::sync();
        QElapsedTimer clock;
        clock.start();
        if (!run(sevenZipPath(), {QStringLiteral("x"), archive, QStringLiteral("-o") + scratch, QStringLiteral("-y")}))
            return false;
        extractMs = clock.elapsed();
        clock.restart();
        const QString extracted = scratch + QStringLiteral("/delta_patch");
        QDirIterator it(extracted, {QStringLiteral("*.vcdiff")}, QDir::Files, QDirIterator::Subdirectories);
        decodes = 0;
        while (it.hasNext()) {
            const QString vcdiff = it.next();
            QString rel = QDir(extracted).relativeFilePath(vcdiff);
            // Drops ".vcdiff", 7 characters: addons/part0/data0.pbo.vcdiff becomes
            // addons/part0/data0.pbo, the path of the old file to decode against.
            rel.chop(7);
            const QString output = scratch + QStringLiteral("/rebuilt/") + rel;
            QDir().mkpath(QFileInfo(output).absolutePath());
            if (!run(xdelta3Path(), {QStringLiteral("-d"), QStringLiteral("-D"), QStringLiteral("-R"),
                                     QStringLiteral("-s"), oldMod + QLatin1Char('/') + rel, vcdiff, output}))
                return false;
            ++decodes;
        }
        xdeltaMs = clock.elapsed();
        QDir(scratch).removeRecursively();
        return true;
    };
    double extractBefore = 0, xdeltaBefore = 0, extractAfter = 0, xdeltaAfter = 0;
    // The second call overwrites the figures of the first, which thus only warms the caches.
    if (!tools(extractBefore, xdeltaBefore) || !tools(extractBefore, xdeltaBefore))
        return 1;

    ::sync();
    // Restarted after the copy of the old mod and the sync, so neither counts towards the
    // patcher's time.
    timer.restart();
    DeltaPatcher patcher;
    if (!patcher.patchAbsolutePath(archive, target)) {
        std::fprintf(stderr, "application failed\n");
        return 1;
    }
    const double patchMs = timer.elapsed();
    if (!tools(extractAfter, xdeltaAfter))
        return 1;
    // The mean of a run before and a run after the patcher evens out a steady drift of the
    // machine's speed during the benchmark.
    const double extractMs = (extractBefore + extractAfter) / 2;
    const double xdeltaMs = (xdeltaBefore + xdeltaAfter) / 2;

    // Besides the hashes, one file is compared directly; data0.pbo is among the changed ones,
    // since 0 is a multiple of the step 5.
    const bool same = computeDeltaHash(target) == computeDeltaHash(newMod)
        && FileUtils::filesEqual(target + QStringLiteral("/addons/part0/data0.pbo"),
                                 newMod + QStringLiteral("/addons/part0/data0.pbo"));

    const double toolsMs = extractMs + xdeltaMs;
    std::fprintf(stderr, "7-Zip extraction by hand : %8.0f ms (before %.0f, after %.0f)\n", extractMs,
                 extractBefore, extractAfter);
    std::fprintf(stderr, "xdelta3 decodes by hand  : %8.0f ms (%d files; before %.0f, after %.0f)\n", xdeltaMs,
                 decodes, xdeltaBefore, xdeltaAfter);
    std::fprintf(stderr, "tools together           : %8.0f ms\n", toolsMs);
    std::fprintf(stderr, "DeltaPatcher application : %8.0f ms (%s)\n", patchMs, same ? "result matches" : "RESULT DIFFERS");
    // With tools at 4000 ms and the patcher at 4400 ms this prints 10.0 %; a negative figure means
    // the patcher was faster.
    std::fprintf(stderr, "overhead                 : %8.1f %%\n", (patchMs / toolsMs - 1.0) * 100.0);
    return same ? 0 : 1;
}
