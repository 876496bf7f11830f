/*
 * Exercises the one settings store of the process through its setters and getters, and compares
 * the results with the ini file, the log and what reaches the sync engine or the folder mover.
 * Those two are replaced by recorders, put into global pointers by the tests that need them. The
 * program folder and the home folder must be fixed in the environment before the store is first
 * made. Tests share the store and its file, so each sets the values it depends on or relies on its
 * place in the order.
 */
#include <thread>
#include <vector>

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "LogCapture.h"
#include "RecordingSync.h"
#include "foundation/Global.h"
#include "foundation/IModFolderMover.h"
#include "foundation/SettingsKeys.h"
#include "foundation/SettingsModel.h"
#include "sync/ISync.h"

namespace {
// Reads the bytes without QSettings, whose objects share cached values within a process, so the
// result is what is really on disk. A file that cannot be opened gives an empty array, on which a
// contains check fails.
QByteArray fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class TestSettingsModel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    // QtTest runs the slots in the order of their declaration. This one stays ahead of the others
    // because it expects a store nobody has written to.
    void firstStartDefaults();
    void storedTextsNormalised();
    void folderSetters_data();
    void folderSetters();
    void tickKeys_data();
    void tickKeys();
    void limits_data();
    void limits();
    void port_data();
    void port();
    void deltaPatchingWithoutEngine();
    void downloadPath();
    void derivedPaths();
    void writtenThrough();
    void garbageFileWrittenAnew();
    void concurrentUse();

private:
    QString path(const QString &relative) const { return m_base.filePath(relative); }
    SettingsModel *store() const { return SettingsModel::instance(); }

    QTemporaryDir m_base;
    // Also the folder each path discovery falls back to in this set-up, hence the expected value
    // of many checks.
    QString m_program;
};

void TestSettingsModel::initTestCase()
{
    QVERIFY(m_base.isValid());
    m_program = path(QStringLiteral("program"));
    qputenv("MORVANE_HOME", m_program.toLocal8Bit());
    // An empty home: no Steam, no TeamSpeak 3; every discovery falls back to the program folder.
    QVERIFY(QDir().mkpath(path(QStringLiteral("home"))));
    qputenv("HOME", path(QStringLiteral("home")).toLocal8Bit());
    // The relative folder in folderSetters is resolved against this directory.
    QVERIFY(QDir::setCurrent(m_base.path()));

    // First made by a worker thread, the store still belongs to the main thread, where the slots
    // connected from widgets must run.
    SettingsModel *fromWorker = nullptr;
    std::thread worker([&fromWorker] { fromWorker = SettingsModel::instance(); });
    // The join orders the worker's write to fromWorker before the reads below, so a plain pointer
    // is enough.
    worker.join();
    QCOMPARE(fromWorker, SettingsModel::instance());
    QCOMPARE(fromWorker->thread(), QThread::currentThread());
    QCOMPARE(store()->fileName(), m_program + QStringLiteral("/settings/Morvane/Morvane.ini"));
}

void TestSettingsModel::cleanup()
{
    // Runs after a failed test too. The recorders are locals of the test functions, so a pointer
    // left in place would lead the next test to a destroyed object.
    syncInstance.store(nullptr);
    treeModelInstance.store(nullptr);
}

