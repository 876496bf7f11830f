// A generated multi-file mod of 1 GiB downloaded by the engine from a loopback seeder, beside a
// plain copy of the same bytes on the same disk in the same run.
//
// Run inside a loopback-only network namespace:
//     unshare -n sh -c 'ip link set lo up; exec ./bench/sync_download/sync_download [MiB]'
#include <cstdio>
#include <iterator>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "PlainCopy.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "foundation/SettingsModel.h"
#include "tst_libtorrentapi_rig.h"

namespace {

using PlainCopy::mbPerSecond;

} // namespace

// Returns 0 when the downloaded tree matches the published one, 2 when it differs, and 1 when a
// setup step fails or the download does not finish.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    // Seed and download folders are separate, so the engine has to fetch the data instead of
    // finding it in place. Each folder is deleted when main returns, early returns included.
    QTemporaryDir home;
    QTemporaryDir seedRoot;
    QTemporaryDir downloads;
    QTemporaryDir copies;
    qputenv("MORVANE_HOME", home.path().toUtf8());
    SettingsModel::instance()->setModDownloadPath(downloads.path(), false);

    TestHttpServer http;
    if (!http.listen())
        return 1;
    TestTracker tracker(http, 2);
    TestSeeder seeder;
    // The torrent carries only the tracker's announce URL, so the seeder's port is registered
    // there for the engine to find it.
    tracker.addFixedPeer(seeder.port());

    ModFolderLayout layout;
    layout.dataBytes = mib * 1024 * 1024;
    layout.dataFiles = 24;
    std::printf("generating %lld MiB ...\n", static_cast<long long>(mib));
    std::fflush(stdout);
    TestSeeder::makeModFolder(seedRoot.path(), QStringLiteral("@big"), layout);
    const QString published = seedRoot.path() + QStringLiteral("/@big");
    const QByteArray torrent = TestSeeder::makeTorrent(published, tracker.announceUrl(), lt::create_torrent::v1_only, 0);
    // The seeder gets the parent folder, because the torrent's own root is @big. An all-zero hash
    // means seeding failed.
    if (torrent.isEmpty() || seeder.seed(torrent, seedRoot.path(), 300000).is_all_zeros()) {
        std::fprintf(stderr, "seeding failed\n");
        return 1;
    }
    http.setRoute(QStringLiteral("/mods/@big.torrent"), torrent);
    // This URL is both where the torrent is served and the key that addFolder and waitReady share.
    const QString key = http.url(QStringLiteral("/mods/@big.torrent"));
    qint64 total = 0;
    for (const qint64 size : TestSeeder::torrentFiles(torrent))
        total += size;

    QElapsedTimer timer;
    timer.start();
    const qint64 copied = PlainCopy::copyTree(published, copies.path() + QStringLiteral("/@big"), false);
    // Read before the copy is removed, so that the deletion is not counted.
    const qint64 copyMs = timer.elapsed();
    QDir(copies.path() + QStringLiteral("/@big")).removeRecursively();

    EngineRig rig;
    if (!rig.start())
        return 1;
    // Restarted after the rig is up, so engine startup is left out, while fetching the torrent
    // file is included.
    timer.restart();
    rig.on([&] { rig.engine()->addFolder(key, QStringLiteral("@big")); });
    if (!rig.waitReady(key, 900000)) {
        std::fprintf(stderr, "the download did not finish\n");
        return 1;
    }
    // Taken before the tree comparison, which would otherwise add its own reads to the download
    // time.
    const qint64 downloadMs = timer.elapsed();
    const QString difference = RigFiles::treeDifference(published, downloads.path() + QStringLiteral("/@big"));
    rig.stop();

    std::printf("bytes: %lld in %d files\n", static_cast<long long>(total), layout.dataFiles + 2);
    std::printf("engine download: %.1f MB/s (%lld ms)%s\n", mbPerSecond(total, downloadMs),
                static_cast<long long>(downloadMs), difference.isEmpty() ? "" : " FILES DIFFER");
    std::printf("plain copy:      %.1f MB/s (%lld ms)\n", mbPerSecond(copied, copyMs), static_cast<long long>(copyMs));
    return difference.isEmpty() ? 0 : 2;
}
