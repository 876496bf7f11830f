/*
 * Runs DeltaPatcher against real 7za, xdelta3 and gzip processes on temporary folders: it
 * generates archives from two mod versions, applies one archive or a chain of them, and checks
 * that refused or failed patches leave the mod folder as it was. initTestCase builds the shared
 * input, one archive for a mod with an awkward name and three chained archives for "m", and later
 * tests read it through member fields. A test that must alter chain archives copies them into its
 * own folder first, so the shared set stays valid. The usual path is to write a version, patch it,
 * then compare contents or snapshots, log lines and leftover working folders.
 */
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "foundation/FileUtils.h"
#include "sync/DeltaArchiveCheck.h"
#include "sync/DeltaHash.h"
#include "sync/DeltaPatcher.h"
#include "sync/DeltaStaging.h"
#include "tst_deltafixtures.h"

using namespace DeltaFixtures;

namespace {

using Version = QMap<QString, QByteArray>;

// Keys are paths relative to folder, written in key order, and the first failed write stops the
// loop with the earlier files left in place. It returns a bool instead of using QVERIFY, because
// QVERIFY in a helper would return from the helper alone and the test would run on. Files already
// in folder that the map doesn't name are not touched.
bool writeVersion(const QString &folder, const Version &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!writeFile(folder + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

// Overwrites 1000 bytes starting at the given offset. The length stays the same as long as at +
// 1000 does not pass the end; closer to the end the array would grow. Tests that need the same
// size with different content depend on this: 5000 bytes changed at 10 touch bytes 10 to 1009 and
// remain 5000.
QByteArray changed(QByteArray bytes, qsizetype at, quint32 seed)
{
    const QByteArray patch = randomBytes(1000, seed);
    bytes.replace(at, patch.size(), patch);
    return bytes;
}

// Hidden working folders a patch run leaves beside the mod folder or in the output folder.
QStringList leftovers(const QString &folder)
{
    // The pattern has a wildcard on both sides, so it finds ".delta_work-1-abc" as well as
    // ".m.delta_work-1x2y". QDir::Hidden is required because the names begin with a dot. A folder
    // that doesn't exist also gives an empty list, so a mistyped path would pass a check for no
    // leftovers.
    return QDir(folder).entryList({QStringLiteral(".*delta_work*")},
                                  QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Calls the method by name through the meta-object. The direct connection runs it in the calling
// thread, so the patched signal has already been recorded when this returns. The returned bool
// says just that the method was found and called; whether the patch worked is the second argument
// of the signal.
bool invokePatchDirSync(DeltaPatcher &patcher, const QString &modPath)
{
    return QMetaObject::invokeMethod(&patcher, "patchDirSync", Qt::DirectConnection,
                                     Q_ARG(QString, modPath));
}

} // namespace

// Qt Test runs the private slots in the order declared, with initTestCase first, and calls a slot
// named with "_data" to fill the table for the test of that name. If initTestCase fails, the
// others are not run, so they can rely on the fields below being filled.
class TestDeltaPatcher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void roundTrip();
    void chain_data();
    void chain();
    void indexWithLeadingZeros();
    void plainLinePatchOfGzipFile();
    void starInModName();
    void leftoversOfKilledRuns();
    void sizeLimit_data();
    void sizeLimit();
    void quickToolPastTheLimit_data();
    void quickToolPastTheLimit();
    void smallDiskIsNotFilled_data();
    void smallDiskIsNotFilled();
    void failureLeavesModFolderAsItWas_data();
    void failureLeavesModFolderAsItWas();
    void hostileArchivesAreRefused_data();
    void hostileArchivesAreRefused();
    void generationRefusals();
    void listingChecks_data();
    void listingChecks();
    void unpackedTreeChecks();

private:
    QString path(const QString &rel) const { return m_root.filePath(rel); }

    QTemporaryDir m_home;
    // Parent of the folders in which tests patch mods, registered once with
    // FileUtils::addSafeSubpath in initTestCase. A test that patches somewhere else has to
    // register that place itself, as smallDiskIsNotFilled does.
    QTemporaryDir m_root;
    // Space, parentheses, "+" and "@" mean something to a shell, a pattern or a command line, so
    // the name shows whether it is passed on literally everywhere it is used.
    QString m_modName = QStringLiteral("@my mod (v2)+x");
    Version m_old;
    Version m_new;
    QString m_archive;
    // Version i is the state that archive m.i starts from and version i + 1 the state it leads to,
    // hence four versions for three archives. Tests that apply a single chain patch take 0 as the
    // start and 1 as the expected result.
    QList<Version> m_chainVersions;
    // Read directly by several tests. Renaming or damaging an archive in here would break the ones
    // that follow, so such tests work on a copyTree copy.
    QString m_chainOut;
};

void TestDeltaPatcher::initTestCase()
{
    QVERIFY(m_home.isValid() && m_root.isValid());
    qputenv("MORVANE_HOME", m_home.path().toUtf8());
    FileUtils::addSafeSubpath(m_root.path());

    // Old and new version of one mod: changed, added, removed, unchanged, emptied and gzip files,
    // and a file whose name changed only in letter case.
    const QByteArray pbo = randomBytes(200000, 1);
    // Hex digits carry four bits per byte, so gzip really shrinks this text, which it could not do
    // with random bytes. The 20000 bytes become 40000 characters, and the new version changes 1000
    // of them from 5000 on, well inside the text.
    const QByteArray text = randomBytes(20000, 4).toHex();
    m_old = {{"addons/a.pbo", pbo},
             {"addons/a.pbo.bisign", randomBytes(300, 2)},
             {"addons/b.pbo", randomBytes(50000, 3)},
             {"data/old_only.txt", "removed in the new version"},
             {"data/table.gz", gzipped(text, path("scratch1"))},
             {"shrunk.txt", "abc"},
             {"keep.vcdiff", "a file of that name, changed"},
             {"readme.txt", "read me"}};
    m_new = {{"addons/a.pbo", changed(pbo, 100000, 5) + randomBytes(10000, 6)},
             {"addons/a.pbo.bisign", randomBytes(300, 7)},
             {"addons/b.pbo", m_old.value("addons/b.pbo")},
             {"data/table.gz", gzipped(changed(text, 5000, 8), path("scratch2"))},
             {"shrunk.txt", ""},
             {"keep.vcdiff", "a file of that name, changed!"},
             {"docs/a.vcdiff.txt", ".vcdiff inside a new file's name"},
             // New, and named like the delta of an unchanged file beside it.
             {"addons/b.pbo.vcdiff", randomBytes(3000, 9)},
             {"README.txt", "read me"},
             {"extra/sub/new.txt", "a new file in a new folder"},
             {"zzz/late.txt", "sorts last"}};
    QVERIFY(!m_old.value("data/table.gz").isEmpty() && !m_new.value("data/table.gz").isEmpty());
    QVERIFY(writeVersion(path("old/") + m_modName, m_old));
    QVERIFY(writeVersion(path("new/") + m_modName, m_new));

    // A "delta_patch" folder that has nothing to do with the generation.
    QVERIFY(writeFile(path("out/other/delta_patch/stray.txt"), "stray"));
    LogCapture log;
    DeltaPatcher generator(path("out"));
    // The trailing "/" must not cost the mod its name.
    QVERIFY(generator.delta(path("old/") + m_modName + "/", path("new/") + m_modName));
    // The name is built from the mod's name, an index and the hash of the old version, since the
    // old state is what a patch is looked up by. The index is 0 because the output folder holds no
    // earlier archive of this mod.
    m_archive = path("out/") + m_modName + ".0." + computeDeltaHash(path("old/") + m_modName) + ".7z";
    QVERIFY2(QFileInfo(m_archive).isFile(), qPrintable(log.records().join('\n')));
    QCOMPARE(readFile(path("out/other/delta_patch/stray.txt")), QByteArray("stray"));
    QCOMPARE(leftovers(path("out")), QStringList());

    QByteArray listing;
    // With -slt each entry has its own "Path = " line, and -ba drops the header, whose "Path = "
    // line names the archive itself and would otherwise be counted as an entry. The prefix is
    // seven characters long, hence mid(7).
    QVERIFY(runTool("7za", {"l", "-slt", "-ba", m_archive}, QString(), &listing));
    QStringList entries;
    for (const QByteArray &line : listing.split('\n')) {
        if (line.startsWith("Path = "))
            entries << QString::fromUtf8(line.mid(7)).trimmed();
    }
    // This sort compares by character code, so upper case comes first and README.txt stands before
    // addons in the expected list.
    entries.sort();
    // Changed files appear as deltas with ".vcdiff" added, new files under their own names, and
    // unchanged or removed files (addons/b.pbo, data/old_only.txt) not at all. The new
    // addons/b.pbo.vcdiff is the special case: it is stored with a second ".vcdiff", as its plain
    // name would read as a delta for the unchanged b.pbo. README.txt counts as new because
    // readme.txt differs in case.
    QCOMPARE(entries, (QStringList{"delta_patch", "delta_patch/README.txt", "delta_patch/addons",
                                   "delta_patch/addons/a.pbo.bisign.vcdiff",
                                   "delta_patch/addons/a.pbo.vcdiff",
                                   "delta_patch/addons/b.pbo.vcdiff.vcdiff", "delta_patch/data",
                                   "delta_patch/data/table.gz.vcdiff", "delta_patch/docs",
                                   "delta_patch/docs/a.vcdiff.txt", "delta_patch/extra",
                                   "delta_patch/extra/sub", "delta_patch/extra/sub/new.txt",
                                   "delta_patch/keep.vcdiff.vcdiff",
                                   "delta_patch/shrunk.txt.vcdiff", "delta_patch/zzz",
                                   "delta_patch/zzz/late.txt"}));

    // Four versions of "m" and the three patches between them.
    Version version{{"addons/m.pbo", randomBytes(30000, 10)}, {"addons/m.pbo.bisign", "s0"}};
    // The versions build on each other. For i = 2, bytes 2000 to 2999 of m.pbo are replaced, the
    // signature becomes "s2" and added2.txt joins added1.txt. m.pbo stays at 30000 bytes
    // throughout, so the changed signatures and the added files, not its size, set the versions
    // apart.
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            version["addons/m.pbo"] = changed(version.value("addons/m.pbo"), 1000 * i, 10 + i);
            version["addons/m.pbo.bisign"] = "s" + QByteArray::number(i);
            version[QStringLiteral("added%1.txt").arg(i)] = QByteArray::number(i);
        }
        m_chainVersions.append(version);
        QVERIFY(writeVersion(path("chain/v%1/m").arg(i), version));
    }
    m_chainOut = path("chain/patches");
    QVERIFY(QDir().mkpath(m_chainOut));
    DeltaPatcher chainGenerator(m_chainOut);
    // The order matters: the index of a new archive follows from those already in the folder, so
    // running from the oldest pair to the newest gives m.0, m.1 and m.2.
    for (int i = 0; i < 3; ++i)
        QVERIFY(chainGenerator.delta(path("chain/v%1/m").arg(i), path("chain/v%1/m").arg(i + 1)));
    QCOMPARE(QDir(m_chainOut).entryList(QDir::Files).size(), 3);
}

void TestDeltaPatcher::roundTrip()
{
    const QString mod = path("round/") + m_modName;
    QVERIFY(writeVersion(mod, m_old));

    DeltaPatcher patcher;
    QVERIFY(patcher.patchAbsolutePath(m_archive, mod));

    // Covers changed, added, unchanged and emptied files alike, with the file name as the failure
    // message. The deltas for keep.vcdiff and shrunk.txt are included: the first has a target that
    // itself ends in ".vcdiff", the second rebuilds a file of no bytes.
    for (auto it = m_new.cbegin(); it != m_new.cend(); ++it)
        QVERIFY2(readFile(mod + "/" + it.key()) == it.value(), qPrintable(it.key()));
    // A patch adds and replaces; files the new version dropped are left for the torrent to clean.
    QCOMPARE(readFile(mod + "/data/old_only.txt"), m_old.value("data/old_only.txt"));
    // README.txt was added beside readme.txt, so both exist now. This needs a file system that
    // tells upper from lower case; otherwise the two names would be one file.
    QCOMPARE(readFile(mod + "/readme.txt"), m_old.value("readme.txt"));
    QCOMPARE(leftovers(path("round")), QStringList());
    // Applying a patch must not consume the archive; failureLeavesModFolderAsItWas uses the same
    // one later.
    QVERIFY(QFileInfo(m_archive).isFile());
}

void TestDeltaPatcher::chain_data()
{
    QTest::addColumn<int>("start");
    QTest::newRow("three patches") << 0;
    QTest::newRow("two patches") << 1;
    QTest::newRow("one patch") << 2;
    QTest::newRow("already newest") << 3;
}

void TestDeltaPatcher::chain()
{
    QFETCH(int, start);
    // The last folder has to be called "m", because archives are looked up by the mod's folder
    // name. The separate run folder per row keeps the leftovers check from seeing another row's
    // files.
    const QString mod = path("chain/run%1/m").arg(start);
    QVERIFY(writeVersion(mod, m_chainVersions.at(start)));

    LogCapture log;
    DeltaPatcher patcher(m_chainOut);
    QSignalSpy spy(&patcher, &DeltaPatcher::patched);
    QVERIFY(invokePatchDirSync(patcher, mod));
    // One signal ends the whole run, however many archives were applied: starting at version 0
    // applies three and still reports once.
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), mod);
    QVERIFY(!patcher.isBusy());
    QCOMPARE(patcher.patchedBytes(QStringLiteral("m")), 0);

    // No archive starts from the hash of version 3, so there is nothing to apply. The run then
    // reports false, and the log line tells this apart from a patch that failed.
    if (start == 3) {
        QCOMPARE(spy.at(0).at(1).toBool(), false);
        QVERIFY(log.contains(QStringLiteral("No patches found for m from ")));
        return;
    }
    QCOMPARE(spy.at(0).at(1).toBool(), true);
    const Version &newest = m_chainVersions.last();
    // The bytes are compared as well as the hash below, because the hash does not change when a
    // file that is no signature gets other bytes of the same size. A badly rebuilt m.pbo of 30000
    // bytes would pass a check of the hash alone.
    for (auto it = newest.cbegin(); it != newest.cend(); ++it)
        QVERIFY2(readFile(mod + "/" + it.key()) == it.value(), qPrintable(it.key()));
    QCOMPARE(computeDeltaHash(mod), computeDeltaHash(path("chain/v3/m")));
    QCOMPARE(leftovers(path("chain/run%1").arg(start)), QStringList());
}

