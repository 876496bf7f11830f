/*
 * Checks how a tracker of running storage moves behaves, first on its own and then fed by a real
 * libtorrent session. Most tests play libtorrent's part by hand: they register a move under a key,
 * write files at the destination, poll for progress and then report success or failure. The last
 * test connects the alert handler's signals to the tracker and pops real alerts until the key is
 * no longer tracked. In both cases a move must be registered before its outcome is reported, and
 * progress changes only when the tracker is polled.
 */
#include <memory>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestSeeder.h"
#include "TestWait.h"
#include "sync/AlertHandler.h"
#include "sync/StorageMoveManager.h"

namespace {

// Mixed case in host, path and query lets the tests look the move up in other spellings. The query
// also gives the failure test a word, Token, that must not reach the log.
const QString mixedKey = QStringLiteral("http://Repo.Example/Mods/@CBA_A3.torrent?Token=AbC");

// Creates missing parent folders and replaces an existing file. Returns false when the file can't
// be opened or fewer than size bytes are accepted, so callers wrap it in QVERIFY to stop on a bad
// fixture.
bool writeBytes(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(size, 'm')) == size;
}

} // namespace

// QtTest runs each private slot as a test, except the one ending in _data, which supplies rows to
// its namesake. Every test builds its own manager, so none depends on the order they run in.
class TestStorageMoveManager : public QObject
{
    Q_OBJECT

private slots:
    void keysMatchInAnyLetterCase();
    void negativeTotalTakesTheSourceSize();
    void progressComesFromTheDiskButOnlyAnAlertEndsTheMove();
    void failureEndsTheMoveAndStaysAsTheError();
    void repeatedMoveEndsWithItsLastAlert();
    void moveWithoutProgressIsNamedAndCanBeEnded();
    void movesOfARealSessionEndOnItsAlerts_data();
    void movesOfARealSessionEndOnItsAlerts();
};

void TestStorageMoveManager::keysMatchInAnyLetterCase()
{
    StorageMoveManager manager;
    QVERIFY(manager.isEmpty());
    // Neither path has to exist here, because the total is given and not measured.
    manager.addMove(mixedKey, "/nonexistent/a/@cba", "/nonexistent/b/@cba", 1234);

    for (const QString &key : {mixedKey, mixedKey.toLower(), mixedKey.toUpper()}) {
        QVERIFY2(manager.contains(key), qPrintable(key));
        QCOMPARE(manager.totalBytes(key), 1234);
        QCOMPARE(manager.movedBytes(key), 0);
    }
    // Lookups ignore case, but keys() hands back the spelling that was registered.
    QCOMPARE(manager.keys(), QList<QString>{mixedKey});

    // Another key is not tracked and answers 0.
    QVERIFY(!manager.contains("http://repo.example/mods/@ace.torrent"));
    QCOMPARE(manager.totalBytes("http://repo.example/mods/@ace.torrent"), 0);
    QCOMPARE(manager.movedBytes("http://repo.example/mods/@ace.torrent"), 0);
    QVERIFY(manager.lastError(mixedKey).isEmpty());
}

void TestStorageMoveManager::negativeTotalTakesTheSourceSize()
{
    QTemporaryDir dir;
    QVERIFY(writeBytes(dir.filePath("a/@mod/addons/one.pbo"), 1000));
    QVERIFY(writeBytes(dir.filePath("a/@mod/two.txt"), 24));
    StorageMoveManager manager;
    // The files lie at two depths, so the measured size has to include subfolders: 1000 + 24 =
    // 1024. Registering as k and asking as K covers case folding for a one-letter key too.
    manager.addMove("k", dir.filePath("a/@mod"), dir.filePath("b/@mod"), -1);
    QCOMPARE(manager.totalBytes("K"), 1024);
}

void TestStorageMoveManager::progressComesFromTheDiskButOnlyAnAlertEndsTheMove()
{
    QTemporaryDir dir;
    const QString source = dir.filePath("old/@mod");
    const QString destination = dir.filePath("new/@mod");
    QVERIFY(writeBytes(source + "/addons/a.pbo", 3000));
    QVERIFY(writeBytes(source + "/addons/b.pbo", 1000));

    StorageMoveManager manager;
    manager.addMove(mixedKey, source, destination, 4000);
    manager.update();
    // The destination folder doesn't exist yet, which counts as zero bytes moved.
    QCOMPARE(manager.movedBytes(mixedKey), 0);

    QVERIFY(writeBytes(destination + "/addons/a.pbo", 3000));
    manager.update();
    QCOMPARE(manager.movedBytes(mixedKey), 3000);

    // Everything arrived and the source is gone: still moving until libtorrent confirms, since
    // the disk alone cannot tell a finished move from one that stopped half-way.
    QVERIFY(writeBytes(destination + "/addons/b.pbo", 1000));
    QVERIFY(writeBytes(destination + "/left-over.txt", 500)); // was there before the move
    QVERIFY(QDir(dir.filePath("old")).removeRecursively());
    manager.update();
    QVERIFY(manager.contains(mixedKey));
    // The destination now holds 3000 + 1000 + 500 = 4500 bytes, yet the reported progress must not
    // exceed the registered total of 4000.
    QCOMPARE(manager.movedBytes(mixedKey), 4000);

    manager.finishMove(mixedKey.toUpper());
    QVERIFY(!manager.contains(mixedKey));
    QVERIFY(manager.isEmpty());
    QCOMPARE(manager.movedBytes(mixedKey), 0);
    QVERIFY(manager.lastError(mixedKey).isEmpty());
}

