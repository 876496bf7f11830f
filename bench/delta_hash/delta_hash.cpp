// The delta hash of a generated mod (3,000 files in 100 folders, a signature file in every
// folder) against a bare stat walk of the same tree, both warm, side by side.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "sync/DeltaHash.h"

namespace {

// Every entry listed and every file stat'ed: the least any walk that reports sizes must do.
long long statWalk(int dirFd)
{
    long long total = 0;
    // On success the stream owns dirFd, and closedir below closes it, so callers must not close or
    // reuse the descriptor they pass in.
    DIR *dir = fdopendir(dirFd);
    if (!dir)
        return 0;
    while (dirent *entry = readdir(dir)) {
        // Skips "." and "..", without which the recursion would not end, and hidden entries along
        // with them.
        if (entry->d_name[0] == '.')
            continue;
        struct stat info;
        // Looking names up relative to the open folder saves building paths; flag 0 follows
        // symbolic links.
        if (fstatat(dirfd(dir), entry->d_name, &info, 0) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            const int child = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY);
            if (child >= 0)
                total += statWalk(child);
        } else {
            total += info.st_size;
        }
    }
    closedir(dir);
    return total;
}

// Takes a copy, so sorting leaves the caller's order alone. The samples must not be empty; with 21
// of them, index 10 is the middle one.
double medianMs(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    const QString mod = root.filePath(QStringLiteral("@bench"));
    // The fixed seed gives the same file sizes in every run, which keeps runs comparable.
    QRandomGenerator random(42);
    for (int folder = 0; folder < 100; ++folder) {
        const QString dir = mod + QStringLiteral("/addons/f%1").arg(folder);
        QDir().mkpath(dir);
        for (int file = 0; file < 30; ++file) {
            // File 0 of each folder is the 570-byte signature; the other 29 get 1 to 65535 bytes,
            // as the upper bound is exclusive.
            const bool signature = file == 0;
            QFile out(dir + (signature ? QStringLiteral("/f.pbo.bisign") : QStringLiteral("/d%1.pbo").arg(file)));
            out.open(QIODevice::WriteOnly);
            QByteArray bytes(signature ? 570 : int(random.bounded(1, 64 * 1024)), 'x');
            out.write(bytes);
        }
    }

    const int rounds = 21;
    std::vector<double> hashTimes;
    std::vector<double> statTimes;
    QString hash;
    long long bytes = 0;
    // Warm: one untimed pass of each first.
    computeDeltaHash(mod);
    bytes = statWalk(open(QFile::encodeName(mod).constData(), O_RDONLY | O_DIRECTORY));
    // The two walks alternate, so a slow spell of the machine tends to touch both medians rather
    // than one.
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        hash = computeDeltaHash(mod);
        hashTimes.push_back(timer.nsecsElapsed() / 1e6);
        timer.restart();
        // Each pass needs a fresh descriptor, because the walk before it closed its own.
        bytes = statWalk(open(QFile::encodeName(mod).constData(), O_RDONLY | O_DIRECTORY));
        statTimes.push_back(timer.nsecsElapsed() / 1e6);
    }
    const double hashMs = medianMs(hashTimes);
    const double statMs = medianMs(statTimes);
    std::printf("mod: 3000 files in 100 folders, %lld bytes, hash %s\n", bytes, qPrintable(hash));
    std::printf("bare stat walk : %8.2f ms (median of %d)\n", statMs, rounds);
    std::printf("computeDeltaHash: %8.2f ms (median of %d)\n", hashMs, rounds);
    std::printf("ratio          : %8.2fx\n", hashMs / statMs);
    return 0;
}
