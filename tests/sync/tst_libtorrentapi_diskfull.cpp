// The engine downloading into a download folder that cannot take the files: a tmpfs too small
// for the mods, or one mounted read-only, in a mount namespace of the test's own. Once the space
// is back (the tmpfs grown, or mounted writable again) both mods must end byte-identical to
// the seed, also when the engine was restarted in between. A nearly full folder waits for room
// for a piece, a delta patch torrent waits like a mod's, and a failure that room does not cure
// (a folder in place of a file) stays until the file is back.

#include <cerrno>
#include <cstring>
#include <memory>

#include <sched.h>
#include <sys/mount.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "foundation/SettingsModel.h"
#include "sync/DeltaHash.h"
#include "sync/DeltaPatcher.h"
#include "tst_deltafixtures.h"
#include "tst_libtorrentapi_rig.h"

namespace {

// A mount namespace must be entered before the first thread starts: unshare() would move the
// calling thread alone, and libtorrent's disk threads would keep writing to the real folder.
// Mounts made here then stay inside this process.
QString ownMountsError = [] {
    if (unshare(CLONE_NEWNS) != 0)
        return QStringLiteral("unshare(CLONE_NEWNS): %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("making / private: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return QString();
}();

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

struct Published
{
    QString name;
    QString key;
    QString seedFolder;
};

} // namespace

class TestLibTorrentApiDiskFull : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void modsDownloadOnceTheFolderTakesWrites_data();
    void modsDownloadOnceTheFolderTakesWrites();
    void nearlyFullFolderWaitsForRoomForAPiece();
    void otherFileErrorsWaitForTheFile_data();
    void otherFileErrorsWaitForTheFile();
    void patchTorrentWaitsForRoomLikeTheMods();

private:
    Published publish(const QString &name, quint32 seed);
    bool addBoth();
    bool bothFail(const QString &reason);

    QTemporaryDir m_mounts;
    QString m_mountPoint;
    EngineFixture m_fix;
    QList<Published> m_mods;
};

void TestLibTorrentApiDiskFull::initTestCase()
{
    if (!ownMountsError.isEmpty())
        QSKIP(qPrintable("no mount namespace of our own (needs root): " + ownMountsError));
    QVERIFY(m_mounts.isValid());
    if (!m_fix.start())
        return;
    // Each larger than the small tmpfs of the test.
    m_mods << publish("@fullone", 31) << publish("@fulltwo", 32);
}

void TestLibTorrentApiDiskFull::init()
{
    QDir(SettingsModel::syncDataPath()).removeRecursively();
    const QByteArray tag = QTest::currentDataTag() ? QByteArray(QTest::currentDataTag()) : QByteArray();
    m_mountPoint = m_mounts.path() + '/' + QString::fromLatin1(QTest::currentTestFunction()) + '_'
        + QString::fromLatin1(tag).replace(' ', '_');
    QVERIFY(QDir().mkpath(m_mountPoint));
    // Tries come quickly; the rules are the same at every interval.
    m_fix.rig->setDiskRetryInterval(500);
}

void TestLibTorrentApiDiskFull::cleanup()
{
    m_fix.rig->stop();
    if (!m_mountPoint.isEmpty())
        umount2(QFile::encodeName(m_mountPoint).constData(), MNT_DETACH);
}

Published TestLibTorrentApiDiskFull::publish(const QString &name, quint32 seed)
{
    ModFolderLayout layout;
    layout.seed = seed;
    layout.dataBytes = 1536 * 1024;
    layout.trackerUrl = m_fix.tracker->announceUrl();
    const QByteArray torrent = TestSeeder::makeModFolder(m_fix.seedRoot.path(), name, layout);
    if (m_fix.seeder->seed(torrent, m_fix.seedRoot.path()).is_all_zeros())
        qWarning("seeding %s failed", qPrintable(name));
    const QString route = "/mods/" + name + ".torrent";
    m_fix.http.setRoute(route, torrent);
    return {name, m_fix.http.url(route), m_fix.seedRoot.path() + '/' + name};
}