void TestStorageMoveManager::failureEndsTheMoveAndStaysAsTheError()
{
    // Has to exist before failMove runs, since the warning is logged during that call.
    LogCapture log;
    StorageMoveManager manager;
    manager.addMove(mixedKey, "/data/old/@cba", "/data/new/@cba", 4000);
    manager.failMove(mixedKey.toLower(), "No space left on device: /data/new/@cba/addons/a.pbo");

    QVERIFY(!manager.contains(mixedKey));
    QVERIFY(manager.isEmpty());
    QCOMPARE(manager.lastError(mixedKey.toUpper()), QString("No space left on device: /data/new/@cba/addons/a.pbo"));
    // The error stays for every later status query, not just the first.
    QCOMPARE(manager.lastError(mixedKey), manager.lastError(mixedKey));
    const QStringList warnings = log.withSeverity("warning");
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().startsWith("Moving files to /data/new/@cba failed: No space left on device"));
    QVERIFY(!warnings.first().contains("Token")); // the key's query stays out of the log

    // The next attempt starts clean.
    manager.addMove(mixedKey, "/data/old/@cba", "/data/other/@cba", 4000);
    QVERIFY(manager.lastError(mixedKey).isEmpty());
    // A failure reported without any text must still leave a non-empty error, otherwise callers
    // couldn't tell it from success.
    manager.failMove(mixedKey, QString());
    QVERIFY(!manager.lastError(mixedKey).isEmpty());
    manager.clearError(mixedKey);
    QVERIFY(manager.lastError(mixedKey).isEmpty());
}

void TestStorageMoveManager::repeatedMoveEndsWithItsLastAlert()
{
    StorageMoveManager manager;
    manager.addMove(mixedKey, "/a/@m", "/b/@m", 10);
    // Registering the key again, in another spelling, while the first move is pending keeps one
    // entry and takes the new total, 20 in place of 10. The entry now waits for two answers.
    manager.addMove(mixedKey.toLower(), "/b/@m", "/c/@m", 20);
    QCOMPARE(manager.keys().size(), 1);
    QCOMPARE(manager.totalBytes(mixedKey), 20);

    // libtorrent answers each of the two moves: the first answer leaves the second running.
    manager.failMove(mixedKey, "Permission denied");
    QVERIFY(manager.contains(mixedKey));
    manager.finishMove(mixedKey);
    QVERIFY(!manager.contains(mixedKey));
    // The last move succeeded, so the earlier failure is no longer the folder's state.
    QVERIFY(manager.lastError(mixedKey).isEmpty());

    // An alert for a key that is not tracked changes nothing else.
    manager.finishMove("http://other/key.torrent");
    QVERIFY(manager.isEmpty());
}

void TestStorageMoveManager::moveWithoutProgressIsNamedAndCanBeEnded()
{
    QTemporaryDir dir;
    const QString destination = dir.filePath("new/@mod");
    StorageMoveManager manager;
    manager.addMove(mixedKey, dir.filePath("old/@mod"), destination, 4000);
    manager.update();
    QVERIFY(manager.stalledKeys(200).isEmpty());
    // Only a look at the destination made after the time shows that nothing arrived.
    QTest::qWait(300);
    // 300 ms have passed against a limit of 200, but update() hasn't run since the start, so the
    // move isn't reported yet.
    QVERIFY(manager.stalledKeys(200).isEmpty());
    // The comma expression is evaluated again on each retry, so every attempt polls the disk
    // before asking for stalled keys.
    QTRY_COMPARE_WITH_TIMEOUT((manager.update(), manager.stalledKeys(200)), QList<QString>{mixedKey}, 5000);

    // Bytes arriving at the destination are progress.
    QVERIFY(writeBytes(destination + "/addons/a.pbo", 1000));
    manager.update();
    QVERIFY(manager.stalledKeys(200).isEmpty());
    QCOMPARE(manager.destination(mixedKey.toUpper()), destination);

    // Ended whatever alerts it still awaits, with or without an error.
    manager.addMove(mixedKey, dir.filePath("old/@mod"), destination, 4000);
    manager.endMove(mixedKey.toLower(), "Moving files showed no progress");
    QVERIFY(manager.isEmpty());
    QCOMPARE(manager.lastError(mixedKey), QString("Moving files showed no progress"));
    manager.addMove(mixedKey, dir.filePath("old/@mod"), destination, 4000);
    manager.endMove(mixedKey);
    QVERIFY(manager.isEmpty());
    QVERIFY(manager.lastError(mixedKey).isEmpty());
}

