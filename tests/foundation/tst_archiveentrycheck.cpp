/*
 * Checks that archive listings and unpacked folders are accepted or refused as they should be
 * before and after unpacking. Real archives are built with 7za in a temporary folder, listed, and
 * the listing text is passed to the checker; entries that cannot be produced here are given as
 * handwritten listings. The checker answers with a reason, and an empty reason means accepted. The
 * last tests cover the total size read from a listing and the tree on disk. Each test makes its
 * own data, so they share no state, but 7za must be installed for those that build archives.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "TestFiles.h"
#include "foundation/ArchiveEntryCheck.h"

namespace {

// Returns true only for a normal exit with code 0. A program that cannot start, or runs past 60
// seconds, gives false and leaves the output untouched.
bool run7za(const QStringList &arguments, const QString &workingDirectory, QByteArray *output = nullptr)
{
    QProcess process;
    // With the null device as standard input, a question from 7za meets end of input at once
    // instead of waiting for the time limit.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setWorkingDirectory(workingDirectory);
    process.start(QStringLiteral("7za"), arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Waiting after the kill lets the process end before the QProcess object is destroyed.
        process.waitForFinished(5000);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

class TestArchiveEntryCheck : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name ending in _data and runs it once per row,
    // so both names must change together.
    void realArchives_data();
    void realArchives();
    void windowsListings_data();
    void windowsListings();
    void listedSize();
    void unpackedTree();
};

// Archives made here by 7-Zip from a small tree, in both formats the program unpacks, listed the
// way the program lists them.
void TestArchiveEntryCheck::realArchives_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("top");
    QTest::addColumn<bool>("accepted");

    // Twelve cases for each of the two formats give 24 rows, named for example "zip plain in
    // plugins".
    for (const char *format : {"7z", "zip"}) {
        const auto row = [format](const char *kind, const char *top, bool accepted) {
            QTest::addRow("%s %s%s%s", format, kind, *top ? " in " : "", top)
                << QString::fromLatin1(format) << QString::fromLatin1(kind) << QString::fromLatin1(top)
                << accepted;
        };
        // An empty top demands no particular folder. The same plain tree passes with no top or
        // with "plugins", and fails with "other".
        row("plain", "", true);
        row("plain", "plugins", true);
        row("plain", "other", false);
        row("beside top folder", "plugins", false);
        row("beside top folder", "", true);
        row("top folder a file", "plugins", false);
        // The zip listing carries no attribute letters for a link, only its Unix mode.
        row("link", "", false);
        row("link to folder", "plugins", false);
        row("dot-dot", "", false);
        row("backslash", "", false);
        row("absolute", "", false);
        row("encrypted", "", false);
    }
}

void TestArchiveEntryCheck::realArchives()
{
    QFETCH(QString, format);
    QFETCH(QString, kind);
    QFETCH(QString, top);
    QFETCH(bool, accepted);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString build = dir.filePath("build");
    const QString archive = dir.filePath("a." + format);
    QVERIFY(writeTestFile(build + "/plugins/a.so", "plugin"));
    QVERIFY(writeTestFile(build + "/plugins/sub/b.txt", "b"));
    // The -snl switch stores symbolic links as links; without it 7-Zip would pack what they point
    // to, and the link rows would test nothing.
    QStringList add{"a", "-t" + format, "-snl", archive};
    QStringList names{"plugins"};
    if (kind == "beside top folder") {
        QVERIFY(writeTestFile(build + "/package.ini", "x"));
        names << "package.ini";
    } else if (kind == "top folder a file") {
        // The folder has to go first, because a file cannot be written at a path that a folder
        // occupies.
        QVERIFY(QDir(build + "/plugins").removeRecursively());
        QVERIFY(writeTestFile(build + "/plugins", "not a folder"));
    } else if (kind == "link") {
        QVERIFY(QFile::link("/etc/passwd", build + "/plugins/c.so"));
    } else if (kind == "link to folder") {
        QVERIFY(QFile::link("/etc", build + "/plugins/etc"));
    } else if (kind == "encrypted") {
        // The password covers the contents but not the names, so the listing below still succeeds
        // without it and the refusal must come from the checker.
        add << "-pSECRET";
    }
    QVERIFY(run7za(add + names, build));
    // These names are put in by renaming an entry of the finished archive, as adding files from
    // disk would not give such paths.
    if (kind == "dot-dot")
        QVERIFY(run7za({"rn", archive, "plugins/a.so", "plugins/../../a.so"}, build));
    else if (kind == "backslash")
        QVERIFY(run7za({"rn", archive, "plugins/a.so", "plugins\\..\\..\\a.so"}, build));
    else if (kind == "absolute")
        QVERIFY(run7za({"rn", archive, "plugins/a.so", "/tmp/a.so"}, build));

    QByteArray listing;
    QVERIFY(run7za({"l", "-slt", archive}, build, &listing));
    const QString reason = ArchiveEntryCheck::checkListing(listing, top);
    // On failure the message shows both the reason and the full listing, since either may explain
    // a wrong verdict.
    QVERIFY2(reason.isEmpty() == accepted, qPrintable(reason + "\n" + QString::fromUtf8(listing)));
}

// Archives made on Windows list attribute letters only, and zip tools may leave out a mode's type
// bits; those archives cannot be made here, so their listings are checked as text.
void TestArchiveEntryCheck::windowsListings_data()
{
    QTest::addColumn<QByteArray>("entries");
    QTest::addColumn<bool>("accepted");

    // The blank line ends the folder's own entry, so the text appended in each row is read as a
    // second one.
    const QByteArray top = "Path = t\nAttributes = D\n\n";
    QTest::newRow("file") << top + "Path = t/a\nAttributes = A\n" << true;
    QTest::newRow("read-only file") << top + "Path = t/a\nAttributes = RA\n" << true;
    // The mode starts with 0 where a type character such as - or d would stand; that alone must
    // not get a file refused.
    QTest::newRow("mode without type bits") << top + "Path = t/a\nFolder = -\nAttributes = V 01800000 0rw-------\n" << true;
    // Only the letter L sets this entry apart from an ordinary folder.
    QTest::newRow("reparse point") << top + "Path = t/j\nAttributes = DL\n" << false;
    // The type character is the first of the mode: p here and c in the next row, where no
    // attribute letters come before it.
    QTest::newRow("fifo") << top + "Path = t/p\nAttributes = A prw-r--r--\n" << false;
    QTest::newRow("device without letters") << top + "Path = t/p\nAttributes =  crw-r--r--\n" << false;
    // The attributes are those of a plain file, so the refusal has to come from the Hard Link
    // line.
    QTest::newRow("hard link") << top + "Path = t/h\nAttributes = A\nHard Link = x\n" << false;
    QTest::newRow("drive") << top + "Path = C:/t/x\nAttributes = A\n" << false;
    QTest::newRow("empty component") << top + "Path = t//x\nAttributes = A\n" << false;
    // Even the folder entry is left out, leaving a header with nothing after it.
    QTest::newRow("nothing listed") << QByteArray() << false;
}

void TestArchiveEntryCheck::windowsListings()
{
    QFETCH(QByteArray, entries);
    QFETCH(bool, accepted);
    // The Path above the dashes names the archive itself; entries begin below them.
    const QByteArray listing = "Path = a.zip\nType = zip\n\n----------\n" + entries;
    QCOMPARE(ArchiveEntryCheck::checkListing(listing).isEmpty(), accepted);
    // The verdict must be the same with the top folder demanded, as the accepted rows keep
    // everything under t.
    QCOMPARE(ArchiveEntryCheck::checkListing(listing, QStringLiteral("t")).isEmpty(), accepted);
}

void TestArchiveEntryCheck::listedSize()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeTestFile(dir.filePath("t/a"), QByteArray(100000, 'a')));
    QVERIFY(writeTestFile(dir.filePath("t/sub/b"), QByteArray(2345, 'b')));
    QVERIFY(writeTestFile(dir.filePath("t/empty"), QByteArray()));
    for (const char *format : {"7z", "zip"}) {
        const QString archive = dir.filePath(QStringLiteral("a.") + format);
        QVERIFY(run7za({"a", QStringLiteral("-t") + format, archive, "t"}, dir.path()));
        QByteArray listing;
        QVERIFY(run7za({"l", "-slt", archive}, dir.path(), &listing));
        // 100000 + 2345 + 0 bytes make 102345; the folders t and t/sub add nothing, and both
        // formats must agree.
        QCOMPARE(ArchiveEntryCheck::listedUnpackedSize(listing), qint64(102345));
    }

    // The size is -1 when it cannot be told: here no dashes start the entries, next a file has no
    // Size line, and last the sum passes the largest qint64 by 1.
    QCOMPARE(ArchiveEntryCheck::listedUnpackedSize(QByteArray("Path = a.7z\n")), qint64(-1));
    QCOMPARE(ArchiveEntryCheck::listedUnpackedSize("----------\nPath = t/a\nAttributes = A\n"), qint64(-1));
    QCOMPARE(ArchiveEntryCheck::listedUnpackedSize("----------\nPath = t/a\nSize = 9223372036854775807\n\n"
                                                   "Path = t/b\nSize = 1\n"),
             qint64(-1));
}

// What is on disk after unpacking, looked at without following links.
void TestArchiveEntryCheck::unpackedTree()
{
    // Each obstacle is removed again before the next one is made, so a refusal has a single cause.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeTestFile(dir.filePath("t/a/b.txt"), "b"));
    QCOMPARE(ArchiveEntryCheck::checkUnpackedTree(dir.path(), "t"), QString());
    QVERIFY(!ArchiveEntryCheck::checkUnpackedTree(dir.path(), "u").isEmpty());
    QVERIFY(!ArchiveEntryCheck::checkUnpackedTree(dir.filePath("missing")).isEmpty());

    // The link points to the folder that holds it, so a walk that followed links would go round in
    // circles.
    QVERIFY(QFile::link(dir.filePath("t/a"), dir.filePath("t/a/loop")));
    QVERIFY(!ArchiveEntryCheck::checkUnpackedTree(dir.path()).isEmpty());
    QVERIFY(QFile::remove(dir.filePath("t/a/loop")));

    // A name with a leading dot is hidden, and QDir leaves such names out unless asked. It is
    // accepted beside t when no top is demanded, and refused when t must stand alone.
    QVERIFY(writeTestFile(dir.filePath(".beside"), "x"));
    QCOMPARE(ArchiveEntryCheck::checkUnpackedTree(dir.path()), QString());
    QVERIFY(!ArchiveEntryCheck::checkUnpackedTree(dir.path(), "t").isEmpty());
    QVERIFY(QFile::remove(dir.filePath(".beside")));

    QVERIFY(QDir(dir.filePath("t")).removeRecursively());
    // The target does not exist, so a test that follows the link would report nothing there; the
    // link itself must still be refused, with or without a top.
    QVERIFY(QFile::link(dir.filePath("elsewhere"), dir.filePath("t")));
    QVERIFY(!ArchiveEntryCheck::checkUnpackedTree(dir.path(), "t").isEmpty());
    QVERIFY(!ArchiveEntryCheck::checkUnpackedTree(dir.path()).isEmpty());
}

QTEST_GUILESS_MAIN(TestArchiveEntryCheck)
#include "tst_archiveentrycheck.moc"
