// The model's decision tables: a mod's status from what the engine says, progress texts, mod
// names, a repository's status from its mods', the "-mod=" lines and the masking of passwords in
// the launch line.

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "foundation/SettingsModel.h"
#include "model/Mod.h"
#include "model/ModName.h"
#include "model/Repository.h"
#include "model/SyncStatus.h"
#include "sync/ISync.h"

namespace {

// An engine that answers the folder questions from a set of flags and counts what it is asked.
class FlagSync final : public ISync
{
public:
    // A folder question is answered yes when its name is in this set and no otherwise. The names
    // must match the strings the overrides pass to has(), since a misspelt flag in a test row
    // simply reads as false.
    QSet<QString> flags;
    QString error;
    // Thirteen overrides count through has() and folderError() counts itself, fourteen in all. The
    // limit in modStatus() is the same number, so a decision that reaches the last question can't
    // have asked any of them twice. The overrides that return constants are not counted.
    int queries = 0;

    bool has(const char *flag)
    {
        ++queries;
        return flags.contains(QLatin1String(flag));
    }

    void mirrorDeltaPatches() override {}
    QList<QString> deltaUrls() override { return {}; }
    void disableDeltaUpdates() override {}
    void enableDeltaUpdates() override {}
    bool checkFolder(const QString &) override { return false; }
    QList<QString> folderKeys() override { return {}; }
    bool folderNoPeers(const QString &) override { return has("noPeers"); }
    bool folderMovingFiles(const QString &) override { return has("moving"); }
    bool folderReady(const QString &) override { return has("ready"); }
    bool folderQueued(const QString &) override { return has("queued"); }
    bool folderChecking(const QString &) override { return has("checking"); }
    bool folderDownloading(const QString &) override { return has("downloading"); }
    void setDeltaUrls(const QList<QString> &) override {}
    void moveFolder(const QString &, const QString &, bool) override {}
    void setFolderPaused(const QString &, bool) override {}
    bool folderPatching(const QString &) override { return has("patching"); }
    bool folderDownloadingPatches(const QString &) override { return has("downloadingPatches"); }
    bool folderExtractingPatch(const QString &) override { return has("extracting"); }
    void removeFolder(const QString &) override {}
    QSet<QString> folderFilesUpper(const QString &) override { return {}; }
    bool folderExists(const QString &) override { return has("exists"); }
    bool folderPaused(const QString &) override { return has("paused"); }
    QString folderError(const QString &) override
    {
        ++queries;
        return error;
    }
    QString folderPath(const QString &) override { return {}; }
    std::int64_t downloadSpeed() const override { return 0; }
    std::int64_t uploadSpeed() const override { return 0; }
    void setMaxUpload(int) override {}
    void setMaxDownload(int) override {}
    bool ready() const override { return true; }
    void setPort(int) override {}
    bool addFolder(const QString &, const QString &) override { return false; }
    void forceStartFolder(const QString &) override {}
    std::int64_t folderTotalSize(const QString &) override { return 0; }
    std::int64_t folderTotalWanted(const QString &) override { return 0; }
    std::int64_t folderTotalWantedDone(const QString &) override { return 0; }
    void removeUnusedFolders(const QSet<QString> &) override {}
    bool folderCheckingPatches(const QString &) override { return has("checkingPatches"); }
    bool folderFlushing(const QString &) override { return has("flushing"); }
};

using Action = Mod::StatusAction;

} // namespace

// QTest::addColumn and QFETCH match a column's type through Qt's metatype system, which this
// enters the enum into. The macro specialises a Qt template, so it stands at global scope, after
// the anonymous namespace has closed.
Q_DECLARE_METATYPE(Mod::StatusAction)

class TestModRules : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot once before the first test. The other slots pair up by name: X_data()
    // fills the table, then X() runs once for each of its rows.
    void initTestCase();

    void modStatus_data();
    void modStatus();
    void formatProgress_data();
    void formatProgress();
    void usableNames_data();
    void usableNames();
    void repositoryStatus_data();
    void repositoryStatus();
    void repositoryGracePeriod();
    void updateHeldBack_data();
    void updateHeldBack();
    void modLines_data();
    void modLines();
    void maskedArguments_data();
    void maskedArguments();

