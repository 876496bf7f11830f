// The engine downloading into a download folder that cannot take the files: a tmpfs too small
// for the mods, or one mounted read-only, in a mount namespace of the test's own. Once the space
// is back (the tmpfs grown, or mounted writable again) both mods must end byte-identical to
// the seed, also when the engine was restarted in between.

#include <cerrno>
#include <cstring>
#include <memory>

#include <sched.h>
#include <sys/mount.h>

#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "foundation/SettingsModel.h"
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

private:
    Published publish(const QString &name, quint32 seed);
    bool addBoth();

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
    m_mountPoint = m_mounts.path() + '/' + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
    QVERIFY(QDir().mkpath(m_mountPoint));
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

    // Both say why they stopped, in the file system's words, and neither pretends to download.
    LibTorrentApi *engine = m_fix.rig->engine();
    const auto bothFail = [&] {
        return TestWait::waitUntil([&] {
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
    };
    QVERIFY2(bothFail(), qPrintable(m_fix.rig->on([&] {
        return m_mods[0].name + ": " + engine->folderError(m_mods[0].key) + "; " + m_mods[1].name + ": "
            + engine->folderError(m_mods[1].key);
    })));

    if (restartWhileFailing) {
        // The state saved now carries libtorrent's upload mode; the next run must still download.
        m_fix.rig->stop();
        QVERIFY(QFileInfo::exists(SettingsModel::syncDataPath()));
        QVERIFY(m_fix.rig->start());
        engine = m_fix.rig->engine();
        QVERIFY(addBoth());
        QVERIFY(bothFail());
    }

    QVERIFY2(mount("tmpfs", point.constData(), "tmpfs", MS_REMOUNT, "size=16m") == 0, qPrintable(errnoText()));
    for (const Published &mod : std::as_const(m_mods)) {
        QVERIFY2(m_fix.rig->waitReady(mod.key, 90000),
                 qPrintable(mod.name + ": " + m_fix.rig->on([&] { return engine->folderError(mod.key); })));
        QCOMPARE(RigFiles::treeDifference(mod.seedFolder, m_mountPoint + '/' + mod.name), QString());
        QCOMPARE(m_fix.rig->on([&] { return engine->folderError(mod.key); }), QString());
    }
}

QTEST_GUILESS_MAIN(TestLibTorrentApiDiskFull)
#include "tst_libtorrentapi_diskfull.moc"