// Published archives may write their index with leading zeros: the archive opened is the file
// that was selected, not one named after the parsed number.
void TestDeltaPatcher::indexWithLeadingZeros()
{
    QTemporaryDir dir(m_root.filePath("zerosXXXXXX"));
    QVERIFY(dir.isValid());
    const QString patches = dir.filePath("patches");
    QVERIFY(copyTree(m_chainOut, patches));
    // Renames m.1.<hash>.7z to m.01.<hash>.7z and m.2.<hash>.7z to m.002.<hash>.7z, while m.0
    // keeps its form, so one chain mixes three ways of writing the index.
    for (const char *from : {"m.1.", "m.2."}) {
        const QStringList names = QDir(patches).entryList({QString::fromLatin1(from) + "*"}, QDir::Files);
        QCOMPARE(names.size(), 1);
        QString to = names.first();
        to.replace(QString::fromLatin1(from), from == QByteArray("m.1.") ? "m.01." : "m.002.");
        QVERIFY(QFile::rename(patches + "/" + names.first(), patches + "/" + to));
    }
    const QString mod = dir.filePath("m");
    QVERIFY(writeVersion(mod, m_chainVersions.at(0)));

    LogCapture log;
    DeltaPatcher patcher(patches);
    QSignalSpy spy(&patcher, &DeltaPatcher::patched);
    QVERIFY(invokePatchDirSync(patcher, mod));
    QCOMPARE(spy.size(), 1);
    QVERIFY2(spy.at(0).at(1).toBool(), qPrintable(log.records().join('\n')));
    // Version 3 can be reached just by applying all three archives, so this also shows that both
    // renamed ones were opened.
    QCOMPARE(computeDeltaHash(mod), computeDeltaHash(path("chain/v3/m")));
}

