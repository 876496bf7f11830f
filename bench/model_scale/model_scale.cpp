// The whole model at the scale of a large community: 500 mods in 20 repositories on the real
// engine, 500 small torrents seeded on loopback, torrent files and the repository document served
// by a loopback HTTP server. It measures
//   - one second's work of each thread: TreeModel::update on the main thread and every
//     Mod::update on the worker thread, beside the engine's own round of the same status
//     questions asked directly in the same run;
//   - the build of the model from its document and the rebuild after one password change;
//   - the start from the saved state of 500 complete mods to every mod "Ready", with no torrent
//     checked again (each mod carries a damaged byte that only a check would find and repair).
//
// Run inside a loopback-only network namespace (the optional file receives the log of the start
// from saved state):
//     unshare -n sh -c 'ip link set lo up; exec ./bench/model_scale/model_scale [log file]'
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <libtorrent/torrent_status.hpp>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>

#include "LogCapture.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "TestWait.h"
#include "foundation/Global.h"
#include "foundation/SettingsModel.h"
#include "model/JsonReader.h"
#include "model/Mod.h"
#include "model/Repository.h"
#include "model/SyncStatus.h"
#include "model/TreeModel.h"
#include "sync/LibTorrentApi.h"

namespace {

constexpr int repositoryCount = 20;
constexpr int modsPerRepository = 25;
constexpr int modCount = repositoryCount * modsPerRepository;
constexpr int rounds = 20;

constexpr double secondLimitMs = 20.0;
constexpr double buildLimitMs = 200.0;
constexpr double readyLimitMs = 5000.0;

struct Published
{
    QString name;
    QString key;
    qint64 bytes = 0;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double worst(const std::vector<double> &values)
{
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

QString repositoryName(int index)
{
    return QStringLiteral("Repository %1").arg(index + 1, 2, 10, QLatin1Char('0'));
}

QByteArray document(const QString &updateUrl, const QList<Published> &mods, int changedRepository)
{
    QJsonArray repositories;
    for (int r = 0; r < repositoryCount; ++r) {
        QJsonArray entries;
        for (int m = 0; m < modsPerRepository; ++m) {
            const Published &mod = mods.at(r * modsPerRepository + m);
            entries.append(QJsonObject{{QStringLiteral("key"), mod.key},
                                       {QStringLiteral("name"), mod.name},
                                       {QStringLiteral("fileSize"), QString::number(mod.bytes)}});
        }
        const QString password = r == changedRepository ? QStringLiteral("changed") : QStringLiteral("secret");
        repositories.append(QJsonObject{{QStringLiteral("name"), repositoryName(r)},
                                        {QStringLiteral("serverAddress"), QStringLiteral("127.0.0.1")},
                                        {QStringLiteral("serverPort"), 2302},
                                        {QStringLiteral("password"), password},
                                        {QStringLiteral("mods"), entries}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("updateUrl"), updateUrl},
                                     {QStringLiteral("repositories"), repositories}})
        .toJson();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

// The model's mods, each once, as the main thread sees them. Raw pointers only: a shared pointer
// kept here would keep a mod alive past the model's teardown, which waits for every mod to go.
QList<Mod *> modsOf(const TreeModel &model)
{
    QList<Mod *> mods;
    for (IRepository *face : model.repositories()) {
        auto *repository = dynamic_cast<Repository *>(face);
        if (!repository)
            continue;
        for (const QSharedPointer<Mod> &mod : repository->mods()) {
            if (!mods.contains(mod.data()))
                mods.append(mod.data());
        }
    }
    return mods;
}

bool repositoriesReady(const TreeModel &model)
{
    const QList<IRepository *> repositories = model.repositories();
    return std::all_of(repositories.cbegin(), repositories.cend(),
                       [](const IRepository *repository) { return repository->status() == SyncStatus::READY; });
}

// "Ready 120, Checking... 380" at one moment.
QString census(const QList<Mod *> &mods)
{
    QMap<QString, int> counts;
    for (const Mod *mod : mods)
        ++counts[mod->status()];
    QStringList parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        parts << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    return parts.join(QStringLiteral(", "));
}

int readyCount(const QList<Mod *> &mods)
{
    return int(std::count_if(mods.cbegin(), mods.cend(), [](const Mod *mod) { return mod->status() == SyncStatus::READY; }));
}

// The questions of one mod's update, asked of the engine directly, in the order it asks them.
int askLikeAMod(ISync *engine, const QString &key)
{
    int yes = 0;
    yes += engine->ready();
    yes += engine->folderExists(key);
    yes += engine->folderMovingFiles(key);
    yes += engine->folderError(key).isEmpty();
    yes += engine->folderQueued(key);
    yes += engine->folderCheckingPatches(key);
    yes += engine->folderChecking(key);
    yes += engine->folderDownloadingPatches(key);
    yes += engine->folderDownloading(key);
    yes += engine->folderReady(key);
    yes += engine->folderFlushing(key);
    yes += engine->folderPaused(key);
    yes += engine->folderExtractingPatch(key);
    yes += engine->folderPatching(key);
    yes += engine->folderNoPeers(key);
    yes += engine->folderTotalWanted(key) > 0;
    yes += engine->folderTotalWantedDone(key) > 0;
    return yes;
}

struct SecondRound
{
    double mainMs = 0;
    double workerMs = 0;
    double engineMs = 0;
};

// One second's work of each thread, timed from outside: the model's private update slot on the
// main thread, every mod's private update slot on the worker thread, and the engine's round.
SecondRound measureSecond(TreeModel &model, QThread *worker, const QList<Published> &published)
{
    SecondRound round;
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(&model, "update", Qt::DirectConnection);
    round.mainMs = msSince(timer);

    const QList<Mod *> mods = modsOf(model);
    round.workerMs = TestWait::runOn(worker, [&mods] {
        QElapsedTimer clock;
        clock.start();
        for (Mod *mod : mods)
            QMetaObject::invokeMethod(mod, "update", Qt::DirectConnection);
        return msSince(clock);
    }, 60000);

    ISync *engine = syncInstance.load();
    round.engineMs = TestWait::runOn(worker, [&published, engine] {
        QElapsedTimer clock;
        clock.start();
        int yes = 0;
        for (const Published &mod : published)
            yes += askLikeAMod(engine, mod.key);
        Q_UNUSED(yes);
        return msSince(clock);
    }, 60000);
    return round;
}

struct Worker
{
    std::unique_ptr<QThread> thread;

    void start()
    {
        thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("Morvane worker thread"));
        thread->start();
        workerThread.store(thread.get());
    }

    // As the program's shutdown does: the thread's end runs the engine's deferred deletion, which
    // saves the state files.
    bool stop()
    {
        thread->quit();
        const bool finished = thread->wait(60000);
        workerThread.store(nullptr);
        thread.reset();
        return finished;
    }
};

// Flips one byte in the middle of the mod's first data file and puts its modification time back:
// the saved state still claims every piece, so only a check of the files can find the damage,
// and the repair it leads to is a download from the seeder.
bool damageQuietly(const QString &downloads, const QString &modName)
{
    QFile file(downloads + QLatin1Char('/') + modName + QStringLiteral("/addons/data_0.bin"));
    if (!file.open(QIODevice::ReadWrite) || file.size() == 0)
        return false;
    const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
    const qint64 at = file.size() / 2;
    char byte = 0;
    if (!file.seek(at) || !file.getChar(&byte) || !file.seek(at) || !file.putChar(char(byte ^ 0x5a)))
        return false;
    file.flush();
    return file.setFileTime(modified, QFileDevice::FileModificationTime);
}

std::int64_t uploaded(const TestSeeder &seeder, const std::vector<lt::sha1_hash> &hashes)
{
    std::int64_t bytes = 0;
    for (const lt::sha1_hash &hash : hashes)
        bytes += seeder.uploadedBytes(hash);
    return bytes;
}

const char *verdict(double value, double limit)
{
    return value < limit ? "ok" : "MISSED";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    QTemporaryDir seedRoot;
    qputenv("MORVANE_HOME", (home.path() + QStringLiteral("/program")).toUtf8());
    qputenv("HOME", home.path().toUtf8());
    const QString downloads = home.path() + QStringLiteral("/mods");
    QDir().mkpath(downloads);
    SettingsModel *settings = SettingsModel::instance();
    settings->setModDownloadPath(downloads, false);
    for (int r = 0; r < repositoryCount; ++r)
        settings->setTicked(QString(), repositoryName(r), true);
    LibTorrentApi::setSessionOptions(SessionOptions::loopbackOnly());

    TestHttpServer http;
    if (!http.listen())
        return 1;
    TestTracker tracker(http, 2);
    TestSeeder seeder;
    tracker.addFixedPeer(seeder.port());

    std::printf("publishing %d mods ...\n", modCount);
    std::fflush(stdout);
    QList<Published> published;
    std::vector<lt::sha1_hash> hashes;
    for (int i = 0; i < modCount; ++i) {
        ModFolderLayout layout;
        layout.seed = quint32(i + 1);
        layout.dataBytes = 32 * 1024;
        layout.dataFiles = 2;
        layout.trackerUrl = tracker.announceUrl();
        Published mod;
        mod.name = QStringLiteral("@mod%1").arg(i, 3, 10, QLatin1Char('0'));
        const QByteArray torrent = TestSeeder::makeModFolder(seedRoot.path(), mod.name, layout);
        const QString route = QStringLiteral("/mods/%1.torrent").arg(mod.name);
        http.setRoute(route, torrent);
        mod.key = http.url(route);
        for (const qint64 size : TestSeeder::torrentFiles(torrent))
            mod.bytes += size;
        published << mod;
        hashes.push_back(seeder.addTorrent(torrent, seedRoot.path()));
    }
    const bool seeding = TestWait::waitUntil([&] {
        seeder.pumpAlerts();
        return std::all_of(hashes.cbegin(), hashes.cend(), [&](const lt::sha1_hash &hash) {
            return seeder.status(hash).state == lt::torrent_status::seeding;
        });
    }, 300000);
    if (!seeding) {
        std::fprintf(stderr, "the seeder did not seed every mod\n");
        return 1;
    }

    const QString documentRoute = QStringLiteral("/repositories.json");
    const QString updateUrl = http.url(documentRoute);
    const QByteArray firstDocument = document(updateUrl, published, -1);
    http.setRoute(documentRoute, firstDocument);
    if (!writeFile(JsonReader::repositoriesFilePath(), firstDocument))
        return 1;
    const auto torrentRequests = [&] {
        int count = 0;
        for (const Published &mod : published)
            count += http.requestCount(QStringLiteral("/mods/%1.torrent").arg(mod.name));
        return count;
    };

    // First run: everything is downloaded from the seeder.
    Worker worker;
    worker.start();
    QElapsedTimer timer;
    timer.start();
    auto *model = new TreeModel();
    const double firstBuildMs = msSince(timer);
    TestWait::runOn(worker.thread.get(), [] {}, 60000);
    const double firstDrainMs = msSince(timer);
    QList<Mod *> mods = modsOf(*model);
    if (mods.size() != modCount) {
        std::fprintf(stderr, "the model holds %d mods, not %d\n", int(mods.size()), modCount);
        return 1;
    }

    std::printf("downloading %d mods ...\n", modCount);
    std::fflush(stdout);
    std::vector<double> busyMain;
    std::vector<double> busyWorker;
    std::vector<double> busyEngine;
    QElapsedTimer sinceRound;
    sinceRound.start();
    const bool allDownloaded = TestWait::waitUntil([&] {
        if (sinceRound.elapsed() >= 1000) {
            // While downloads run: statuses change, completions happen.
            const SecondRound round = measureSecond(*model, worker.thread.get(), published);
            busyMain.push_back(round.mainMs);
            busyWorker.push_back(round.workerMs);
            busyEngine.push_back(round.engineMs);
            sinceRound.restart();
        }
        return readyCount(mods) == modCount;
    }, 900000);
    const double downloadMs = msSince(timer);
    if (!allDownloaded) {
        std::fprintf(stderr, "only %d of %d mods became ready\n", readyCount(mods), modCount);
        return 1;
    }
    // Let the repositories leave their grace period and settle.
    TestWait::waitUntil([&] { return repositoriesReady(*model); }, 30000);

    std::vector<double> mainRounds;
    std::vector<double> workerRounds;
    std::vector<double> engineRounds;
    for (int round = 0; round < rounds; ++round) {
        const SecondRound measured = measureSecond(*model, worker.thread.get(), published);
        mainRounds.push_back(measured.mainMs);
        workerRounds.push_back(measured.workerMs);
        engineRounds.push_back(measured.engineMs);
        QTest::qWait(50);
    }

    // One write of the settings store, which rewrites the whole file: the completion step of every
    // mod and the start of every download pay one on the worker thread.
    std::vector<double> settingsWrites;
    for (int i = 0; i < rounds; ++i) {
        timer.restart();
        settings->setProcessed(QStringLiteral("@probe"), QString::number(i));
        settingsWrites.push_back(msSince(timer));
    }
    const qint64 settingsBytes = QFileInfo(settings->fileName()).size();

    // A periodic update that finds nothing new, then one with a changed password.
    LogCapture log;
    const QList<IRepository *> before = model->repositories();
    timer.restart();
    QMetaObject::invokeMethod(model, "periodicRepoUpdate", Qt::DirectConnection);
    const double unchangedMs = msSince(timer);
    const bool sawNoUpdates = log.contains(QStringLiteral("No repo updates"));
    http.setRoute(documentRoute, document(updateUrl, published, 6));
    timer.restart();
    QMetaObject::invokeMethod(model, "periodicRepoUpdate", Qt::DirectConnection);
    const double rebuildMs = msSince(timer);
    TestWait::runOn(worker.thread.get(), [] {}, 60000);
    const double rebuildDrainMs = msSince(timer);
    const auto *changed = dynamic_cast<Repository *>(model->repositories().value(6));
    const bool applied = log.contains(QStringLiteral("Updating repositories")) && changed
        && changed->joinParameters().contains(QStringLiteral("-password=changed"));
    const bool sameObjects = model->repositories() == before;
    // The change must reach no torrent: nothing added, paused or removed.
    int touched = 0;
    for (const QString &fragment : {QStringLiteral("Adding "), QStringLiteral("Torrent paused for"),
                                    QStringLiteral("Removing "), QStringLiteral("Starting torrent")})
        touched += int(log.matching(fragment).size());

    // Shutdown in the program's order: the model, then the worker thread, whose end runs the
    // engine's deletion and with it the saving of the state files.
    timer.restart();
    delete model;
    model = nullptr;
    mods.clear();
    const bool workerEnded = worker.stop();
    const double shutdownMs = msSince(timer);
    const int resumeFiles =
        int(QDir(SettingsModel::syncDataPath()).entryList({QStringLiteral("*.fastresume")}, QDir::Files).size());

    // Second run: every mod complete on disk with its saved state. Each mod's files carry one
    // damaged byte that only a check can find: a torrent checked again downloads from the seeder.
    int damaged = 0;
    for (const Published &mod : std::as_const(published))
        damaged += damageQuietly(downloads, mod.name);
    const std::int64_t uploadedBefore = uploaded(seeder, hashes);
    log.clear();
    const int requestsBefore = torrentRequests();
    worker.start();
    timer.restart();
    model = new TreeModel();
    const double secondBuildMs = msSince(timer);
    mods = modsOf(*model);
    QStringList timeline;
    qint64 nextCensus = 0;
    const bool allReadyAgain = TestWait::waitUntil([&] {
        if (timer.elapsed() >= nextCensus) {
            timeline << QStringLiteral("  %1 ms: %2").arg(timer.elapsed(), 6).arg(census(mods));
            nextCensus = timer.elapsed() + 500;
        }
        return readyCount(mods) == modCount;
    }, 120000);
    const double readyMs = msSince(timer);
    timeline << QStringLiteral("  %1 ms: %2").arg(timer.elapsed(), 6).arg(census(mods));
    const int readyAgain = readyCount(mods);
    const int refetched = torrentRequests() - requestsBefore;
    const int loaded = int(log.matching(QStringLiteral("Loaded @mod")).size());
    const int rejected = int(log.matching(QStringLiteral("Fast resume rejected")).size());
    const int rechecks = int(log.matching(QStringLiteral("Checking torrent with key")).size());
    if (argc > 1) {
        // The log of the restart, for a look at what took the time.
        QFile file(QString::fromLocal8Bit(argv[1]));
        if (file.open(QIODevice::WriteOnly))
            file.write(log.records().join(QLatin1Char('\n')).toUtf8());
    }

    TestWait::waitUntil([&] { return repositoriesReady(*model); }, 30000);
    // A repair would have begun by now: the torrents have been in the session for seconds.
    QTest::qWait(3000);
    const std::int64_t repairBytes = uploaded(seeder, hashes) - uploadedBefore;
    std::vector<double> restartMain;
    std::vector<double> restartWorker;
    std::vector<double> restartEngine;
    for (int round = 0; round < rounds; ++round) {
        const SecondRound measured = measureSecond(*model, worker.thread.get(), published);
        restartMain.push_back(measured.mainMs);
        restartWorker.push_back(measured.workerMs);
        restartEngine.push_back(measured.engineMs);
        QTest::qWait(50);
    }

    // The detector itself: a mod checked on purpose finds its damage and repairs it.
    const std::int64_t beforeCheck = uploaded(seeder, hashes);
    Mod *checked = mods.value(0);
    QMetaObject::invokeMethod(checked, "forceCheck", Qt::QueuedConnection);
    TestWait::waitUntil([&] { return uploaded(seeder, hashes) > beforeCheck && checked->status() == SyncStatus::READY; },
                        60000);
    const std::int64_t controlBytes = uploaded(seeder, hashes) - beforeCheck;

    delete model;
    mods.clear();
    worker.stop();

    std::printf("\nmods: %d in %d repositories, %d bytes each\n", modCount, repositoryCount, int(published.first().bytes));
    std::printf("first download of every mod: %.0f ms\n", downloadMs);
    std::printf("\none second's work, all mods Ready (median / worst of %d rounds):\n", rounds);
    std::printf("  TreeModel::update (main thread):    %6.2f / %6.2f ms  (limit %.0f ms) %s\n", median(mainRounds),
                worst(mainRounds), secondLimitMs, verdict(worst(mainRounds), secondLimitMs));
    std::printf("  every Mod::update (worker thread):  %6.2f / %6.2f ms  (limit %.0f ms) %s\n", median(workerRounds),
                worst(workerRounds), secondLimitMs, verdict(worst(workerRounds), secondLimitMs));
    std::printf("  engine's own status round:          %6.2f / %6.2f ms\n", median(engineRounds), worst(engineRounds));
    std::printf("  after the restart: main %.2f / %.2f, mods %.2f / %.2f, engine %.2f / %.2f ms\n", median(restartMain),
                worst(restartMain), median(restartWorker), worst(restartWorker), median(restartEngine),
                worst(restartEngine));
    std::printf("one second's work while downloading, completions of finished mods included (median / worst of %d rounds):\n",
                int(busyMain.size()));
    std::printf("  main %.2f / %.2f, mods %.2f / %.2f, engine %.2f / %.2f ms\n", median(busyMain), worst(busyMain),
                median(busyWorker), worst(busyWorker), median(busyEngine), worst(busyEngine));
    std::printf("one settings write (the file of %lld bytes rewritten): median %.2f ms, worst %.2f ms\n",
                static_cast<long long>(settingsBytes), median(settingsWrites), worst(settingsWrites));
    std::printf("\nbuild of the model from its document (main thread): %6.1f ms  (limit %.0f ms) %s\n", firstBuildMs,
                buildLimitMs, verdict(firstBuildMs, buildLimitMs));
    std::printf("  worker thread done with what the build posted:     %6.1f ms after construction began\n",
                firstDrainMs);
    std::printf("  build from saved state (second run):               %6.1f ms  (limit %.0f ms) %s\n", secondBuildMs,
                buildLimitMs, verdict(secondBuildMs, buildLimitMs));
    std::printf("periodic update, document unchanged:                 %6.1f ms%s\n", unchangedMs,
                sawNoUpdates ? "" : "  (NO \"No repo updates\")");
    std::printf("rebuild after one password change:                  %6.1f ms  (limit %.0f ms) %s%s%s\n", rebuildMs,
                buildLimitMs, verdict(rebuildMs, buildLimitMs), applied ? "" : "  NOT APPLIED",
                sameObjects ? "" : "  OBJECTS REPLACED");
    std::printf("  worker thread done with what the rebuild posted:   %6.1f ms after it began; torrents touched: %d\n",
                rebuildDrainMs, touched);
    std::printf("\nshutdown (model, then worker thread): %.0f ms%s; state files: %d of %d\n", shutdownMs,
                workerEnded ? "" : " WORKER DID NOT END", resumeFiles, modCount);
    std::printf("construction to every mod Ready from saved state: %6.0f ms  (limit %.0f ms) %s (%d of %d Ready)\n",
                readyMs, readyLimitMs, verdict(allReadyAgain ? readyMs : 1e12, readyLimitMs), readyAgain, modCount);
    std::printf("%s\n", qPrintable(timeline.join(QLatin1Char('\n'))));
    std::printf("  torrents loaded from state files: %d, torrent files fetched again: %d, fast resume rejected: %d,\n"
                "  checks asked: %d; of %d mods with a damaged byte only a check finds, bytes repaired: %lld\n"
                "  (one mod checked on purpose afterwards: %lld bytes repaired)\n",
                loaded, refetched, rejected, rechecks, damaged, static_cast<long long>(repairBytes),
                static_cast<long long>(controlBytes));

    const bool met = worst(mainRounds) < secondLimitMs && worst(workerRounds) < secondLimitMs
        && firstBuildMs < buildLimitMs && rebuildMs < buildLimitMs && applied && touched == 0 && allReadyAgain
        && readyMs < readyLimitMs && repairBytes == 0 && rejected == 0 && refetched == 0;
    return met ? 0 : 2;
}
