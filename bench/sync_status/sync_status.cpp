// One round of the status questions every mod asks the engine each second, for 500 torrents in
// the session, against the same round asked of libtorrent with a full status per question.
//
// Run inside a loopback-only network namespace:
//     unshare -n sh -c 'ip link set lo up; exec ./bench/sync_status/sync_status'
#include <algorithm>
#include <cstdio>
#include <vector>

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "foundation/SettingsModel.h"
#include "tst_libtorrentapi_rig.h"

namespace {

constexpr int torrents = 500;
constexpr int rounds = 20;

// The questions of one mod's update, in the order it asks them.
int askLikeAMod(LibTorrentApi *engine, const QString &key)
{
    int yes = 0;
    yes += engine->ready();
    yes += engine->folderExists(key);
    yes += engine->folderMovingFiles(key);
    yes += engine->folderQueued(key);
    yes += engine->folderCheckingPatches(key);
    yes += engine->folderChecking(key);
    yes += engine->folderDownloadingPatches(key);
    yes += engine->folderDownloading(key);
    yes += engine->folderReady(key);
    yes += engine->folderFlushing(key);
    yes += engine->folderError(key).isEmpty();
    yes += engine->folderPaused(key);
    yes += engine->folderExtractingPatch(key);
    yes += engine->folderPatching(key);
    yes += engine->folderNoPeers(key);
    yes += engine->folderTotalWanted(key) > 0;
    yes += engine->folderTotalWantedDone(key) > 0;
    return yes;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    QTemporaryDir downloads;
    qputenv("MORVANE_HOME", home.path().toUtf8());
    SettingsModel::instance()->setModDownloadPath(downloads.path(), false);

    TestHttpServer http;
    if (!http.listen())
        return 1;
    QStringList keys;
    for (int i = 0; i < torrents; ++i) {
        ModFolderLayout layout;
        layout.seed = quint32(i + 1);
        layout.dataBytes = 32 * 1024;
        layout.dataFiles = 2;
        const QString name = QStringLiteral("@mod%1").arg(i);
        const QByteArray torrent = TestSeeder::makeModFolder(downloads.path(), name, layout);
        const QString route = QStringLiteral("/mods/%1.torrent").arg(name);
        http.setRoute(route, torrent);
        keys << http.url(route);
    }

    EngineRig rig;
    if (!rig.start())
        return 1;
    LibTorrentApi *engine = rig.engine();
    rig.on([&] {
        for (int i = 0; i < torrents; ++i)
            engine->addFolder(keys.at(i), QStringLiteral("@mod%1").arg(i));
    });
    const bool allReady = TestWait::waitUntil([&] {
        return rig.on([&] {
            return std::all_of(keys.cbegin(), keys.cend(), [&](const QString &key) { return engine->folderReady(key); });
        });
    }, 120000);
    if (!allReady) {
        std::fprintf(stderr, "the torrents did not all become ready\n");
        return 1;
    }

    // Each round is one event of the worker thread, as one second of mod updates is.
    std::vector<double> engineRounds;
    for (int round = 0; round < rounds; ++round) {
        engineRounds.push_back(rig.on([&] {
            QElapsedTimer timer;
            timer.start();
            int yes = 0;
            for (const QString &key : std::as_const(keys))
                yes += askLikeAMod(engine, key);
            Q_UNUSED(yes);
            return double(timer.nsecsElapsed()) / 1e6;
        }));
    }

    // The same questions answered from a full status each (bitfields, name, path and all).
    std::vector<lt::torrent_handle> handles;
    rig.on([&] {
        for (const QString &key : std::as_const(keys))
            handles.push_back(engine->folderStatus(key)->handle);
    });
    std::vector<double> fullRounds;
    for (int round = 0; round < 5; ++round) {
        fullRounds.push_back(rig.on([&] {
            QElapsedTimer timer;
            timer.start();
            qint64 sum = 0;
            for (const lt::torrent_handle &handle : handles) {
                for (int question = 0; question < 13; ++question)
                    sum += handle.status().total_wanted_done;
            }
            Q_UNUSED(sum);
            return double(timer.nsecsElapsed()) / 1e6;
        }));
    }

    std::printf("torrents: %d, questions per torrent: 16\n", torrents);
    std::printf("engine round:            median %.2f ms, worst %.2f ms (limit 20 ms)\n", median(engineRounds),
                *std::max_element(engineRounds.begin(), engineRounds.end()));
    std::printf("full status per question: median %.2f ms\n", median(fullRounds));
    rig.stop();
    return median(engineRounds) < 20.0 ? 0 : 2;
}