// Patch sets made elsewhere use the plain "xdelta3 -e -S none" line, which for a .gz file diffs the
// decompressed content; such a delta cannot be applied with -D -R.
void TestDeltaPatcher::plainLinePatchOfGzipFile()
{
    QTemporaryDir dir(m_root.filePath("plainXXXXXX"));
    QVERIFY(dir.isValid());
    const QByteArray text = randomBytes(30000, 40).toHex();
    const QByteArray newText = changed(text, 7000, 41);
    const QByteArray oldGz = gzipped(text, dir.filePath("s1"));
    const QByteArray newGz = gzipped(newText, dir.filePath("s2"));
    QVERIFY(writeFile(dir.filePath("old.gz"), oldGz) && writeFile(dir.filePath("new.gz"), newGz));
    const QString build = dir.filePath("build");
    QVERIFY(QDir().mkpath(build + "/delta_patch/data"));
    QVERIFY(runTool("xdelta3", {"-e", "-S", "none", "-s", dir.filePath("old.gz"), dir.filePath("new.gz"),
                                build + "/delta_patch/data/t.gz.vcdiff"}));
    // The "x" in place of a hash does no harm here: patchAbsolutePath is given the archive
    // directly, so nothing has to be found by name.
    const QString archive = dir.filePath("m.0.x.7z");
    // Packing from inside build with a relative name makes the entries begin with "delta_patch",
    // the top folder an archive must have.
    QVERIFY(runTool("7za", {"a", "-t7z", archive, "delta_patch"}, build));

    const QString mod = dir.filePath("mods/m");
    QVERIFY(writeVersion(mod, {{"data/t.gz", oldGz}, {"other.txt", "other"}}));
    LogCapture log;
    DeltaPatcher patcher;
    QVERIFY2(patcher.patchAbsolutePath(archive, mod), qPrintable(log.records().join('\n')));
    QByteArray content;
    // The decompressed content is compared, not the .gz bytes: xdelta3 compresses the result again
    // itself, and that need not give the same bytes as the gzip file the delta was made from.
    QVERIFY(runTool("gzip", {"-dc", mod + "/data/t.gz"}, QString(), &content));
    QCOMPARE(content, newText);
    QCOMPARE(readFile(mod + "/other.txt"), QByteArray("other"));
    QCOMPARE(leftovers(dir.filePath("mods")), QStringList());
}

