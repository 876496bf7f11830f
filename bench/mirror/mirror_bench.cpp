// The mirror of a community of 20 mods, 1 GiB in all, seeded on loopback: the real executable's
// time from start to every mod downloaded, beside a bare libtorrent session downloading the same
// torrents from the same seeder and a plain copy of the same bytes, all in the same run; then a
// restart of the mirror with everything present, to "All mods downloaded".
// BENCH_KEEP=1 in the environment keeps the working folder and the mirror's logs.
//
// Run inside a loopback-only network namespace:
//     unshare -n sh -c 'ip link set lo up; exec ./bench/mirror/mirror_bench [MiB] [mods]'
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>

#include "ProgramRun.h"
#include "PlainCopy.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"

using namespace ProgramRun;

namespace {

using PlainCopy::mbPerSecond;

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Milliseconds from the start of the mirror to its "All mods downloaded" line, -1 when it ended
// or did not get there in time.
qint64 runMirror(QProcess &mirror, const QString &home, const QString &folder, quint16 port, const QString &stem)
{
    QElapsedTimer timer;
    timer.start();
    start(mirror, MORVANE_EXECUTABLE, {"--mirror", folder, "--port", QString::number(port)}, environment(home),
          stem);
    if (!mirror.waitForStarted(30000))
        return -1;
    const QString log = stem + ".out";
    const bool done = TestWait::waitUntil([&] {
        return mirror.state() != QProcess::Running || logHas(log, "All mods downloaded. Mirroring delta patches ...");
    }, 1800000);
    const qint64 elapsed = timer.elapsed();
    return done && mirror.state() == QProcess::Running ? elapsed : -1;
}

bool stopMirror(QProcess &mirror)
{
    sendSignal(mirror, SIGTERM);
    return mirror.waitForFinished(120000) && mirror.exitCode() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int modCount = argc > 2 ? QByteArray(argv[2]).toInt() : 20;
    QTemporaryDir root;
    if (!root.isValid() || mib <= 0 || modCount <= 0)
        return 1;
    // BENCH_KEEP=1 keeps the folder with the mirror's logs (first.out, second.out) for a look.
    if (qEnvironmentVariableIsSet("BENCH_KEEP")) {
        root.setAutoRemove(false);
        std::printf("Working in %s\n", qPrintable(root.path()));
    }
    const QString seedRoot = root.filePath("community");

    TestHttpServer http;
    if (!http.listen())
        return 1;
    TestTracker tracker(http);
    TestSeeder seeder;
    tracker.addFixedPeer(seeder.port());

    std::printf("Writing and seeding %d mods, %lld MiB in all ...\n", modCount, mib);
    std::fflush(stdout);
    QJsonArray mods;
    QList<QByteArray> torrents;
    qint64 totalBytes = 0;
    for (int i = 0; i < modCount; ++i) {
        const QString name = QString("@bench_%1").arg(i, 2, 10, QLatin1Char('0'));
        ModFolderLayout layout;
        layout.seed = quint32(i + 1);
        layout.dataBytes = mib * 1024 * 1024 / modCount;
        layout.dataFiles = 6;
        TestSeeder::makeModFolder(seedRoot, name, layout);
        // As a publisher makes them: libtorrent's own choice of piece size.
        const QByteArray torrent =
            TestSeeder::makeTorrent(seedRoot + "/" + name, tracker.announceUrl(), lt::create_torrent::v1_only, 0);
        if (seeder.seed(torrent, seedRoot, 600000).is_all_zeros())
            return 1;
        const QString route = "/torrents/" + name + ".torrent";
        http.setRoute(route, torrent);
        torrents << torrent;
        qint64 size = 0;
        for (qint64 bytes : TestSeeder::torrentFiles(torrent))
            size += bytes;
        totalBytes += size;
        mods.append(QJsonObject{{"name", name}, {"key", http.url(route)}, {"fileSize", size}, {"optional", false}});
    }
    const QJsonObject document{{"repositories", QJsonArray{QJsonObject{{"name", "Bench"},
                                                                       {"serverAddress", "127.0.0.1"},
                                                                       {"serverPort", 2302},
                                                                       {"battlEyeEnabled", false},
                                                                       {"mods", mods}}}}};

    // The disk's own pace for the same bytes, written and synced.
    QElapsedTimer timer;
    timer.start();
    const qint64 copied = PlainCopy::copyTree(seedRoot, root.filePath("copy"), true);
    const qint64 copyMs = timer.elapsed();
    QDir(root.filePath("copy")).removeRecursively();

    // A bare libtorrent session, default settings on loopback, downloading every torrent at once.
    qint64 bareMs = -1;
    {
        TestSeeder bare;
        QList<lt::sha1_hash> hashes;
        timer.restart();
        for (const QByteArray &torrent : std::as_const(torrents))
            hashes << bare.addTorrent(torrent, root.filePath("bare"));
        const bool done = TestWait::waitUntil([&] {
            for (const lt::sha1_hash &hash : std::as_const(hashes)) {
                if (bare.status(hash).state != lt::torrent_status::seeding)
                    return false;
            }
            return true;
        }, 1800000);
        bareMs = done ? timer.elapsed() : -1;
    }
    QDir(root.filePath("bare")).removeRecursively();

    const QString home = root.filePath("home");
    const QString mirrorFolder = root.filePath("mirror");
    QDir().mkpath(mirrorFolder);
    if (!writeHome(home, QJsonDocument(document).toJson()))
        return 1;
    const quint16 port = freePort();
    QProcess mirror;
    const qint64 mirrorMs = runMirror(mirror, home, mirrorFolder, port, root.filePath("first"));
    const bool firstStopped = stopMirror(mirror);
    const qint64 restartMs = runMirror(mirror, home, mirrorFolder, port, root.filePath("second"));
    const bool secondStopped = stopMirror(mirror);

    std::printf("\n%lld bytes in %d mods over loopback from one seeder\n", totalBytes, modCount);
    std::printf("plain copy (write + fdatasync):  %7lld ms  %8.1f MB/s\n", copyMs, mbPerSecond(copied, copyMs));
    std::printf("bare libtorrent download:        %7lld ms  %8.1f MB/s\n", bareMs, mbPerSecond(totalBytes, bareMs));
    std::printf("mirror to all mods downloaded:   %7lld ms  %8.1f MB/s  (%.2fx the bare download; goal 1.2x)\n",
                mirrorMs, mbPerSecond(totalBytes, mirrorMs), bareMs > 0 ? double(mirrorMs) / double(bareMs) : 0.0);
    std::printf("mirror restart, nothing to do:   %7lld ms  (goal under 3000 ms)\n", restartMs);
    std::printf("mirror ended with 0 on SIGTERM:  %s, %s\n", firstStopped ? "yes" : "no", secondStopped ? "yes" : "no");
    return mirrorMs > 0 && restartMs > 0 && firstStopped && secondStopped ? 0 : 2;
}