bool TestLibTorrentApiDiskFull::addBoth()
{
    LibTorrentApi *engine = m_fix.rig->engine();
    for (const Published &mod : std::as_const(m_mods))
        m_fix.rig->on([&] { engine->addFolder(mod.key, mod.name); });
    return TestWait::waitUntil([&] {
        for (const Published &mod : std::as_const(m_mods)) {
            if (m_fix.rig->addedCount(mod.key) == 0)
                return false;
        }
        return true;
    }, 20000);
}

// Both say why they stopped, in the file system's words, and neither pretends to download.
bool TestLibTorrentApiDiskFull::bothFail(const QString &reason)
{
    LibTorrentApi *engine = m_fix.rig->engine();
    const bool failed = TestWait::waitUntil([&] {
        return m_fix.rig->on([&] {
            for (const Published &mod : std::as_const(m_mods)) {
                if (engine->folderError(mod.key) != reason || engine->folderDownloading(mod.key)
                    || engine->folderReady(mod.key) || engine->folderChecking(mod.key)
                    || engine->folderQueued(mod.key))
                    return false;
            }
            return true;
        });
    }, 30000);
    if (!failed) {
        qWarning("%s", qPrintable(m_fix.rig->on([&] {
            return m_mods[0].name + ": " + engine->folderError(m_mods[0].key) + "; " + m_mods[1].name + ": "
                + engine->folderError(m_mods[1].key);
        })));
    }
    return failed;
}

void TestLibTorrentApiDiskFull::modsDownloadOnceTheFolderTakesWrites_data()
{
    QTest::addColumn<QByteArray>("mountOptions");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("restartWhileFailing");
    QTest::addColumn<QString>("reason");
    const QString noSpace = QString::fromLocal8Bit(std::strerror(ENOSPC));
    const QString readOnly = QString::fromLocal8Bit(std::strerror(EROFS));
    QTest::newRow("disk full") << QByteArray("size=512k") << false << false << noSpace;
    QTest::newRow("disk full across a restart") << QByteArray("size=512k") << false << true << noSpace;
    QTest::newRow("read-only folder") << QByteArray("size=8m") << true << false << readOnly;
    QTest::newRow("read-only folder across a restart") << QByteArray("size=8m") << true << true << readOnly;
}

void TestLibTorrentApiDiskFull::modsDownloadOnceTheFolderTakesWrites()
{
    QFETCH(QByteArray, mountOptions);
    QFETCH(bool, readOnly);
    QFETCH(bool, restartWhileFailing);
    QFETCH(QString, reason);
    const QByteArray point = QFile::encodeName(m_mountPoint);
    QVERIFY2(mount("tmpfs", point.constData(), "tmpfs", 0, mountOptions.constData()) == 0, qPrintable(errnoText()));
    // The settings take only a folder they can write to: it turns read-only after it is chosen.
    SettingsModel::instance()->setModDownloadPath(m_mountPoint, false);
    QCOMPARE(SettingsModel::instance()->modDownloadPath(), m_mountPoint);
    if (readOnly) {
        QVERIFY2(mount("tmpfs", point.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, mountOptions.constData()) == 0,
                 qPrintable(errnoText()));
    }
    QVERIFY(m_fix.rig->start());
    QVERIFY(addBoth());
    LibTorrentApi *engine = m_fix.rig->engine();
    QVERIFY(bothFail(reason));

    if (restartWhileFailing) {
        // The state saved now carries libtorrent's upload mode; the next run must still download.
        m_fix.rig->stop();
        QVERIFY(QFileInfo::exists(SettingsModel::syncDataPath()));
        QVERIFY(m_fix.rig->start());
        engine = m_fix.rig->engine();
        QVERIFY(addBoth());
        QVERIFY(bothFail(reason));
    }

    QVERIFY2(mount("tmpfs", point.constData(), "tmpfs", MS_REMOUNT, "size=16m") == 0, qPrintable(errnoText()));
    for (const Published &mod : std::as_const(m_mods)) {
        QVERIFY2(m_fix.rig->waitReady(mod.key, 90000),
                 qPrintable(mod.name + ": " + m_fix.rig->on([&] { return engine->folderError(mod.key); })));
        QCOMPARE(RigFiles::treeDifference(mod.seedFolder, m_mountPoint + '/' + mod.name), QString());
        QCOMPARE(m_fix.rig->on([&] { return engine->folderError(mod.key); }), QString());
    }
}