// 7-Zip reads '*' in an output path as the archive's name: a working folder named after such a
// mod sent the unpacked archive elsewhere, and every attempt left it behind.
void TestDeltaPatcher::starInModName()
{
    QTemporaryDir dir(m_root.filePath("starXXXXXX"));
    QVERIFY(dir.isValid());
    const QString name = QStringLiteral("@a*b");
    QVERIFY(writeVersion(dir.filePath("old/") + name, m_chainVersions.at(0)));
    QVERIFY(writeVersion(dir.filePath("new/") + name, m_chainVersions.at(1)));
    const QString patches = dir.filePath("patches");
    QVERIFY(QDir().mkpath(patches));
    DeltaPatcher generator(patches);
    QVERIFY(generator.delta(dir.filePath("old/") + name, dir.filePath("new/") + name));

    const QString mods = dir.filePath("mods");
    const QString mod = mods + "/" + name;
    QVERIFY(writeVersion(mod, m_chainVersions.at(0)));
    LogCapture log;
    DeltaPatcher patcher(patches);
    QSignalSpy spy(&patcher, &DeltaPatcher::patched);
    QVERIFY(invokePatchDirSync(patcher, mod));
    QCOMPARE(spy.size(), 1);
    QVERIFY2(spy.at(0).at(1).toBool(), qPrintable(log.records().join('\n')));
    QCOMPARE(computeDeltaHash(mod), computeDeltaHash(dir.filePath("new/") + name));
    // Lists everything, hidden or not, whatever its name. leftovers() would miss an archive
    // unpacked into a folder with an unexpected name, which is the very thing to look for here.
    const auto entries = [](const QString &folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    QCOMPARE(entries(mods), QStringList{name});
    // The generated archive alone may be in the patch folder, so neither generating nor patching
    // left something beside it.
    QCOMPARE(entries(patches).size(), 1);
}

// A run that was killed leaves its working folder beside the mod folder; the next patch run
// removes it, unless its process still runs or it holds originals of a mod that is still there:
// those go when that mod is handed to the engine (removeLeftoversOf), whose check repairs it.
void TestDeltaPatcher::leftoversOfKilledRuns()
{
    QTemporaryDir dir(m_root.filePath("leftXXXXXX"));
    QVERIFY(dir.isValid());
    QProcess ended;
    // Supplies a process id that no longer belongs to a running process. It has to be read between
    // start and finish, because processId() gives 0 once the process has ended; the check against
    // "0" below catches that case.
    ended.start("true", QStringList());
    QVERIFY(ended.waitForStarted(30000));
    const QString deadPid = QString::number(ended.processId());
    QVERIFY(ended.waitForFinished(30000) && deadPid != "0");
    // The test's own process stands for a patch run still at work, so a working folder with this
    // id has to survive both kinds of removal.
    const QString livePid = QString::number(QCoreApplication::applicationPid());
    const QString mods = dir.filePath("mods");
    const QString ofOther = ".delta_work-" + deadPid + "-other";
    // Four reasons to be removed: the process has ended and no originals are held; the name has no
    // process id in the usual place; there are originals but no "mod" file saying whose they are;
    // the "mod" file names "vanished", which has no folder here.
    const QStringList gone{".delta_work-" + deadPid + "-abc", ".m.delta_work-1x2y",
                           ".delta_work-" + deadPid + "-unmarked", ".delta_work-" + deadPid + "-gonemod"};
    QStringList kept{".delta_work-" + livePid + "-abc", ofOther};
    for (const QString &folder : gone + kept)
        QVERIFY(writeFile(mods + "/" + folder + "/store/1", "x"));
    for (const QString &folder : {gone.at(2), gone.at(3), ofOther})
        QVERIFY(writeFile(mods + "/" + folder + "/backup-3", "an original file"));
    QVERIFY(writeFile(mods + "/" + gone.at(3) + "/mod", "vanished"));
    QVERIFY(writeFile(mods + "/" + ofOther + "/mod", "other"));
    // Does two jobs. It creates the folder mods/other, without which the originals held for
    // "other" would belong to a mod that is gone and be removed. It also puts a working folder one
    // level deeper, to show that the clean-up looks beside the mod folder and not inside other
    // mods.
    QVERIFY(writeFile(mods + "/other/.delta_work-" + deadPid + "-abc/store/1", "another folder's"));

    const QString mod = mods + "/m";
    QVERIFY(writeVersion(mod, m_chainVersions.at(0)));
    DeltaPatcher patcher(m_chainOut);
    QSignalSpy spy(&patcher, &DeltaPatcher::patched);
    QVERIFY(invokePatchDirSync(patcher, mod));
    QCOMPARE(spy.size(), 1);
    QVERIFY(spy.at(0).at(1).toBool());
    // entryList returns its names sorted, so the expected list has to be in the same order before
    // they are compared.
    kept.sort();
    QCOMPARE(leftovers(mods), kept);
    QVERIFY(QFileInfo(mods + "/other/.delta_work-" + deadPid + "-abc/store/1").isFile());

    // Handed to the engine: the mod's own leftovers go, a running process's stays.
    DeltaStaging::removeLeftoversOf(mods, "m");
    // Nothing changes for "m", as neither remaining folder holds originals of it. The call for
    // "other" below then removes the folder whose "mod" file has that name, and the running
    // process's folder is left.
    QCOMPARE(leftovers(mods), kept);
    DeltaStaging::removeLeftoversOf(mods, "other");
    QCOMPARE(leftovers(mods), QStringList{".delta_work-" + livePid + "-abc"});
}

// A small archive of many zeros, and a small delta that decodes to many zeros: with the allowance
// made small, both pass the limit of four times the mod's size plus the allowance.
void TestDeltaPatcher::sizeLimit_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("archive within limit") << "archive" << true;
    QTest::newRow("archive past limit") << "archive" << false;
    QTest::newRow("decode within limit") << "decode" << true;
    QTest::newRow("decode past limit") << "decode" << false;
}

void TestDeltaPatcher::sizeLimit()
{
    QFETCH(QString, kind);
    QFETCH(bool, accepted);
    QTemporaryDir dir(m_root.filePath("sizeXXXXXX"));
    QVERIFY(dir.isValid());
    const QString mod = dir.filePath("mods/m");
    QVERIFY(writeVersion(mod, m_chainVersions.at(0)));
    // The 30000 bytes of m.pbo plus the two of its signature "s0". Four times 30002 is 120008;
    // with the allowance of 1048576 the limit is 1168584, and bombSize is one byte more, 1168585.
    const qint64 modSize = 30000 + 2;
    const qint64 allowance = 1 << 20;
    const qint64 bombSize = 4 * modSize + allowance + 1;
    // The accepted rows stay 4096 bytes below bombSize, at 1164489, which leaves room under the
    // limit for the small signature file packed beside the zeros.
    const QByteArray zeros(accepted ? bombSize - 4096 : bombSize, '\0');

    const QString build = dir.filePath("build");
    if (kind == "archive") {
        QVERIFY(writeFile(build + "/delta_patch/zeros.bin", zeros));
        QVERIFY(writeFile(build + "/delta_patch/addons/m.pbo.bisign", "s9"));
    } else {
        QVERIFY(writeFile(dir.filePath("target"), zeros));
        QVERIFY(QDir().mkpath(build + "/delta_patch/addons"));
        // The delta is made against the mod's real m.pbo, so it decodes properly and the size of
        // the result is the one possible reason to refuse it.
        QVERIFY(runTool("xdelta3", {"-e", "-S", "none", "-s", mod + "/addons/m.pbo", dir.filePath("target"),
                                    build + "/delta_patch/addons/m.pbo.vcdiff"}));
        QVERIFY(QFile::remove(dir.filePath("target")));
        // Keeps the two limits apart: a delta this small passes the check of the unpacked size, so
        // the refusal has to come from decoding it.
        QVERIFY(QFileInfo(build + "/delta_patch/addons/m.pbo.vcdiff").size() < 5000);
    }
    const QString archive = dir.filePath("m.0.x.7z");
    QVERIFY(runTool("7za", {"a", "-t7z", archive, "delta_patch"}, build));
    QVERIFY(QDir(build).removeRecursively());
    QVERIFY(QFileInfo(archive).size() < 20000);

    const auto before = snapshot(mod);
    LogCapture log;
    DeltaPatcher patcher;
    patcher.setSizeAllowance(allowance);
    QCOMPARE(patcher.patchAbsolutePath(archive, mod), accepted);
    QCOMPARE(leftovers(dir.filePath("mods")), QStringList());
    if (accepted) {
        QCOMPARE(QFileInfo(mod + (kind == "archive" ? "/zeros.bin" : "/addons/m.pbo")).size(), zeros.size());
        return;
    }
    // The kinds are stopped at different points: the archive by its total size, the delta while
    // its output grows. Checking the matching message shows that the intended limit acted and not
    // some other failure.
    QVERIFY2(log.contains(kind == "archive" ? QStringLiteral("more than the") : QStringLiteral("grows past the size limit")),
             qPrintable(log.records().join('\n')));
    QCOMPARE(snapshot(mod), before);
}