private:
    // A member rather than a local, because the directory is deleted with this object and has to
    // outlast every test.
    QTemporaryDir m_home;
};

void TestModRules::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Set before any test function runs, and so before this file first asks for
    // SettingsModel::instance(). Code that reads the variable after this point gets the temporary
    // directory.
    qputenv("MORVANE_HOME", m_home.path().toUtf8());
}

// Most rows raise several flags at once, because the order in which the conditions win is what
// they pin down. Swapping two checks in Mod::decideStatus() shows up as a row whose weaker flag
// won.
void TestModRules::modStatus_data()
{
    QTest::addColumn<bool>("wanted");
    // The status the mod shows before the decision. It is an input because the same engine answers
    // can lead to different results, as the two plain downloading rows and the "ready" rows show.
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("status");
    QTest::addColumn<Action>("action");

    const QString ready = SyncStatus::READY;
    const QString waiting = SyncStatus::WAITING;
    const QString starting = SyncStatus::STARTING;
    // An unwanted mod is Inactive whatever else holds: here the folder is ready, an error is
    // reported and the mod shows Ready.
    QTest::newRow("not wanted") << false << ready << QStringList{"exists", "ready"} << "disk full" << "Inactive" << Action::Set;
    // Without "exists" the engine doesn't know the folder. This row and the next differ only in
    // the engine's error text: a reason from the engine replaces the general message.
    QTest::newRow("unknown to the engine") << true << starting << QStringList{} << "" << "Error: Failed to load torrent" << Action::Set;
    QTest::newRow("refused by the engine: its reason")
        << true << starting << QStringList{} << "The torrent is named @b, not @a." << "Error: The torrent is named @b, not @a." << Action::Set;
    QTest::newRow("a move wins over an error") << true << ready << QStringList{"exists", "moving"} << "x" << "Moving files..." << Action::Set;
    QTest::newRow("error wins over Ready") << true << ready << QStringList{"exists", "ready", "paused"} << "No such file or directory"
                                           << "Error: No such file or directory" << Action::Set;
    QTest::newRow("error wins over Waiting") << true << waiting << QStringList{"exists", "ready"} << "No space left on device"
                                             << "Error: No space left on device" << Action::Set;
    QTest::newRow("error wins over downloading") << true << starting << QStringList{"exists", "downloading"} << "Permission denied"
                                                 << "Error: Permission denied" << Action::Set;
    // Queued wins over checking. The rows below continue the order: checking patches before
    // checking, checking before downloading, downloading patches before downloading.
    QTest::newRow("queued") << true << starting << QStringList{"exists", "queued", "checking"} << "" << "Queued" << Action::Set;
    QTest::newRow("checking patches") << true << starting << QStringList{"exists", "checkingPatches", "checking"} << ""
                                      << "Checking Patches..." << Action::Set;
    // Ready is not final: a mod that shows Ready goes back to Checking... once the engine checks
    // its folder again.
    QTest::newRow("checking") << true << ready << QStringList{"exists", "checking", "downloading"} << "" << "Checking..." << Action::Set;
    QTest::newRow("downloading patches") << true << starting << QStringList{"exists", "downloadingPatches", "downloading"} << ""
                                         << "Downloading Patch..." << Action::Set;
    // ResetProcessed belongs to the change into Downloading..., not to the state. With the same
    // flags, the next row already shows Downloading... and gets a plain Set, so the marker is
    // emptied once per download and not on each update.
    QTest::newRow("download begins: marker emptied") << true << "Checking..." << QStringList{"exists", "downloading"} << ""
                                                     << "Downloading..." << Action::ResetProcessed;
    QTest::newRow("download goes on") << true << "Downloading..." << QStringList{"exists", "downloading"} << ""
                                      << "Downloading..." << Action::Set;
    // Completion takes two decisions. A mod that shows Checking... with a ready folder first
    // becomes Waiting... (two rows down), and only from Waiting... does the next decision give
    // Ready with Complete. Work tied to Complete therefore runs on that one step.
    QTest::newRow("completion step") << true << waiting << QStringList{"exists", "ready"} << "" << "Ready" << Action::Complete;
    // The "ready" flag is absent here, so it is the current status alone that keeps Ready from
    // turning into Paused. The "paused" row below starts from Downloading... and does change.
    QTest::newRow("Ready stays when paused") << true << ready << QStringList{"exists", "paused"} << "" << "Ready" << Action::Set;
    QTest::newRow("complete: waiting") << true << "Checking..." << QStringList{"exists", "ready", "paused"} << "" << "Waiting..." << Action::Set;
    // Complete, its last writes not yet confirmed: the status the mod shows stays, and the marker
    // with it.
    QTest::newRow("complete, unflushed, after a check") << true << "Checking..." << QStringList{"exists", "flushing", "paused"} << ""
                                                        << "Checking..." << Action::Set;
    QTest::newRow("complete, unflushed, after a download") << true << "Downloading..." << QStringList{"exists", "flushing"} << ""
                                                           << "Downloading..." << Action::Set;
    // "noPeers" is raised too, and must not replace the shown status with No Peers while writes
    // are outstanding.
    QTest::newRow("complete, unflushed, after the start") << true << starting << QStringList{"exists", "flushing", "noPeers"} << ""
                                                          << starting << Action::Set;
    QTest::newRow("paused") << true << "Downloading..." << QStringList{"exists", "paused", "noPeers"} << "" << "Paused" << Action::Set;
    QTest::newRow("extracting patch") << true << starting << QStringList{"exists", "extracting", "patching"} << ""
                                      << "Extracting Patch..." << Action::Set;
    QTest::newRow("patching") << true << starting << QStringList{"exists", "patching", "noPeers"} << "" << "Patching..." << Action::Set;
    QTest::newRow("no peers") << true << starting << QStringList{"exists", "noPeers"} << "" << "No Peers" << Action::Set;
    // The folder exists but no other question is answered yes and there is no error text, which
    // leaves the bare prefix. Undetermined lets the caller tell this case from a real error, whose
    // action is Set.
    QTest::newRow("nothing applies") << true << starting << QStringList{"exists"} << "" << "Error: " << Action::Undetermined;
}