void TestStorageMoveManager::movesOfARealSessionEndOnItsAlerts_data()
{
    QTest::addColumn<bool>("blocked");
    QTest::newRow("moved") << false;
    // We run as root, so a read-only folder would not stop the move: a regular file in the way
    // of the destination does.
    QTest::newRow("destination under a regular file") << true;
}

void TestStorageMoveManager::movesOfARealSessionEndOnItsAlerts()
{
    QFETCH(bool, blocked);

    QTemporaryDir dir;
    const QString oldParent = dir.filePath("old");
    ModFolderLayout layout;
    layout.dataBytes = 512 * 1024;
    const QByteArray torrent = TestSeeder::makeModFolder(oldParent, "@moved", layout);
    QVERIFY(!torrent.isEmpty());
    // Written for both rows, but only the blocked row uses it: blocker/sub can't be created while
    // blocker is a regular file.
    QVERIFY(writeBytes(dir.filePath("blocker"), 10));
    const QString newParent = blocked ? dir.filePath("blocker/sub") : dir.filePath("new");

    lt::session session(lt::session_params(TestSeeder::loopbackSettings()));
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(torrent.constData(), torrent.size()), lt::from_span);
    params.save_path = oldParent.toStdString();
    // With both flags cleared the torrent starts at once and isn't left to libtorrent's queueing.
    params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    const lt::torrent_handle handle = session.add_torrent(std::move(params));
    // Seeding means the files on disk have been checked, so the byte count read below covers the
    // whole torrent.
    QTRY_VERIFY_WITH_TIMEOUT(handle.status().state == lt::torrent_status::seeding, 10000);

    // Wired as the engine wires them: the handler's signals, mapped from handle to key.
    LogCapture log;
    AlertHandler handler;
    StorageMoveManager manager;
    // The connections are direct, as everything lives on one thread: the manager is already
    // updated when handleAlerts returns. The lambdas capture locals by reference, which all
    // outlive the alert loop.
    QObject::connect(&handler, &AlertHandler::storageMoved, &manager, [&](lt::torrent_handle h) {
        if (h == handle)
            manager.finishMove(mixedKey);
    });
    QObject::connect(&handler, &AlertHandler::storageMoveFailed, &manager,
                     [&](lt::torrent_handle h, const QString &error) {
                         if (h == handle)
                             manager.failMove(mixedKey, error);
                     });

    const qint64 total = handle.status().total_wanted_done;
    // Registered before move_storage, which only queues the work and reports later by alert. The
    // manager tracks the mod folder itself, while libtorrent is given its parent as the save path.
    manager.addMove(mixedKey, oldParent + "/@moved", newParent + "/@moved", total);
    handle.move_storage(newParent.toStdString());
    const bool ended = TestWait::waitUntil([&] {
        std::vector<lt::alert *> alerts;
        // Popped alerts stay valid only until the next pop_alerts call, so they are handled within
        // the same pass.
        session.pop_alerts(&alerts);
        handler.handleAlerts(alerts);
        manager.update();
        return !manager.contains(mixedKey);
    }, 15000);
    QVERIFY2(ended, qPrintable(log.records().join('\n')));

    if (blocked) {
        QVERIFY(log.contains("Received storage move failed alert: storage_moved_failed"));
        QVERIFY2(!manager.lastError(mixedKey).isEmpty(), "a failed move must leave an error");
        QVERIFY(QFile::exists(oldParent + "/@moved/mod.cpp"));
        // After a failed move the torrent must still point at the old folder, where its files
        // remain.
        QCOMPARE(QString::fromStdString(handle.status(lt::torrent_handle::query_save_path).save_path),
                 oldParent);
    } else {
        QVERIFY(log.contains("Received storage moved alert: storage_moved"));
        QVERIFY(log.matching("Received storage moved alert: ").first().contains("handleStorageMovedAlert"));
        QVERIFY(manager.lastError(mixedKey).isEmpty());
        QVERIFY(QFile::exists(newParent + "/@moved/mod.cpp"));
        QVERIFY(QFile::exists(newParent + "/@moved/empty.txt"));
        // The file must be gone from the old place, which tells a move from a copy.
        QVERIFY(!QFile::exists(oldParent + "/@moved/mod.cpp"));
    }
}

// Supplies main() with a QCoreApplication, enough for the timed waits without needing a display.
// The moc include below is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestStorageMoveManager)
#include "tst_storagemovemanager.moc"