// A tool that is done within milliseconds: it must meet its file size limit as it starts, and what
// it left is looked at once it has ended. Stand-ins for xdelta3 in the program folder: one writes
// past the limit at once, one moves a large file into place without writing at all.
void TestDeltaPatcher::quickToolPastTheLimit_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("writes past the limit at once") << "write";
    QTest::newRow("moves a large file into place") << "move";
    // Exactly as much as the limit lets it, ignoring SIGXFSZ, and then success.
    QTest::newRow("writes up to the limit and exits 0") << "exact";
}

void TestDeltaPatcher::quickToolPastTheLimit()
{
    QFETCH(QString, how);
    QTemporaryDir dir(m_root.filePath("quickXXXXXX"));
    QVERIFY(dir.isValid());
    const QString mod = dir.filePath("mods/m");
    QVERIFY(writeVersion(mod, m_chainVersions.at(0)));
    const qint64 allowance = 1 << 20;
    // 120008 + 1048576 + 1048576 = 2217160 bytes, one MiB more than the limit of 1168584.
    const qint64 past = 4 * (30000 + 2) + allowance + (1 << 20);
    const QString large = dir.filePath("large.bin");
    QVERIFY(sizedFile(large, past));
    const QString record = dir.filePath("limit.txt");
    QVERIFY(writeFile(dir.filePath("build/delta_patch/addons/m.pbo.vcdiff"), "any delta"));
    const QString archive = dir.filePath("m.0.x.7z");
    QVERIFY(runTool("7za", {"a", "-t7z", archive, "delta_patch"}, dir.filePath("build")));

    const QString fake = m_home.filePath("bin/xdelta3");
    // "write" notes the limit it was started with before it runs into it. "exact" reads its own
    // soft limit in bytes, the fourth field of that line in /proc, ignores the signal, fills the
    // file to precisely that size and exits with 0. Neither exit code nor signal gives it away, so
    // a result as large as the cap has to count as past the limit.
    const QByteArray body = how == "write"
        ? "ulimit -f > '" + record.toUtf8() + "'\nexec head -c " + QByteArray::number(past) + " /dev/zero > \"$last\"\n"
        : how == "exact"
        ? "trap '' XFSZ\ncap=$(awk '/^Max file size/ {print $4}' /proc/self/limits)\n"
          "head -c \"$cap\" /dev/zero > \"$last\"\nexit 0\n"
        : "mv '" + large.toUtf8() + "' \"$last\"\n";
    // The loop runs through the arguments and leaves the last one in $last, which is the output
    // file on the xdelta3 command line.
    QVERIFY(writeFile(fake, "#!/bin/sh\nfor last; do :; done\n" + body));
    QVERIFY(QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const auto removeFake = qScopeGuard([&] { QFile::remove(fake); });

    const auto before = snapshot(mod);
    LogCapture log;
    DeltaPatcher patcher;
    patcher.setSizeAllowance(allowance);
    QVERIFY2(!patcher.patchAbsolutePath(archive, mod), qPrintable(log.records().join('\n')));
    QVERIFY2(log.contains(QStringLiteral("grows past the size limit")), qPrintable(log.records().join('\n')));
    // One run: a decode stopped at the limit is not tried a second time.
    QVERIFY(!log.contains(QStringLiteral("once more without -D -R")));
    QCOMPARE(snapshot(mod), before);
    QCOMPARE(leftovers(dir.filePath("mods")), QStringList());
    // "unlimited" would mean that the limit was set after the tool had started, too late for one
    // that finishes within milliseconds.
    if (how == "write")
        QVERIFY2(readFile(record).trimmed() != "unlimited", readFile(record).constData());
}

// A patch that would fill the mod's disk is refused before it does, through the plain second
// decode too; one that fits is applied. Each row runs this test once more in a mount namespace of
// its own, with the mod folder on a tmpfs of 16 MiB (root only).
void TestDeltaPatcher::smallDiskIsNotFilled_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("patch that fits") << "fits";
    QTest::newRow("archive bomb") << "archive";
    QTest::newRow("decode bomb") << "decode";
}