// A folder with room for less than a piece and its margin: the write probe alone would pass, the
// torrents would write a little, fail again and again. They wait, one try for the folder at an
// interval that grows, until the folder has room.
void TestLibTorrentApiDiskFull::nearlyFullFolderWaitsForRoomForAPiece()
{
    const QByteArray point = QFile::encodeName(m_mountPoint);
    QVERIFY2(mount("tmpfs", point.constData(), "tmpfs", 0, "size=2m") == 0, qPrintable(errnoText()));
    SettingsModel::instance()->setModDownloadPath(m_mountPoint, false);
    // Taken away once both mods have filled the rest: then the folder has about 1 MiB free.
    const QString filler = m_mountPoint + "/filler";
    QVERIFY(DeltaFixtures::writeFile(filler, QByteArray(1024 * 1024, 'f')));
    LogCapture log;
    QVERIFY(m_fix.rig->start());
    QVERIFY(addBoth());
    QVERIFY(bothFail(QString::fromLocal8Bit(std::strerror(ENOSPC))));
    QVERIFY(QFile::remove(filler));

    // Each try of the folder: its free bytes and when the next one comes.
    static const QRegularExpression tryLine(
        QStringLiteral("has (\\d+) bytes free and needs (\\d+) before a torrent in it can write; next try in (\\d+) s"));
    const auto tries = [&] {
        QList<QList<qint64>> found;
        for (const QString &line : log.matching(m_mountPoint + " has ")) {
            const QRegularExpressionMatch match = tryLine.match(line);
            if (match.hasMatch())
                found.append({match.captured(1).toLongLong(), match.captured(2).toLongLong(), match.captured(3).toLongLong()});
        }
        return found;
    };
    // Two tries after the filler went: far more room than the probe writes, less than a piece
    // and its margin.
    QVERIFY2(TestWait::waitUntil([&] {
                 const auto found = tries();
                 return log.contains("takes writes again")
                     || (found.size() >= 2 && found.at(found.size() - 2).at(0) > 512 * 1024);
             }, 30000),
             qPrintable(log.matching(m_mountPoint).join('\n')));
    QCOMPARE(log.matching("takes writes again").size(), 0);
    const auto found = tries();
    for (int i = 1; i < found.size(); ++i) {
        // One try for the folder, not one for each of its torrents, and each waits longer.
        QVERIFY2(found.at(i).at(2) > found.at(i - 1).at(2), qPrintable(log.matching(" bytes free").join('\n')));
        QVERIFY(found.at(i).at(0) < found.at(i).at(1));
    }

    const QList<QString> failures = log.matching(" failed: ");
    QVERIFY2(mount("tmpfs", point.constData(), "tmpfs", MS_REMOUNT, "size=16m") == 0, qPrintable(errnoText()));
    LibTorrentApi *engine = m_fix.rig->engine();
    for (const Published &mod : std::as_const(m_mods)) {
        QVERIFY2(m_fix.rig->waitReady(mod.key, 90000),
                 qPrintable(mod.name + ": " + m_fix.rig->on([&] { return engine->folderError(mod.key); })));
        QCOMPARE(RigFiles::treeDifference(mod.seedFolder, m_mountPoint + '/' + mod.name), QString());
    }
    // Nothing failed in between: no torrent was let go before the room was there.
    QCOMPARE(log.matching(" failed: ").size(), failures.size());
}

// A failure that room does not cure (a data file replaced by a folder: libtorrent's memory map
// of it gives "No such device", an open for writing "Is a directory") is shown, not retried, and
// the mod goes on once the file is back.
void TestLibTorrentApiDiskFull::otherFileErrorsWaitForTheFile_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("checked") << "check";
    QTest::newRow("next start") << "restart";
    QTest::newRow("before the download") << "before";
}