void TestModRules::modStatus()
{
    QFETCH(bool, wanted);
    QFETCH(QString, current);
    QFETCH(QStringList, flags);
    QFETCH(QString, error);
    QFETCH(QString, status);
    QFETCH(Action, action);

    // A new engine for each row, so the count starts at zero and no flag carries over.
    FlagSync engine;
    engine.flags = QSet<QString>(flags.cbegin(), flags.cend());
    engine.error = error;
    const Mod::StatusDecision decision = Mod::decideStatus(engine, QStringLiteral("http://host/@a.torrent"), current, wanted);
    QCOMPARE(decision.status, status);
    QCOMPARE(decision.action, action);
    // With the two byte counts of the update, within the sixteen questions a mod may ask each
    // second.
    QVERIFY2(engine.queries <= 14, qPrintable(QString::number(engine.queries)));
}

// Sizes are bytes and the text is in MiB (1048576 bytes). The expected texts fit one rule: round
// both up, then show one less for the done part while it is below the total. Half of ten MiB
// rounds to 5 and shows 4; 10485759 bytes round to 10 and show 9. So both numbers are equal only
// when the download is complete.
void TestModRules::formatProgress_data()
{
    QTest::addColumn<qint64>("wanted");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<QString>("text");

    QTest::newRow("complete") << qint64(10485760) << qint64(10485760) << "10 / 10";
    QTest::newRow("half") << qint64(10485760) << qint64(5242880) << "4 / 10";
    QTest::newRow("one MiB of ten") << qint64(10485760) << qint64(1048576) << "0 / 10";
    QTest::newRow("a byte short stays below") << qint64(10485760) << qint64(10485759) << "9 / 10";
    // A single byte rounds up to 1, so a tiny mod doesn't show as 0 / 0, which is the text for a
    // size of zero.
    QTest::newRow("rounded up") << qint64(1) << qint64(1) << "1 / 1";
    QTest::newRow("empty") << qint64(0) << qint64(0) << "0 / 0";
    // A negative count stands for unknown, and either one being negative is enough to replace the
    // whole text.
    QTest::newRow("total unknown") << qint64(-1) << qint64(0) << "???";
    QTest::newRow("done unknown") << qint64(10) << qint64(-1) << "???";
}