void TestDeltaPatcher::smallDiskIsNotFilled()
{
    QFETCH(QString, kind);
    const QString disk = qEnvironmentVariable("MORVANE_TEST_SMALL_DISK");
    // The variable decides which half runs. Without it this is the outer process, which starts the
    // test program again and judges its output; with it, this is the inner process on the small
    // disk, which goes on to the real test.
    if (disk.isEmpty()) {
        if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
            QSKIP("A tmpfs of its own needs root and unshare");
        QTemporaryDir mountPoint(m_root.filePath("diskXXXXXX"));
        QVERIFY(mountPoint.isValid());
        QProcess inner;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("MORVANE_TEST_SMALL_DISK", mountPoint.path());
        inner.setProcessEnvironment(environment);
        inner.setProcessChannelMode(QProcess::MergedChannels);
        inner.setStandardInputFile(QProcess::nullDevice());
        // "unshare -m" gives the child its own mount namespace, so the tmpfs goes away with it and
        // is not seen outside. The arguments after the script become $0, $1 and $2: mount point,
        // test program, and function with row, for example "smallDiskIsNotFilled:decode bomb". The
        // inner run starts at initTestCase and so builds its own shared input.
        inner.start("unshare", {"-m", "sh", "-c", "mount -t tmpfs -o size=16m morvane-test \"$0\" && exec \"$1\" \"$2\"",
                                mountPoint.path(), QCoreApplication::applicationFilePath(),
                                QStringLiteral("smallDiskIsNotFilled:") + QTest::currentDataTag()});
        QVERIFY(inner.waitForStarted(30000));
        // After five minutes the child is killed, and the second wait collects it. A killed
        // process does not count as a normal exit, so the check below fails with its output.
        if (!inner.waitForFinished(300000))
            inner.kill();
        inner.waitForFinished(5000);
        const QByteArray output = inner.readAll();
        QVERIFY2(inner.exitStatus() == QProcess::NormalExit && inner.exitCode() == 0, output.constData());
        // A skipped test also exits with 0, so the exit code is not enough: the PASS line proves
        // that the inner test really ran.
        QVERIFY2(output.contains("PASS   : TestDeltaPatcher::smallDiskIsNotFilled("), output.constData());
        return;
    }

    // On the small disk now.
    FileUtils::addSafeSubpath(disk);
    // Makes sure the mount took effect. On a larger disk the oversized patches could be unpacked
    // without filling it, and the refusals below would show nothing. The total of 16 MiB is
    // 16777216 bytes.
    struct statvfs fs {};
    QVERIFY(::statvfs(QFile::encodeName(disk).constData(), &fs) == 0);
    QVERIFY2(qint64(fs.f_blocks) * qint64(fs.f_frsize) <= 16 << 20, "not on the small tmpfs");
    const QString mods = disk + "/mods";
    const QString mod = mods + "/m";
    QVERIFY(writeVersion(mod, m_chainVersions.at(0)));
    // Built on the test's own disk: more than the small one holds.
    const qint64 bomb = 24 << 20;
    QString archive;
    QTemporaryDir build(m_root.filePath("bombXXXXXX"));
    QVERIFY(build.isValid());
    // Uses the chain's first archive, from version 0 to version 1, to show that the free-space
    // check doesn't refuse ordinary patches on a small disk.
    if (kind == "fits") {
        const QStringList first = QDir(m_chainOut).entryList({"m.0.*.7z"}, QDir::Files);
        QCOMPARE(first.size(), 1);
        archive = m_chainOut + "/" + first.first();
    } else {
        const QString target = build.filePath("target");
        QVERIFY(sizedFile(target, bomb));
        if (kind == "archive") {
            QVERIFY(QDir().mkpath(build.filePath("delta_patch")));
            QVERIFY(QFile::rename(target, build.filePath("delta_patch/zeros.bin")));
        } else {
            QVERIFY(QDir().mkpath(build.filePath("delta_patch/addons")));
            QVERIFY(runTool("xdelta3", {"-e", "-S", "none", "-s", mod + "/addons/m.pbo", target,
                                        build.filePath("delta_patch/addons/m.pbo.vcdiff")}));
            QVERIFY(QFile::remove(target));
        }
        archive = build.filePath("m.0.x.7z");
        QVERIFY(runTool("7za", {"a", "-t7z", archive, "delta_patch"}, build.path()));
        QVERIFY(QDir(build.filePath("delta_patch")).removeRecursively());
    }

    const auto before = snapshot(mod);
    LogCapture log;
    DeltaPatcher patcher;
    // The default margin is more than this whole disk.
    patcher.setFreeSpaceMargin(2 << 20);
    // The margin set just before is 2097152 bytes, the number the log line further down has to
    // name as kept free.
    const bool applied = patcher.patchAbsolutePath(archive, mod);
    const QString records = log.records().join('\n');
    QCOMPARE(leftovers(mods), QStringList());
    if (kind == "fits") {
        QVERIFY2(applied, qPrintable(records));
        QCOMPARE(computeDeltaHash(mod), computeDeltaHash(path("chain/v1/m")));
        return;
    }
    QVERIFY2(!applied, qPrintable(records));
    QVERIFY2(log.contains(kind == "archive" ? QStringLiteral("bytes the size limit and the free space on the disk leave")
                                            : QStringLiteral("grows past the size limit")),
             qPrintable(records));
    QVERIFY2(!log.contains(QStringLiteral("once more without -D -R")), qPrintable(records));
    // "No space left" would be the system's own error for a disk that was already full. Its
    // absence shows that the patch was stopped beforehand.
    QVERIFY2(!records.contains(QStringLiteral("No space left")), qPrintable(records));
    // The disk, not the size limit, refused it, and the line says how much it had.
    QVERIFY2(QRegularExpression(QStringLiteral("the disk has [1-9][0-9]* bytes free, and 2097152 of them are kept free"))
                 .match(records).hasMatch(),
             qPrintable(records));
    QCOMPARE(snapshot(mod), before);
}

void TestDeltaPatcher::failureLeavesModFolderAsItWas_data()
{
    QTest::addColumn<QString>("damage");
    // The second archive of the chain is not a 7z archive at all.
    QTest::newRow("broken second archive") << "archive";
    // A file the patch rebuilds was changed locally (same size, so the hash still matches):
    // xdelta3 refuses the source.
    QTest::newRow("locally changed source") << "source";
    // A file stands where the last staged file needs a folder: the move into place fails after
    // earlier files were moved, and those are put back.
    QTest::newRow("move into place fails") << "commit";
    // The file a delta rebuilds is missing: the delta needs the old bytes and fails without them.
    QTest::newRow("missing source") << "missing";
}

void TestDeltaPatcher::failureLeavesModFolderAsItWas()
{
    QFETCH(QString, damage);
    QTemporaryDir dir(m_root.filePath("failXXXXXX"));
    QVERIFY(dir.isValid());
    LogCapture log;
    bool ok = true;
    QString mod;

    // These two kinds need the varied file set of m_archive and apply it directly. The other two
    // need several archives in a row, so they go through patchDirSync with a copy of the chain.
    if (damage == "commit" || damage == "missing") {
        mod = dir.filePath(m_modName);
        QVERIFY(writeVersion(mod, m_old));
        if (damage == "commit")
            QVERIFY(writeFile(mod + "/zzz", "a file, not a folder"));
        else
            QVERIFY(QFile::remove(mod + "/addons/a.pbo"));
        // Taken after the damage was done: what has to come back is the folder as the patcher
        // found it, with the stray file in place or the source missing.
        const auto before = snapshot(mod);
        DeltaPatcher patcher;
        ok = patcher.patchAbsolutePath(m_archive, mod);
        QCOMPARE(snapshot(mod), before);
    } else {
        const QString patches = dir.filePath("patches");
        QVERIFY(copyTree(m_chainOut, patches));
        mod = dir.filePath("m");
        QVERIFY(writeVersion(mod, m_chainVersions.at(0)));
        if (damage == "archive") {
            const QStringList names = QDir(patches).entryList({"m.1.*"}, QDir::Files);
            QCOMPARE(names.size(), 1);
            // The first archive, m.0, is intact and can be applied, so this checks that a chain is
            // all or nothing: the mod must not be left at version 1 when the second step fails.
            QVERIFY(writeFile(patches + "/" + names.first(), randomBytes(4000, 99)));
        } else {
            QByteArray pbo = readFile(mod + "/addons/m.pbo");
            // XOR with a value other than zero is sure to change the byte, while the file keeps
            // its length. The hash therefore still leads to archive m.0, and the difference first
            // shows when xdelta3 reads the source.
            pbo[5] = char(pbo.at(5) ^ 0x55);
            QVERIFY(writeFile(mod + "/addons/m.pbo", pbo));
        }
        const auto before = snapshot(mod);
        DeltaPatcher patcher(patches);
        QSignalSpy spy(&patcher, &DeltaPatcher::patched);
        QVERIFY(invokePatchDirSync(patcher, mod));
        QCOMPARE(spy.size(), 1);
        ok = spy.at(0).at(1).toBool();
        QCOMPARE(snapshot(mod), before);
    }
    QVERIFY(!ok);
    QVERIFY(!log.contains(QStringLiteral("Delta patching successful!")));
    QCOMPARE(leftovers(dir.path()), QStringList());
}