void TestSettingsModel::firstStartDefaults()
{
    LogCapture log;
    // The first call finds nothing, stores the default and logs it; the second finds the stored
    // value. The message is therefore expected once, not twice.
    QCOMPARE(store()->arma3Path(), m_program);
    QCOMPARE(store()->arma3Path(), m_program);
    QCOMPARE(store()->teamSpeak3Path(), m_program);
    QCOMPARE(store()->modDownloadPath(), m_program);
    QCOMPARE(store()->steamPath(), m_program);
    QCOMPARE(log.matching(QStringLiteral("Setting default value ") + m_program + QStringLiteral(" for arma3Dir")).size(), 1);
    QCOMPARE(log.matching(QStringLiteral("Setting default value ") + m_program + QStringLiteral(" for teamSpeak3Path")).size(), 1);
    QVERIFY(log.contains(QStringLiteral("Unable to find path for arma 3 Using default: ") + m_program));
    QVERIFY(log.contains(QStringLiteral("Unable to find path for Steam Using default: ") + m_program));

    // Only the Arma 3 and TeamSpeak 3 defaults are written back. The download and Steam folders
    // leave no key, so a fallback there is not mistaken for a choice the user made.
    const QSettings file(store()->fileName(), QSettings::IniFormat);
    QCOMPARE(file.value(SettingsKeys::arma3Dir).toString(), m_program);
    QCOMPARE(file.value(SettingsKeys::teamSpeak3Path).toString(), m_program);
    QVERIFY(!file.contains(SettingsKeys::modDownloadPath));
    QVERIFY(!file.contains(SettingsKeys::steamPath));

    QCOMPARE(store()->launchParameters(), QStringLiteral("-noSplash -world=empty -skipIntro"));
    QCOMPARE(store()->port(), QStringLiteral("41000"));
    QCOMPARE(store()->maxDownload(), QString());
    QCOMPARE(store()->maxUpload(), QString());
    QVERIFY(!store()->maxDownloadEnabled());
    QVERIFY(!store()->maxUploadEnabled());
    QVERIFY(!store()->portEnabled());
    QVERIFY(store()->versionCheckEnabled());
    QVERIFY(!store()->deltaPatchingEnabled());
    QVERIFY(!store()->isTicked(QString(), QStringLiteral("never stored")));
    QCOMPARE(store()->processed(QStringLiteral("@never")), QString());
}

void TestSettingsModel::storedTextsNormalised()
{
    QSettings file(store()->fileName(), QSettings::IniFormat);
    // An empty stored text has to count as not set, so the default is stored and logged again. The
    // value is written through a second QSettings object on the store's own file.
    file.setValue(SettingsKeys::arma3Dir, QString());
    file.sync();
    LogCapture log;
    QCOMPARE(store()->arma3Path(), m_program);
    QVERIFY(log.contains(QStringLiteral("Setting default value ") + m_program + QStringLiteral(" for arma3Dir")));

    // Neither Steam folder of this test exists, yet both are accepted: unlike the setters in
    // folderSetters, this one only rewrites the text. Backslashes become slashes.
    store()->setSteamPath(QStringLiteral("C:\\Games\\Steam"));
    QCOMPARE(store()->steamPath(), QStringLiteral("C:/Games/Steam"));
    store()->setSteamPath(QStringLiteral("\\\\?\\D:\\Steam"));
    QCOMPARE(store()->steamPath(), QStringLiteral("D:/Steam"));
    store()->resetSteamPath();
    QCOMPARE(store()->steamPath(), m_program);
}

void TestSettingsModel::folderSetters_data()
{
    QTest::addColumn<bool>("teamSpeak");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("stored");

    // The stored folder before each row is "current"; stored is the folder afterwards.
    for (const bool teamSpeak : {false, true}) {
        const char *prefix = teamSpeak ? "TeamSpeak 3: " : "Arma 3: ";
        const auto row = [prefix](const char *name) -> QTestData & { return QTest::newRow(qPrintable(QString::fromLatin1(prefix) + QLatin1String(name))); };
        row("the same text") << teamSpeak << "current" << "current";
        row("the same folder with a trailing slash") << teamSpeak << "current/" << "current";
        // Comparing texts would take the link for a new folder; the setter has to compare the
        // folders they lead to.
        row("the same folder through a link") << teamSpeak << "currentLink" << "current";
        row("a file") << teamSpeak << "file" << "current";
        row("a missing folder") << teamSpeak << "missing" << "current";
        // proc refuses new files even to root, whereas a folder without write permission would
        // still accept them from root.
        row("a folder nothing can be created in") << teamSpeak << "/proc" << "current";
        row("an empty text") << teamSpeak << "" << "current";
        row("another folder") << teamSpeak << "other" << "other";
        // CURRENT is a real folder of its own here, so this is a change and not another spelling.
        row("another folder in other letter case") << teamSpeak << "CURRENT" << "CURRENT";
        // The test strips the marker "rel:", and the setter receives just "other".
        row("relative: stored absolute") << teamSpeak << "rel:other" << "other";
    }
}