void TestModRules::formatProgress()
{
    QFETCH(qint64, wanted);
    QFETCH(qint64, done);
    QFETCH(QString, text);
    QCOMPARE(Mod::formatProgress(wanted, done), text);
}

// A name ends up in a path and in a "-mod=" line, where ';' separates paths and a newline
// separates lines. The refused names would leave their folder, split into two entries or start a
// line of their own.
void TestModRules::usableNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("usable");

    QTest::newRow("plain") << "@ace" << true;
    QTest::newRow("blanks and dots inside") << "@CUP Terrains - Core.v2" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("slash") << "@a/b" << false;
    QTest::newRow("leading slash") << "/@a" << false;
    // With the C++ escapes resolved the name is @a\..\b, so a backslash counts as a separator just
    // as a slash does.
    QTest::newRow("backslash") << "@a\\..\\b" << false;
    QTest::newRow("semicolon splits -mod=") << "@a;@b" << false;
    QTest::newRow("newline") << "@a\n-mod=@b" << false;
    QTest::newRow("escape") << "@a\x1b[2J" << false;
}

void TestModRules::usableNames()
{
    QFETCH(QString, name);
    QFETCH(bool, usable);
    QCOMPARE(ModName::isValid(name), usable);
}

// The mods' statuses arrive as a set, so neither their order nor how many mods share one matters.
// The mixed rows fix the precedence: downloading before patching, patching before checking, and an
// error before queued.
void TestModRules::repositoryStatus_data()
{
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QStringList>("mods");
    QTest::addColumn<QString>("status");

    QTest::newRow("unticked") << false << QStringList{"Downloading..."} << "Inactive";
    // Ticked with nothing to wait for is Ready, not Waiting...
    QTest::newRow("no mods") << true << QStringList{} << "Ready";
    QTest::newRow("ready and inactive") << true << QStringList{"Ready", "Inactive"} << "Ready";
    QTest::newRow("patch download and patching") << true << QStringList{"Downloading Patch...", "Patching..."} << "Downloading...";
    QTest::newRow("patching and checking") << true << QStringList{"Patching...", "Checking..."} << "Patching...";
    QTest::newRow("checking patches") << true << QStringList{"Checking Patches...", "Ready"} << "Checking...";
    QTest::newRow("moving") << true << QStringList{"Moving files...", "Ready"} << "Moving files...";
    // A mod's error carries its own text after "Error: ", so it has to be recognised by its
    // beginning. The repository shows only the word Error.
    QTest::newRow("error and queued") << true << QStringList{"Error: disk full", "Queued"} << "Error";
    QTest::newRow("bare error") << true << QStringList{"Error: "} << "Error";
    QTest::newRow("queued and paused") << true << QStringList{"Queued", "Paused"} << "Waiting...";
    QTest::newRow("no peers, extracting, starting") << true << QStringList{"No Peers", "Extracting Patch...", "Starting..."} << "Waiting...";
    // Statuses are compared with case: "ready" is not Ready and falls through to Waiting..., like
    // any mix that no other rule claims.
    QTest::newRow("ready in other case") << true << QStringList{"ready"} << "Waiting...";
}

void TestModRules::repositoryStatus()
{
    QFETCH(bool, ticked);
    QFETCH(QStringList, mods);
    QFETCH(QString, status);
    QCOMPARE(Repository::statusFor(QSet<QString>(mods.cbegin(), mods.cend()), ticked), status);
}