void TestDeltaPatcher::hostileArchivesAreRefused_data()
{
    QTest::addColumn<QString>("kind");
    // The row names double as the kind values compared in the test, so renaming one here means
    // changing its branch there.
    for (const char *kind : {"link", "write through link", "dot-dot", "absolute", "outside top folder",
                             "zip named 7z", "encrypted", "file as top folder"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void TestDeltaPatcher::hostileArchivesAreRefused()
{
    QFETCH(QString, kind);
    QTemporaryDir dir(m_root.filePath("hostileXXXXXX"));
    QVERIFY(dir.isValid());
    const QString build = dir.filePath("build");
    const QString outside = dir.filePath("outside");
    const QString archive = dir.filePath("m.0.x.7z");
    QVERIFY(writeFile(outside + "/victim.txt", "untouched"));
    QVERIFY(writeFile(build + "/delta_patch/ok.txt", "ok"));

    QStringList add{"a", "-t7z", archive};
    if (kind == "link") {
        QVERIFY(QFile::link(outside + "/victim.txt", build + "/delta_patch/ok2.txt"));
        QVERIFY(runTool("7za", add + QStringList{"delta_patch"}, build));
    } else if (kind == "write through link") {
        // A link to an outside folder, then a file "through" it: unpacking the second entry would
        // write into the outside folder.
        QVERIFY(QFile::link(outside, build + "/delta_patch/d"));
        QVERIFY(writeFile(build + "/delta_patch/e/victim.txt", "overwritten"));
        QVERIFY(runTool("7za", add + QStringList{"delta_patch"}, build));
        // A folder can't hold a link "d" and a folder "d" at once, so the file is packed below "e"
        // and its entry then renamed inside the archive.
        QVERIFY(runTool("7za", {"rn", archive, "delta_patch/e/victim.txt", "delta_patch/d/victim.txt"}, build));
    } else if (kind == "dot-dot") {
        QVERIFY(runTool("7za", add + QStringList{"delta_patch"}, build));
        // Renaming the entry afterwards puts a path into the archive that packing from disk would
        // not give. Taken from the unpacking folder, delta_patch/../../evil.txt is one level above
        // it, which is why the search at the end covers the whole test folder.
        QVERIFY(runTool("7za", {"rn", archive, "delta_patch/ok.txt", "delta_patch/../../evil.txt"}, build));
    } else if (kind == "absolute") {
        QVERIFY(writeFile(outside + "/evil.txt", "evil"));
        // -spf stores full paths, so the entries begin with "/". The source file is deleted next,
        // so an evil.txt found in the outside folder later can only have come from unpacking.
        QVERIFY(runTool("7za", {"a", "-t7z", "-spf", archive, build + "/delta_patch/ok.txt", outside + "/evil.txt"}, build));
        QVERIFY(QFile::remove(outside + "/evil.txt"));
    } else if (kind == "outside top folder") {
        QVERIFY(writeFile(build + "/evil.txt", "evil"));
        QVERIFY(runTool("7za", add + QStringList{"delta_patch", "evil.txt"}, build));
    } else if (kind == "zip named 7z") {
        QVERIFY(runTool("7za", {"a", "-tzip", archive, "delta_patch"}, build));
    } else if (kind == "encrypted") {
        // This encrypts the contents but leaves the names readable, so the archive can still be
        // listed and has to be refused on what the listing says.
        QVERIFY(runTool("7za", add + QStringList{"-pSECRET", "delta_patch"}, build));
    } else if (kind == "file as top folder") {
        QVERIFY(QDir(build + "/delta_patch").removeRecursively());
        QVERIFY(writeFile(build + "/delta_patch", "not a folder"));
        QVERIFY(runTool("7za", add + QStringList{"delta_patch"}, build));
    }

    const QString mod = dir.filePath("mods/m");
    QVERIFY(writeVersion(mod, m_chainVersions.at(0)));
    const auto before = snapshot(mod);
    const auto outsideBefore = snapshot(outside);

    LogCapture log;
    DeltaPatcher patcher;
    QVERIFY(!patcher.patchAbsolutePath(archive, mod));
    // Asks for the refusal by message, since a tool that merely failed would also make
    // patchAbsolutePath return false.
    QVERIFY2(log.contains(QStringLiteral("Refusing delta patch")), qPrintable(log.records().join('\n')));
    QCOMPARE(snapshot(mod), before);
    QCOMPARE(snapshot(outside), outsideBefore);
    // Searches the test's whole folder, hidden files included, because a misplaced entry could
    // land at a level no snapshot covers. The build folder is left out, as one row keeps its own
    // evil.txt there.
    QDirIterator it(dir.path(), {"evil.txt"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString found = it.next();
        if (!found.startsWith(build + "/"))
            QFAIL(qPrintable("unpacked outside: " + found));
    }
    QCOMPARE(leftovers(dir.filePath("mods")), QStringList());
}

void TestDeltaPatcher::generationRefusals()
{
    QTemporaryDir dir(m_root.filePath("genXXXXXX"));
    QVERIFY(dir.isValid());
    const QString out = dir.filePath("out");
    QVERIFY(QDir().mkpath(out));
    const Version base{{"a.pbo", randomBytes(5000, 20)}, {"a.pbo.bisign", "sig"}};
    QVERIFY(writeVersion(dir.filePath("old/m"), base));
    QVERIFY(writeVersion(dir.filePath("same/m"), base));
    Version sameSize = base;
    // Bytes 10 to 1009 differ, but size and signature are the same, so this version has the same
    // hash as the old one although its content has changed.
    sameSize["a.pbo"] = changed(base.value("a.pbo"), 10, 21);
    QVERIFY(writeVersion(dir.filePath("sameSize/m"), sameSize));
    Version next = base;
    next["a.pbo.bisign"] = "new signature";
    QVERIFY(writeVersion(dir.filePath("next/m"), next));
    const QString oldHash = computeDeltaHash(dir.filePath("old/m"));
    DeltaPatcher generator(out);
    LogCapture log;

    QVERIFY(!generator.delta(dir.filePath("old/m"), dir.filePath("missing/m")));
    QVERIFY(log.contains(QStringLiteral(" does not exist.")));

    QVERIFY(!generator.delta(dir.filePath("old/m"), dir.filePath("same/m")));
    QVERIFY(log.contains(QStringLiteral("No patchable files found. Delta patch generation aborted.")));

    // Only the bytes of a file that is no signature differ: the new version has the old hash, so
    // the archive would lead nowhere and is removed again.
    QVERIFY(!generator.delta(dir.filePath("old/m"), dir.filePath("sameSize/m")));
    QVERIFY(log.contains(QStringLiteral("Found patch from latest version. Patch m.0.")));

    // Another mod whose name begins with "m" does not move m's index; m's own archives do.
    QVERIFY(writeFile(out + "/m_extra.4.x.7z", "other mod"));
    QVERIFY(writeFile(out + "/m.1.y.7z", "m's earlier patch"));
    // The index is one more than the highest among m's own archives: m.1.y.7z leads to 2. Had
    // m_extra.4.x.7z been counted because its name starts with "m", the result would be 5.
    QVERIFY(generator.delta(dir.filePath("old/m"), dir.filePath("next/m")));
    QVERIFY(QFileInfo(out + "/m.2." + oldHash + ".7z").isFile());

    log.clear();
    // m.2 already starts from this old hash. A second archive for the same starting point is
    // refused, even though the next index, 3, would be free.
    QVERIFY(!generator.delta(dir.filePath("old/m"), dir.filePath("next/m")));
    QVERIFY(log.contains(QStringLiteral("collides with files: ")));

    // Hidden entries and folders are listed too, so this covers the earlier refusals as well: no
    // m.0 archive and no working folder remains.
    QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"m.1.y.7z", "m.2." + oldHash + ".7z", "m_extra.4.x.7z"}));
}

// Archives made on Windows list attribute letters only; those cannot be made here, so their
// listings are checked as text.
void TestDeltaPatcher::listingChecks_data()
{
    QTest::addColumn<QByteArray>("entries");
    QTest::addColumn<bool>("accepted");

    // The listing is made of blocks of "key = value" lines separated by blank lines. Starting the
    // rows with a valid top folder leaves the second entry as the single reason for a refusal.
    const QByteArray top = "Path = delta_patch\nAttributes = D\n\n";
    QTest::newRow("windows file") << top + "Path = delta_patch/a.pbo.vcdiff\nAttributes = A\n" << true;
    QTest::newRow("windows read-only file") << top + "Path = delta_patch/a\nAttributes = RA\n" << true;
    QTest::newRow("unix file") << top + "Path = delta_patch/a\nAttributes = A -rw-r--r--\n" << true;
    QTest::newRow("windows reparse point") << top + "Path = delta_patch/j\nAttributes = DL\n" << false;
    QTest::newRow("unix fifo") << top + "Path = delta_patch/p\nAttributes = A prw-r--r--\n" << false;
    QTest::newRow("hard link") << top + "Path = delta_patch/h\nAttributes = A\nHard Link = x\n" << false;
    // 7-Zip here unpacks it as one file named with backslashes, beside delta_patch/.
    QTest::newRow("backslash folders") << top + "Path = delta_patch\\addons\\a\nAttributes = A\n" << false;
    QTest::newRow("backslash dot-dot") << top + "Path = delta_patch\\..\\..\\x\nAttributes = A\n" << false;
    QTest::newRow("drive") << top + "Path = C:\\delta_patch\\x\nAttributes = A\n" << false;
    // No entries at all counts as a refusal, so empty output from a listing that went wrong can't
    // pass as an acceptable archive.
    QTest::newRow("nothing listed") << QByteArray() << false;
}

void TestDeltaPatcher::listingChecks()
{
    QFETCH(QByteArray, entries);
    QFETCH(bool, accepted);
    // The header above the dashes has a "Path = " line as well, naming the archive. It lies
    // outside delta_patch, so the accepted rows pass only if the check starts reading after the
    // dashes.
    const QByteArray listing = "Path = m.0.x.7z\nType = 7z\n\n----------\n" + entries;
    // checkListing returns the reason for a refusal, and an empty string means the listing is
    // accepted.
    QCOMPARE(DeltaArchiveCheck::checkListing(listing).isEmpty(), accepted);
}

// The second line of defence: what is on disk after unpacking, looked at without following links.
void TestDeltaPatcher::unpackedTreeChecks()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath("delta_patch/a/b.txt"), "b"));
    // The plain tree has to pass first. After that, each disturbance is removed before the next
    // one is added, so a refusal has one possible cause.
    QCOMPARE(DeltaArchiveCheck::checkUnpackedTree(dir.path()), QString());

    // The link points to the folder that contains it. A walk that followed links would go round in
    // it, so it has to be noticed as a link and not entered.
    QVERIFY(QFile::link(dir.filePath("delta_patch/a"), dir.filePath("delta_patch/a/loop")));
    QVERIFY(!DeltaArchiveCheck::checkUnpackedTree(dir.path()).isEmpty());
    QVERIFY(QFile::remove(dir.filePath("delta_patch/a/loop")));

    // The leading dot hides the file from a plain directory listing, so the check has to ask for
    // hidden entries as well to see that something lies beside delta_patch.
    QVERIFY(writeFile(dir.filePath(".beside"), "x"));
    QVERIFY(!DeltaArchiveCheck::checkUnpackedTree(dir.path()).isEmpty());
    QVERIFY(QFile::remove(dir.filePath(".beside")));

    QVERIFY(QDir(dir.filePath("delta_patch")).removeRecursively());
    // The target doesn't exist, so a test for existence that follows links would report nothing
    // here. The link itself has to be examined for delta_patch to be refused.
    QVERIFY(QFile::link(dir.filePath("elsewhere"), dir.filePath("delta_patch")));
    QVERIFY(!DeltaArchiveCheck::checkUnpackedTree(dir.path()).isEmpty());
}

// Creates a QCoreApplication without a GUI, which is enough for processes, signals and the
// application path used above. The moc output is included below because the class with Q_OBJECT is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDeltaPatcher)
#include "tst_deltapatcher.moc"