void TestSettingsModel::folderSetters()
{
    QFETCH(bool, teamSpeak);
    QFETCH(QString, input);
    QFETCH(QString, stored);

    for (const char *folder : {"current", "other", "CURRENT"})
        QVERIFY(QDir().mkpath(path(QString::fromLatin1(folder))));
    // From the second row on the link exists already and this call fails without effect, which is
    // why its result is not checked.
    QFile::link(path(QStringLiteral("current")), path(QStringLiteral("currentLink")));
    QFile file(path(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    const auto set = [this, teamSpeak](const QString &value) {
        teamSpeak ? store()->setTeamSpeak3Path(value) : store()->setArma3Path(value);
    };
    const auto get = [this, teamSpeak] { return teamSpeak ? store()->teamSpeak3Path() : store()->arma3Path(); };
    set(path(QStringLiteral("current")));
    QCOMPARE(get(), path(QStringLiteral("current")));

    // Three forms of input: "/proc" and the empty text go in unchanged, "rel:other" becomes
    // "other", and "current/" becomes "<base>/current/".
    const QString given = input.startsWith(QLatin1Char('/')) || input.isEmpty() ? input
                          : input.startsWith(QLatin1String("rel:")) ? input.mid(4)
                                                                     : path(input);
    // Capturing starts only now. If the row before ended at "current", setting it again above has
    // already logged the very warning that is checked below.
    LogCapture log;
    set(given);
    QCOMPARE(get(), path(stored));
    const QString warning = (teamSpeak ? QStringLiteral("Failed to save TeamSpeak 3 path: ")
                                       : QStringLiteral("Failed to save Arma 3 path: ")) + given;
    // A refused folder and an unchanged one get the same warning, so each row that ends at
    // "current" expects it. The warning quotes the input as given, not its cleaned form.
    QCOMPARE(log.contains(warning), stored == QLatin1String("current"));
}

// The key column is the name expected in the ini file: "<repository>/checked" without a mod,
// "<mod>/<repository>ticked" with one, with no separator before "ticked". Existing files depend on
// these names, so a changed scheme would lose the user's ticks.
void TestSettingsModel::tickKeys_data()
{
    QTest::addColumn<QString>("mod");
    QTest::addColumn<QString>("repository");
    QTest::addColumn<QString>("key");

    // The three characters "/| " together become one underscore, so "A/| B" gives "A_B". A slash
    // or a blank by itself is kept, as the next two rows show.
    QTest::newRow("repository, slash-bar-blank rewritten") << "" << "A/| B" << "A_B/checked";
    QTest::newRow("optional mod, blank kept") << "ace" << "Main Repo" << "ace/Main Repoticked";
    QTest::newRow("lone slash adds a level") << "" << "A/B" << "A/B/checked";
    // Names as the repository document gives them; the settings object stores such keys with
    // one "/" for "//" and without a leading or trailing one.
    QTest::newRow("doubled slash") << "" << "C//D" << "C/D/checked";
    QTest::newRow("leading slash") << "" << "/Lead" << "Lead/checked";
    QTest::newRow("trailing slash") << "" << "Trail/" << "Trail/checked";
    QTest::newRow("optional mod, trailing slash") << "@tfar/" << "Main" << "@tfar/Mainticked";
}

void TestSettingsModel::tickKeys()
{
    QFETCH(QString, mod);
    QFETCH(QString, repository);
    QFETCH(QString, key);

    LogCapture log;
    QVERIFY(!store()->isTicked(mod, repository));
    store()->setTicked(mod, repository, true);
    QVERIFY(store()->isTicked(mod, repository));
    // Read through a separate object under the expected key, so the check covers the name in the
    // file and not only that the store agrees with itself.
    QCOMPARE(QSettings(store()->fileName(), QSettings::IniFormat).value(key).toBool(), true);
    store()->setTicked(mod, repository, false);
    QVERIFY(!store()->isTicked(mod, repository));
    // The second round starts from a stored false, where the first started from a missing key.
    store()->setTicked(mod, repository, true);
    QVERIFY(store()->isTicked(mod, repository));
    store()->setTicked(mod, repository, false);
    QVERIFY(!store()->isTicked(mod, repository));
    QCOMPARE(QSettings(store()->fileName(), QSettings::IniFormat).value(key).toBool(), false);
    QCOMPARE(log.withSeverity(QStringLiteral("error")), QStringList());
}

void TestSettingsModel::limits_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("storedText");
    QTest::addColumn<int>("passed");

    // Before each row the stored limit is "100"; passed -1 means nothing reached the engine.
    for (const bool upload : {false, true}) {
        const char *prefix = upload ? "upload: " : "download: ";
        const auto row = [prefix](const char *name) -> QTestData & { return QTest::newRow(qPrintable(QString::fromLatin1(prefix) + QLatin1String(name))); };
        row("500, enabled") << upload << "500" << true << "500" << 500;
        // The text is kept although the limit is off; the engine gets 0, the same value as for an
        // empty text.
        row("500, disabled") << upload << "500" << false << "500" << 0;
        row("empty, enabled: no limit") << upload << "" << true << "" << 0;
        // This row and the next stand on either side of the bound, so a bound moved by one fails
        // one of them.
        row("largest accepted") << upload << "2097151" << true << "2097151" << 2097151;
        row("one more is refused") << upload << "2097152" << true << "100" << -1;
        // Has to be refused as a whole; cut down to 32 bits it could pass for an ordinary limit.
        row("beyond 32 bits is refused") << upload << "99999999999" << true << "100" << -1;
        row("negative is refused") << upload << "-5" << true << "100" << -1;
        row("not a number is refused") << upload << "abc" << true << "100" << -1;
    }
}

void TestSettingsModel::limits()
{
    QFETCH(bool, upload);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(QString, storedText);
    QFETCH(int, passed);

    RecordingSync sync;
    // Installed before the first setter, so the set-up calls reach the recorder instead of logging
    // a missing engine. They are cleared again before the call under test.
    syncInstance.store(&sync);
    upload ? store()->setMaxUploadEnabled(enabled) : store()->setMaxDownloadEnabled(enabled);
    upload ? store()->setMaxUpload(QStringLiteral("100")) : store()->setMaxDownload(QStringLiteral("100"));
    sync.calls.clear();

    LogCapture log;
    upload ? store()->setMaxUpload(text) : store()->setMaxDownload(text);
    QCOMPARE(upload ? store()->maxUpload() : store()->maxDownload(), storedText);
    const QString call = QString::fromLatin1(upload ? "up %1" : "down %1").arg(passed);
    // A refused text must not reach the engine at all, not even as a repeat of the old limit. When
    // accepted, exactly one call is expected, for example "down 500".
    QCOMPARE(sync.calls, passed < 0 ? QStringList() : QStringList{call});
    QCOMPARE(log.contains(QStringLiteral("Refused")), passed < 0);
}

void TestSettingsModel::port_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("storedPort");
    QTest::addColumn<bool>("storedEnabled");
    QTest::addColumn<QStringList>("calls");

    // Before each row: port 45000, enabled.
    QTest::newRow("enabled") << "50000" << true << "50000" << true << QStringList{"port 50000"};
    // The chosen port is stored for later, but the engine is told the default 41000.
    QTest::newRow("disabled: the default port applies") << "50000" << false << "50000" << false << QStringList{"port 41000"};
    QTest::newRow("highest") << "65535" << true << "65535" << true << QStringList{"port 65535"};
    QTest::newRow("zero refused") << "0" << true << "45000" << true << QStringList{};
    QTest::newRow("too high refused") << "65536" << true << "45000" << true << QStringList{};
    QTest::newRow("not a number refused") << "x" << true << "45000" << true << QStringList{};
    // The flag stays true although false was passed: a refused port leaves both values as they
    // were.
    QTest::newRow("empty refused") << "" << false << "45000" << true << QStringList{};
}