void TestModRules::repositoryGracePeriod()
{
    SettingsModel *settings = SettingsModel::instance();
    // Stored before the repositories are constructed, because each takes its tick from the
    // settings then: "Started" is never ticked through its own object, yet it begins in the grace
    // period.
    settings->setTicked(QString(), "Started", true);
    settings->setTicked(QString(), "Later", false);

    QElapsedTimer clock;
    // Started before the construction, so the clock is never behind the repository's own age. That
    // makes the lower bound checked after the wait hold without a tolerance.
    clock.start();
    Repository started("Started", "127.0.0.1", 2302, {});
    Repository later("Later", "127.0.0.1", 2302, {});
    QCOMPARE(later.status(), SyncStatus::INACTIVE);
    later.setTicked(true);
    // Ticked without a start: no grace period.
    QCOMPARE(later.status(), SyncStatus::READY);

    started.updateStatus();
    // On a slow machine the grace period may already be nearly over. The check is then skipped
    // instead of failing at random; the 500 ms are the margin.
    if (clock.elapsed() < Repository::gracePeriodMs - 500)
        QCOMPARE(started.status(), SyncStatus::WAITING);
    // The macro evaluates its expression again on each poll, so updateStatus() runs each time
    // before status() is read. The inner parentheses keep the comma from splitting the macro's
    // arguments. The 10000 ms must stay above Repository::gracePeriodMs.
    QTRY_COMPARE_WITH_TIMEOUT((started.updateStatus(), started.status()), SyncStatus::READY, 10000);
    QVERIFY(clock.elapsed() >= Repository::gracePeriodMs);

    // The click unticks the repository, and both the status and the progress text follow at once,
    // with no updateStatus() in between.
    started.checkboxClicked();
    QCOMPARE(started.status(), SyncStatus::INACTIVE);
    QCOMPARE(started.progressText(), QStringLiteral("???"));
}

void TestModRules::updateHeldBack_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<qint64>("idleMs");
    QTest::addColumn<bool>("holds");

    const qint64 fresh = 1000;
    // 300001 ms, one past five minutes. No row sits exactly on 300000, so the table leaves open
    // which side that value falls on.
    const qint64 stalled = 5 * 60 * 1000 + 1;
    const qint64 hour = 60 * 60 * 1000;
    // Work that ends by itself holds the update back however long it takes.
    QTest::newRow("checking") << "Checking..." << hour << true;
    QTest::newRow("checking patches") << "Checking Patches..." << hour << true;
    QTest::newRow("patching") << "Patching..." << hour << true;
    // Only the mod's own status and idle time are passed in, so an error elsewhere in the
    // repository can't release the update while this patch is being extracted.
    QTest::newRow("extracting, beside an error in its repository") << "Extracting Patch..." << hour << true;
    QTest::newRow("moving") << "Moving files..." << hour << true;
    // Work that waits for bytes holds it back only while the bytes come.
    QTest::newRow("downloading, fresh") << "Downloading..." << fresh << true;
    QTest::newRow("downloading, no byte for 5 minutes") << "Downloading..." << stalled << false;
    QTest::newRow("downloading patches, fresh") << "Downloading Patch..." << fresh << true;
    QTest::newRow("downloading patches, stalled") << "Downloading Patch..." << stalled << false;
    QTest::newRow("queued, fresh") << "Queued" << fresh << true;
    QTest::newRow("queued for 5 minutes") << "Queued" << stalled << false;
    QTest::newRow("starting, fresh") << "Starting..." << fresh << true;
    QTest::newRow("starting for 5 minutes") << "Starting..." << stalled << false;
    QTest::newRow("waiting, fresh") << "Waiting..." << fresh << true;
    QTest::newRow("no peers, fresh") << "No Peers" << fresh << true;
    QTest::newRow("no peers for 5 minutes") << "No Peers" << stalled << false;
    // Nothing to wait for.
    QTest::newRow("error") << "Error: Torrent download failed: Not Found" << fresh << false;
    QTest::newRow("bare error") << "Error: " << fresh << false;
    QTest::newRow("ready") << "Ready" << fresh << false;
    QTest::newRow("inactive") << "Inactive" << fresh << false;
    QTest::newRow("paused") << "Paused" << fresh << false;
}

void TestModRules::updateHeldBack()
{
    QFETCH(QString, status);
    QFETCH(qint64, idleMs);
    QFETCH(bool, holds);
    QCOMPARE(Mod::holdsBackUpdates(status, idleMs), holds);
}

