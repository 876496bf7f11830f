/*
 * Checks how delta patch names are parsed and how the patches for one mod are chosen, first as
 * download URLs and then as a local chain of archives. Every test is driven by a table of rows.
 * initTestCase writes the single mod folder "m" and makes its parent the download folder; the rows
 * write {H} where that folder's hash belongs, and the tests fill it in just before the call.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "foundation/SettingsModel.h"
#include "sync/DeltaDownloader.h"
#include "sync/DeltaHash.h"
#include "sync/DeltaPatchName.h"
#include "sync/DeltaPatcher.h"
#include "tst_deltafixtures.h"

using namespace DeltaFixtures;

namespace {
// The tests only parse and compare these addresses as text.
const QString base = QStringLiteral("http://127.0.0.1:1/patches/");

// Keeps order and number of the names, so an expected selection can be passed through the same
// function and compared directly.
QStringList urls(const QStringList &names)
{
    QStringList result;
    for (const QString &name : names)
        result << base + name + QStringLiteral(".torrent");
    return result;
}

// The names, with "H" replaced by the hash of the folder under test.
QStringList withHash(QStringList names, const QString &hash)
{
    // Only {H} with its braces is replaced. Names such as m.0.H0.7z stay as they are and stand for
    // versions that are not installed.
    for (QString &name : names)
        name.replace(QStringLiteral("{H}"), hash);
    return names;
}
} // namespace

class TestDeltaSelection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void nameParsing_data();
    void nameParsing();
    void urlSelection_data();
    void urlSelection();
    void patchAvailable_data();
    void patchAvailable();
    void chainSelection_data();
    void chainSelection();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_mods;
};

void TestDeltaSelection::initTestCase()
{
    QVERIFY(m_home.isValid() && m_mods.isValid());
    // Set before SettingsModel::instance() is first called here, so the settings belong to the
    // temporary home.
    qputenv("MORVANE_HOME", m_home.path().toUtf8());
    SettingsModel::instance()->setModDownloadPath(m_mods.path(), false);
    // The later tests find "m" through this setting, so a path that was not taken over should fail
    // here and not in each row.
    QCOMPARE(SettingsModel::instance()->modDownloadPath(), m_mods.path());
    QVERIFY(writeFile(m_mods.filePath("m/addons/m.pbo"), "pbo"));
    QVERIFY(writeFile(m_mods.filePath("m/addons/m.pbo.bisign"), "signature"));
}

void TestDeltaSelection::nameParsing_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("mod");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("hash");

    QTest::newRow("archive") << "m.0.abc.7z" << true << "m" << 0 << "abc";
    QTest::newRow("torrent url") << base + "m.12.abc.7z.torrent" << true << "m" << 12 << "abc";
    // The name is read from the right: extension, hash "abc", index 3, and whatever remains is the
    // mod, dots included.
    QTest::newRow("dots in mod name") << base + "@mod.v2.3.abc.7z" << true << "@mod.v2" << 3 << "abc";
    QTest::newRow("percent-encoded blanks and parentheses")
        << base + "%40my%20mod%20%28x%29%2B1.1.abc.7z.torrent" << true << "@my mod (x)+1" << 1 << "abc";
    // The query holds a second plausible name. Reading it would give index 9 and hash "x".
    QTest::newRow("query ignored") << base + "m.1.abc.7z.torrent?token=m.9.x.7z" << true << "m" << 1 << "abc";
    QTest::newRow("no index") << base + "m.abc.7z" << false << "" << -1 << "";
    QTest::newRow("other extension") << base + "m.1.abc.zip" << false << "" << -1 << "";
    // 99999999999 does not fit an int, whose largest value is 2147483647. The name is invalid with
    // index -1, but mod and hash are still filled in, so a caller can tell whose patch is
    // unreadable.
    QTest::newRow("index too large") << base + "m.99999999999.abc.7z" << false << "m" << -1 << "abc";
}

void TestDeltaSelection::nameParsing()
{
    QFETCH(QString, url);
    QFETCH(bool, valid);
    QFETCH(QString, mod);
    QFETCH(int, index);
    QFETCH(QString, hash);

    const DeltaPatchName name = DeltaPatchName::fromUrl(url);
    QCOMPARE(name.isValid(), valid);
    QCOMPARE(name.modName, mod);
    QCOMPARE(name.index, index);
    QCOMPARE(name.hash, hash);
}

void TestDeltaSelection::urlSelection_data()
{
    QTest::addColumn<QString>("mod");
    QTest::addColumn<QString>("hash");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("selected");

    const QStringList three{"m.0.H0.7z", "m.1.H1.7z", "m.2.H2.7z"};
    QTest::newRow("from the middle") << "m" << "H1" << three << QStringList{"m.1.H1.7z", "m.2.H2.7z"};
    QTest::newRow("from the first") << "m" << "H0" << three << three;
    // With no patch starting from this hash the whole set is selected, sorted by index, rather
    // than none.
    QTest::newRow("unknown version: every patch") << "m" << "Hx" << three << three;
    QStringList twelve;
    for (int i = 0; i < 12; ++i)
        twelve << QStringLiteral("m.%1.H%1.7z").arg(i);
    QStringList shuffled = twelve;
    // The input runs from 11 down to 0 and must come back ascending. Sorted as text, m.10 would
    // come before m.2.
    std::reverse(shuffled.begin(), shuffled.end());
    QTest::newRow("indices compared as numbers") << "m" << "H0" << shuffled << twelve;
    QTest::newRow("index 1 is not 10")
        << "m" << "H10" << QStringList{"m.1.H1.7z", "m.10.H10.7z", "m.11.H11.7z"}
        << QStringList{"m.10.H10.7z", "m.11.H11.7z"};
    // "@ace" is the beginning of one foreign name and the end of another, so only a comparison of
    // the whole mod name leaves both out.
    QTest::newRow("prefix of another mod")
        << "@ace" << "H0" << QStringList{"@ace_compat.0.H0.7z", "@ace.0.H0.7z", "@ace.1.H1.7z", "x@ace.2.H2.7z"}
        << QStringList{"@ace.0.H0.7z", "@ace.1.H1.7z"};
    QTest::newRow("dot is no wildcard") << "m.x" << "H0" << QStringList{"mAx.0.H0.7z"} << QStringList{};
    // Matching uses the decoded name, yet the URLs are returned in their encoded form. The last
    // one lacks the "+" and therefore belongs to another mod.
    QTest::newRow("blanks, parentheses and plus")
        << "@my mod (x)+1" << "H0"
        << QStringList{"%40my%20mod%20%28x%29%2B1.0.H0.7z", "%40my%20mod%20%28x%29%2B1.1.H1.7z", "@my mod (x)1.1.H1.7z"}
        << QStringList{"%40my%20mod%20%28x%29%2B1.0.H0.7z", "%40my%20mod%20%28x%29%2B1.1.H1.7z"};
    // "h1" is not "H1", so it counts as an unknown version and brings back all three.
    QTest::newRow("hash compared with case") << "m" << "h1" << three << three;
    // One unreadable index of the mod itself empties the selection, even though m.0.H0 fits. In
    // the row below the bad index belongs to another mod and changes nothing.
    QTest::newRow("index too large") << "m" << "H0" << QStringList{"m.0.H0.7z", "m.99999999999.H1.7z"}
                                     << QStringList{};
    QTest::newRow("another mod's index too large")
        << "m" << "H0" << QStringList{"m.0.H0.7z", "other.99999999999.H1.7z"} << QStringList{"m.0.H0.7z"};
}

void TestDeltaSelection::urlSelection()
{
    QFETCH(QString, mod);
    QFETCH(QString, hash);
    QFETCH(QStringList, names);
    QFETCH(QStringList, selected);

    LogCapture log;
    QCOMPARE(QStringList(Morvane::getDeltaUrlsForMod(mod, hash, urls(names))), urls(selected));
    // The message is expected in exactly one row, picked by its tag, so renaming that row breaks
    // this check.
    QCOMPARE(log.contains(QStringLiteral("Could not parse delta patch index!")),
             QTest::currentDataTag() == QLatin1String("index too large"));
}

void TestDeltaSelection::patchAvailable_data()
{
    QTest::addColumn<QString>("mod");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("available");

    // The fitting patch stands second: the search may not stop at the first URL of the mod.
    QTest::newRow("a later URL fits") << "m" << QStringList{"m.0.H0.7z", "m.1.{H}.7z"} << true;
    QTest::newRow("no URL fits") << "m" << QStringList{"m.0.H0.7z", "m.1.H1.7z"} << false;
    QTest::newRow("other mod with this hash") << "m" << QStringList{"m_extra.0.{H}.7z"} << false;
    QTest::newRow("mod name compared with case") << "m" << QStringList{"M.0.{H}.7z"} << false;
    // The first URL fits the installed version, but an unreadable index makes the mod's patch set
    // unusable as a whole.
    QTest::newRow("index too large") << "m" << QStringList{"m.0.{H}.7z", "m.99999999999.x.7z"} << false;
    QTest::newRow("folder name leaves the download folder") << "../m" << QStringList{"../m.0.{H}.7z"} << false;
}

void TestDeltaSelection::patchAvailable()
{
    QFETCH(QString, mod);
    QFETCH(QStringList, names);
    QFETCH(bool, available);

    DeltaDownloader downloader;
    // The rows depend on this hash, so both ways of computing it must agree before availability is
    // tested.
    QCOMPARE(downloader.localDeltaHash(QStringLiteral("m")), computeDeltaHash(m_mods.filePath("m")));
    downloader.setDeltaUrls(urls(withHash(names, computeDeltaHash(m_mods.filePath("m")))));
    QCOMPARE(downloader.patchAvailable(mod), available);
}

void TestDeltaSelection::chainSelection_data()
{
    QTest::addColumn<QString>("mod");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("chain");
    QTest::addColumn<QString>("error");

    const QStringList three{"m.0.H0.7z", "m.1.{H}.7z", "m.2.H2.7z"};
    QTest::newRow("from the middle") << "m" << three << QStringList{"m.1.{H}.7z", "m.2.H2.7z"} << "";
    QTest::newRow("newest") << "m" << QStringList{"m.0.H0.7z", "m.1.{H}.7z"} << QStringList{"m.1.{H}.7z"} << "";
    // Unlike the URL selection, an unknown version yields an empty chain here. An empty error
    // column means that the log is not checked.
    QTest::newRow("unknown version") << "m" << QStringList{"m.0.H0.7z", "m.1.H1.7z"} << QStringList{} << "";
    // After index 1 exactly one archive with index 2 is needed. Here there is none, in the next
    // row there are two; either way the whole chain is dropped, including the patch that fitted.
    QTest::newRow("gap") << "m" << QStringList{"m.1.{H}.7z", "m.3.H3.7z"} << QStringList{}
                         << "Incorrect number (0) of suitable patches. Aborting...2";
    QTest::newRow("two archives for one index")
        << "m" << QStringList{"m.1.{H}.7z", "m.2.Ha.7z", "m.2.Hb.7z"} << QStringList{}
        << "Incorrect number (2) of suitable patches. Aborting...2";
    QStringList long_;
    QStringList longChain{"m.1.{H}.7z"};
    long_ << "m.1.{H}.7z";
    for (int i = 2; i <= 12; ++i) {
        // Prepending gives the order 12 down to 2 with index 1 last, while longChain is ascending,
        // so the result must be ordered by number.
        long_.prepend(QStringLiteral("m.%1.H%1.7z").arg(i));
        longChain << QStringLiteral("m.%1.H%1.7z").arg(i);
    }
    QTest::newRow("indices 1, 2 and 10 to 12") << "m" << long_ << longChain << "";
    QTest::newRow("prefix mods do not count")
        << "m" << QStringList{"m.1.{H}.7z", "m_extra.4.x.7z", "m2.5.y.7z", "m.2.H2.7z"}
        << QStringList{"m.1.{H}.7z", "m.2.H2.7z"} << "";
    // The hash fits index 0 and index 2. The chain starts at the later one, which avoids walking
    // through version 1 only to arrive at the same state again.
    QTest::newRow("returned to an old version")
        << "m" << QStringList{"m.0.{H}.7z", "m.1.H1.7z", "m.2.{H}.7z", "m.3.H3.7z"}
        << QStringList{"m.2.{H}.7z", "m.3.H3.7z"} << "";
}

void TestDeltaSelection::chainSelection()
{
    QFETCH(QString, mod);
    QFETCH(QStringList, names);
    QFETCH(QStringList, chain);
    QFETCH(QString, error);

    const QString hash = computeDeltaHash(m_mods.filePath(mod));
    LogCapture log;
    // The expected names get the same hash as the input, so the comparison covers both the choice
    // and the order.
    QCOMPARE(QStringList(DeltaPatcher::filterPatches(m_mods.filePath(mod), withHash(names, hash))),
             withHash(chain, hash));
    if (!error.isEmpty())
        QVERIFY2(log.contains(error), qPrintable(log.records().join('\n')));
}

QTEST_GUILESS_MAIN(TestDeltaSelection)
#include "tst_deltaselection.moc"