void TestSettingsModel::port()
{
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(QString, storedPort);
    QFETCH(bool, storedEnabled);
    QFETCH(QStringList, calls);

    RecordingSync sync;
    syncInstance.store(&sync);
    // Gives each row the same start, whatever the row before stored. Its own engine call is
    // cleared below.
    store()->setPort(QStringLiteral("45000"), true);
    sync.calls.clear();

    LogCapture log;
    store()->setPort(text, enabled);
    QCOMPARE(store()->port(), storedPort);
    QCOMPARE(store()->portEnabled(), storedEnabled);
    QCOMPARE(sync.calls, calls);
    QCOMPARE(log.contains(QStringLiteral("Refused port")), calls.isEmpty());
}

void TestSettingsModel::deltaPatchingWithoutEngine()
{
    LogCapture log;
    // No engine is set at this point. The choice is stored all the same, and the engine that could
    // not be told is logged as one error.
    store()->setDeltaPatchingEnabled(true);
    QVERIFY(store()->deltaPatchingEnabled());
    QCOMPARE(log.withSeverity(QStringLiteral("error")).size(), 1);
    QVERIFY(log.withSeverity(QStringLiteral("error")).first().startsWith(QStringLiteral("Sync is null! ")));
    store()->applyBandwidthLimits();
    // One message from the setter above plus two from applyBandwidthLimits() make three.
    QCOMPARE(log.matching(QStringLiteral("Sync is null!")).size(), 3);

    RecordingSync sync;
    syncInstance.store(&sync);
    store()->setDeltaPatchingEnabled(false);
    store()->setDeltaPatchingEnabled(true);
    // Only the two calls made with the engine present appear; the setting made without one is not
    // replayed.
    QCOMPARE(sync.calls, (QStringList{"delta off", "delta on"}));
}