void TestModRules::modLines_data()
{
    // The wanted length of each path in characters, without the separators.
    QTest::addColumn<QList<int>>("lengths");
    QTest::addColumn<int>("splits");

    QTest::newRow("none") << QList<int>{} << 0;
    // 5 + 100 + 1 + 200 = 306 characters, far below the limit.
    QTest::newRow("one line") << QList<int>{100, 200} << 0;
    // "-mod=" (5) + 4089 + ";" = 4095: the next path starts a new line.
    QTest::newRow("exactly at the limit") << QList<int>{4089, 10} << 1;
    // 5 + 2000 + 1 + 2088 = 4094 characters, so both paths still share a line.
    QTest::newRow("one below the limit") << QList<int>{2000, 2088} << 0;
    // Two paths take 5 + 1500 + 1 + 1500 = 3006 characters and a third would make 4507. Six paths
    // therefore fill three lines, which is two splits.
    QTest::newRow("several lines") << QList<int>{1500, 1500, 1500, 1500, 1500, 1500} << 2;
    // A path can't be cut, so the long one gets a line to itself, with a split before it and
    // another after it.
    QTest::newRow("a path longer than a line") << QList<int>{10, 5000, 10} << 2;
}

void TestModRules::modLines()
{
    QFETCH(QList<int>, lengths);
    QFETCH(int, splits);

    QStringList paths;
    for (int i = 0; i < lengths.size(); ++i) {
        // The index makes each path unique, so the final comparison also notices two paths that
        // changed places.
        const QString prefix = QStringLiteral("Z:\\mods\\@m%1_").arg(i);
        // The prefix alone has 12 characters for a one-digit index, so a wanted length of 10 is
        // clamped to no padding and gives a path of 12. The explicit type is needed because int
        // and qsizetype differ.
        paths << prefix + QString(std::max<qsizetype>(0, lengths[i] - prefix.size()), QLatin1Char('x'));
    }
    // Created before the call, so that the messages modLines() logs are captured.
    LogCapture log;
    const QString text = Repository::modLines(paths);
    QCOMPARE(log.matching("Mod parameter split because it exceeded 4096 character limit.").size(), splits);
    // Splitting an empty text still yields one empty line, which would fail the "-mod=" check
    // below.
    if (paths.isEmpty()) {
        QCOMPARE(text, QString());
        return;
    }
    const QStringList lines = text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), splits + 1);
    QStringList joined;
    for (const QString &line : lines) {
        QVERIFY(line.startsWith(QLatin1String("-mod=")));
        QVERIFY(!line.endsWith(QLatin1Char(';')));
        // Drops the five characters of "-mod=", leaving the paths of this line.
        const QStringList parts = line.mid(5).split(QLatin1Char(';'));
        // Only a line that holds a single path may be longer than the limit allows.
        QVERIFY2(line.size() <= Repository::modLineLimit - 1 || parts.size() == 1, qPrintable(QString::number(line.size())));
        joined << parts;
    }
    // Put together again, the lines give the same paths in the same order: none is lost, repeated
    // or cut at a split.
    QCOMPARE(joined, paths);
}

void TestModRules::maskedArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("masked");

    // Eight stars whatever the length, so the masked line doesn't reveal it: "s3cret" with six
    // characters and "typed" with five look the same.
    const QString stars = QStringLiteral("********");
    QTest::newRow("join parameter") << QStringList{"-connect=a", "-port=1", "-password=s3cret"} << "s3cret"
                                    << QStringList{"-connect=a", "-port=1", "-password=" + stars};
    // The parameter is recognised by name, in any case and with either number of dashes, even when
    // its value is not the known password. Its spelling is kept.
    QTest::newRow("other case, two dashes") << QStringList{"--PassWord=typed"} << "" << QStringList{"--PassWord=" + stars};
    // When the value is an argument of its own, the one after "-password" is masked and the list
    // keeps its length.
    QTest::newRow("separate value") << QStringList{"-password", "typed", "-world=empty"} << ""
                                    << QStringList{"-password", stars, "-world=empty"};
    // The known password is replaced wherever it occurs, even inside a longer value, and the text
    // around it stays.
    QTest::newRow("the server password elsewhere") << QStringList{"-name=s3cret", "-x=as3cretb"} << "s3cret"
                                                   << QStringList{"-name=" + stars, "-x=a" + stars + "b"};
    QTest::newRow("empty password changes nothing") << QStringList{"-noSplash", ""} << "" << QStringList{"-noSplash", ""};
}

void TestModRules::maskedArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, password);
    QFETCH(QStringList, masked);
    QCOMPARE(Repository::maskedArguments(arguments, password), masked);
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestModRules)
#include "tst_modrules.moc"