void TestLibTorrentApiDiskFull::otherFileErrorsWaitForTheFile()
{
    QFETCH(QString, when);
    const QStringList reasons{QString::fromLocal8Bit(std::strerror(ENODEV)),
                              QString::fromLocal8Bit(std::strerror(EISDIR))};
    const QByteArray point = QFile::encodeName(m_mountPoint);
    QVERIFY2(mount("tmpfs", point.constData(), "tmpfs", 0, "size=16m") == 0, qPrintable(errnoText()));
    SettingsModel::instance()->setModDownloadPath(m_mountPoint, false);
    const Published &mod = m_mods.at(0);
    const QString seedFile = RigFiles::largestFile(mod.seedFolder);
    const QString file = m_mountPoint + '/' + mod.name + '/' + QDir(mod.seedFolder).relativeFilePath(seedFile);
    const auto replaceByFolder = [&] {
        QFile::remove(file);
        return DeltaFixtures::writeFile(file + "/in the way", "x");
    };

    QVERIFY(m_fix.rig->start());
    LibTorrentApi *engine = m_fix.rig->engine();
    const auto add = [&] { m_fix.rig->on([&] { engine->addFolder(mod.key, mod.name); }); };
    if (when == "before") {
        QVERIFY(replaceByFolder());
    } else {
        add();
        QVERIFY(m_fix.rig->waitReady(mod.key));
        QVERIFY(replaceByFolder());
    }
    LogCapture log;
    if (when == "check") {
        QVERIFY(m_fix.rig->on([&] { return engine->checkFolder(mod.key); }));
    } else if (when == "restart") {
        m_fix.rig->stop();
        QVERIFY(m_fix.rig->start());
        engine = m_fix.rig->engine();
        add();
    } else {
        add();
    }
    QString reason;
    const auto shows = [&] {
        return m_fix.rig->on([&] {
            return engine->folderError(mod.key) == reason && !engine->folderDownloading(mod.key)
                && !engine->folderReady(mod.key) && !engine->folderQueued(mod.key);
        });
    };
    QVERIFY2(TestWait::waitUntil([&] {
                 reason = m_fix.rig->on([&] { return engine->folderError(mod.key); });
                 return reasons.contains(reason) && shows();
             }, 30000),
             qPrintable(reason + '\n' + logProblems(log)));
    // The log names the file and what failed on it.
    const QStringList failed = log.matching(" " + file + " failed: " + reason + "; " + mod.name);
    QVERIFY2(failed.size() == 1, qPrintable(logProblems(log)));
    QVERIFY2(failed.first().startsWith("Opening ") || failed.first().startsWith("Reading ")
                 || failed.first().startsWith("Writing "),
             qPrintable(failed.first()));

    // Several intervals go by: the torrent is not let loose on the same error again.
    const bool changed = TestWait::waitUntil([&] {
        return !shows() || log.contains("takes writes again") || log.matching(file + " failed: ").size() > 1;
    }, 3000);
    QVERIFY2(!changed, qPrintable(m_fix.rig->on([&] { return engine->folderError(mod.key); }) + '\n'
                                  + logProblems(log) + '\n' + log.matching("takes writes again").join('\n')));

    QVERIFY(QDir(file).removeRecursively());
    QVERIFY2(m_fix.rig->waitReady(mod.key, 60000),
             qPrintable(m_fix.rig->on([&] { return engine->folderError(mod.key); }) + '\n' + logProblems(log)));
    QCOMPARE(RigFiles::treeDifference(mod.seedFolder, m_mountPoint + '/' + mod.name), QString());
    QVERIFY2(m_fix.rig->on([&] { return engine->folderError(mod.key); }).isEmpty(), qPrintable(logProblems(log)));
}