void TestSettingsModel::downloadPath()
{
    const QString first = path(QStringLiteral("downloads"));
    const QString second = path(QStringLiteral("downloads2"));
    QVERIFY(QDir().mkpath(first));
    QVERIFY(QDir().mkpath(second));

    // Without a model (the command line before start-up) the folder is only stored.
    QVERIFY(store()->checkAndSetModDownloadPath(first).isEmpty());
    QCOMPARE(store()->modDownloadPath(), first);

    RecordingMover mover;
    treeModelInstance.store(&mover);
    mover.collisions = QStringList{second + QStringLiteral("/@ace")};
    LogCapture log;
    // A collision stops the change as a whole: the colliding paths are returned, the old folder
    // stays stored and the mover gets no move call.
    QCOMPARE(store()->checkAndSetModDownloadPath(second), mover.collisions);
    QCOMPARE(store()->modDownloadPath(), first);
    QVERIFY(log.contains(QStringLiteral("Mod collisions noticed:  [") + second + QStringLiteral("/@ace]")));
    QCOMPARE(mover.calls, QStringList{QStringLiteral("collisions ") + second});

    mover.calls.clear();
    mover.collisions.clear();
    QVERIFY(store()->checkAndSetModDownloadPath(second).isEmpty());
    QCOMPARE(store()->modDownloadPath(), second);
    // The order counts: collisions are looked for before anything is moved.
    QCOMPARE(mover.calls, (QStringList{QStringLiteral("collisions ") + second, "move 1"}));

    // The stored folder again, spelled otherwise: no change, nothing moves.
    mover.calls.clear();
    store()->setModDownloadPath(second + QStringLiteral("/."), false);
    QVERIFY(mover.calls.isEmpty());
    QVERIFY(log.contains(QStringLiteral("Failed to set mod download path. modDownloadPath() = ") + second
                         + QStringLiteral(" path = ") + second + QStringLiteral("/.")));

    store()->setModDownloadPath(first, false);
    // The number after "move" is 0 for a setter called with false and 1 for
    // checkAndSetModDownloadPath() and the reset.
    QCOMPARE(mover.calls, QStringList{"move 0"});
    store()->resetModDownloadPath();
    QCOMPARE(store()->modDownloadPath(), m_program);
    // The calls were not cleared in between, so the list holds the setter's move and then the
    // reset's.
    QCOMPARE(mover.calls, (QStringList{"move 0", "move 1"}));
}

void TestSettingsModel::derivedPaths()
{
    QVERIFY(QDir().mkpath(path(QStringLiteral("D/Mods"))));
    store()->setModDownloadPath(path(QStringLiteral("D/Mods")), false);
    // The patches folder moves with the download folder, while the sync data stays below the
    // program folder.
    QCOMPARE(store()->patchesPath(), path(QStringLiteral("D/Mods/morvane_patches")));
    QCOMPARE(SettingsModel::syncDataPath(), m_program + QStringLiteral("/settings/sync"));
}

void TestSettingsModel::writtenThrough()
{
    store()->setLaunchParameters(QStringLiteral("-window -written-through"));
    // Read straight after the setter, with no event loop in between. QSettings by itself may put
    // off writing, so this holds only if the setter writes the file before it returns.
    QVERIFY(fileText(store()->fileName()).contains("launchParameters=-window -written-through"));
    store()->setVersionCheckEnabled(false);
    QVERIFY(fileText(store()->fileName()).contains("versionCheckEnabled=false"));
    QVERIFY(!store()->versionCheckEnabled());
}

// A file that is no settings file, met by a write from the worker thread: the file is written
// anew with what could be read, the log says so and not that the write failed, later writes are
// judged on their own, and the file stays its owner's alone.
void TestSettingsModel::garbageFileWrittenAnew()
{
    // The pattern matches every text, so a warning printed by Qt during this test fails it, even
    // if all the values come out right.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    store()->setLaunchParameters(QStringLiteral("-before"));
    QFile file(store()->fileName());
    // Replaces the contents behind the store's back. Truncating keeps the file's permissions, so
    // those checked at the end show what the rewriting did.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The section header is never closed, which QSettings reports as a format error.
    QVERIFY(file.write("\x01\x02 \xff no settings here\n[General\nport=4") > 0);
    file.close();

    LogCapture log;
    std::thread worker([this] { store()->setLaunchParameters(QStringLiteral("-written-anew")); });
    worker.join();
    // No event loop runs inside the test, so deletions deferred to this thread are carried out
    // here, while a warning they cause can still fail the test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(log.matching(QStringLiteral("Failed to write settings file")), QStringList());
    QCOMPARE(log.matching(QStringLiteral("was not a valid settings file; it has been written anew")).size(), 1);
    QCOMPARE(store()->launchParameters(), QStringLiteral("-written-anew"));

    store()->setVersionCheckEnabled(true);
    // Still the one warning from the rewriting: this later write meets a valid file and adds none.
    QCOMPARE(log.withSeverity(QStringLiteral("warning")).size(), 1);
    QCOMPARE(log.withSeverity(QStringLiteral("error")), QStringList());
    QSettings reread(store()->fileName(), QSettings::IniFormat);
    QCOMPARE(reread.value(QStringLiteral("launchParameters")).toString(), QStringLiteral("-written-anew"));
    QCOMPARE(reread.status(), QSettings::NoError);
    // As a mode this is 0600. The User bits repeat the current user's rights and are masked out.
    QCOMPARE(QFile::permissions(store()->fileName()) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::ReadOwner | QFile::WriteOwner);
}

void TestSettingsModel::concurrentUse()
{
    // The main, worker and patcher threads all use the one store.
    constexpr int threads = 4;
    constexpr int rounds = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Each thread writes keys of its own, so it must always read back its own last value
        // although all of them share one store and one file.
        workers.emplace_back([this, t] {
            for (int i = 0; i < rounds; ++i) {
                const QString mod = QStringLiteral("@mod%1").arg(t);
                store()->setProcessed(mod, QString::number(i));
                store()->setTicked(mod, QStringLiteral("Repo"), i % 2 == 0);
                // A mismatch ends the worker early instead of using a QtTest check off the main
                // thread. Its counter then stops short of the last round, and the comparison after
                // the join fails.
                if (store()->processed(mod) != QString::number(i))
                    return;
                // The result is not needed: the call reads a value common to all threads while the
                // others are writing.
                store()->modDownloadPath();
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    for (int t = 0; t < threads; ++t) {
        const QString mod = QStringLiteral("@mod%1").arg(t);
        // The last round is i = 199, so "199" is expected, and as 199 is odd the last tick stored
        // is false.
        QCOMPARE(store()->processed(mod), QString::number(rounds - 1));
        QVERIFY(!store()->isTicked(mod, QStringLiteral("Repo")));
    }
}

QTEST_GUILESS_MAIN(TestSettingsModel)
#include "tst_settingsmodel.moc"