// A delta patch torrent that fills its folder: the mod waiting for it says why, in the file
// system's words, and goes on once the folder has room, through the patch.
void TestLibTorrentApiDiskFull::patchTorrentWaitsForRoomLikeTheMods()
{
    using namespace DeltaFixtures;
    const QString name = QStringLiteral("@patched");
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // A patch of about 1.5 MiB of new bytes, three times what its folder takes.
    QVERIFY(writeModVersions(work.path(), name, 2 * 1024 * 1024, 0, 1536 * 1024, 77));
    const QString publish = work.filePath("publish");
    QVERIFY(QDir().mkpath(publish));
    DeltaPatcher generator(publish);
    QVERIFY(generator.delta(work.filePath("old/" + name), work.filePath("new/" + name)));
    const QString archive = name + ".0." + computeDeltaHash(work.filePath("old/" + name)) + ".7z";
    QVERIFY(QFileInfo(publish + '/' + archive).size() > 1024 * 1024);

    const QByteArray modTorrent = TestSeeder::makeTorrent(work.filePath("new/" + name), m_fix.tracker->announceUrl());
    QVERIFY(!m_fix.seeder->seed(modTorrent, work.filePath("new")).is_all_zeros());
    const QByteArray patchTorrent = TestSeeder::makeFileTorrent(publish + '/' + archive, m_fix.tracker->announceUrl());
    QVERIFY(!m_fix.seeder->seed(patchTorrent, publish).is_all_zeros());
    m_fix.http.setRoute("/mods/" + name + ".torrent", modTorrent);
    m_fix.http.setRoute("/patches/" + archive + ".torrent", patchTorrent);
    const QString key = m_fix.http.url("/mods/" + name + ".torrent");
    const QList<QString> deltaUrls{m_fix.http.url("/patches/" + archive + ".torrent")};

    // The mod's old version in a folder with room; the patches folder a small tmpfs.
    SettingsModel *settings = SettingsModel::instance();
    settings->setModDownloadPath(m_mountPoint, false);
    QVERIFY(copyTree(work.filePath("old/" + name), m_mountPoint + '/' + name));
    const QByteArray patches = QFile::encodeName(settings->patchesPath());
    QVERIFY(QDir().mkpath(settings->patchesPath()));
    QVERIFY2(mount("tmpfs", patches.constData(), "tmpfs", 0, "size=512k") == 0, qPrintable(errnoText()));
    const auto unmountPatches = qScopeGuard([&] { umount2(patches.constData(), MNT_DETACH); });
    settings->setDeltaPatchingEnabled(true);
    const auto patchingOff = qScopeGuard([&] { settings->setDeltaPatchingEnabled(false); });
    LogCapture log;
    QVERIFY(m_fix.rig->start(&deltaUrls));
    LibTorrentApi *engine = m_fix.rig->engine();
    QCOMPARE(m_fix.rig->on([&] { return engine->addFolder(key, name); }), false);

    const QString noSpace = QString::fromLocal8Bit(std::strerror(ENOSPC));
    QVERIFY2(TestWait::waitUntil([&] {
                 return m_fix.rig->on([&] {
                     return engine->folderDownloadingPatches(key) && engine->folderError(key) == noSpace;
                 });
             }, 30000),
             qPrintable(m_fix.rig->on([&] { return engine->folderError(key); }) + '\n' + logProblems(log)));

    QVERIFY2(mount("tmpfs", patches.constData(), "tmpfs", MS_REMOUNT, "size=16m") == 0, qPrintable(errnoText()));
    QVERIFY2(m_fix.rig->waitReady(key, 90000),
             qPrintable(m_fix.rig->on([&] { return engine->folderError(key); }) + '\n' + logProblems(log)));
    QCOMPARE(RigFiles::treeDifference(work.filePath("new/" + name), m_mountPoint + '/' + name), QString());
    // Through its patch, not by downloading the whole mod instead.
    QVERIFY2(log.contains("Delta patching successful! targetPath = " + m_mountPoint + '/' + name),
             qPrintable(logProblems(log)));
}

QTEST_GUILESS_MAIN(TestLibTorrentApiDiskFull)
#include "tst_libtorrentapi_diskfull.moc"
