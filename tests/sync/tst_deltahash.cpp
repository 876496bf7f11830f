/*
 * Checks how a mod folder is turned into a version hash: the MD5 based delta hash, the older
 * four-character hash built from file sizes, the order files are walked in, and the base-36
 * conversion. The tests write small trees into temporary folders and compare the result with an
 * MD5 of bytes spelled out by hand or with a fixed text. Those bytes are, per file in walk order,
 * its size in decimal, its bare name and, for signatures, its content. Each test builds its own
 * folders, so the tests share no state.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "sync/DeltaFileWalk.h"
#include "sync/DeltaHash.h"
#include "tst_deltafixtures.h"

using namespace DeltaFixtures;

namespace {
QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}
} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data fills the table for the slot of
// the same name and is not a test itself.
class TestDeltaHash : public QObject
{
    Q_OBJECT

private slots:
    void digestInput_data();
    void digestInput();
    void contentOnlyCountsForSignatures();
    void sameFilesInAnyCreationOrder();
    void walkOrderIsNtfsOrder();
    void linksAndHiddenEntries();
    void legacyHash_data();
    void legacyHash();
    void base36_data();
    void base36();
};

// Each row: files to create (name -> content) and the exact bytes the digest must have been fed.
void TestDeltaHash::digestInput_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<QByteArray>>("contents");
    QTest::addColumn<QByteArray>("input");

    QTest::newRow("empty folder") << QStringList() << QList<QByteArray>() << QByteArray();
    QTest::newRow("empty file x") << QStringList{"x"} << QList<QByteArray>{""} << QByteArray("0x");
    QTest::newRow("signature content")
        << QStringList{"a.bisign"} << QList<QByteArray>{"SIG"} << QByteArray("3a.bisignSIG");
    QTest::newRow("upper-case extension is no signature")
        << QStringList{"a.BISIGN"} << QList<QByteArray>{"SIG"} << QByteArray("3a.BISIGN");
    // The folder name is absent from the input. a.txt comes first although it is created last: '.'
    // (0x2E) sorts before the 'D' of ADDONS.
    QTest::newRow("sub-folder enters through its files only")
        << QStringList{"addons/b.pbo", "a.txt"} << QList<QByteArray>{"12345", "1"}
        << QByteArray("1a.txt5b.pbo");
    // The leading 2 is the size of the content "ab"; the name enters as UTF-8, so the u-umlaut
    // gives two bytes.
    QTest::newRow("utf-8 name") << QStringList{QStringLiteral("gr\u00fcn")}
                                << QList<QByteArray>{"ab"} << QByteArray("2gr\xc3\xbcn");
}

void TestDeltaHash::digestInput()
{
    QFETCH(QStringList, names);
    QFETCH(QList<QByteArray>, contents);
    QFETCH(QByteArray, input);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(writeFile(dir.filePath(names.at(i)), contents.at(i)));

    QCOMPARE(computeDeltaHash(dir.path()), md5Of(input));
}

void TestDeltaHash::contentOnlyCountsForSignatures()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The MD5 of no input at all: a missing folder hashes like an empty one instead of reporting
    // an error.
    const QString empty = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    QCOMPARE(computeDeltaHash(dir.filePath("missing")), empty);
    QCOMPARE(computeLegacyDeltaHash(dir.filePath("missing")), QStringLiteral("0000"));

    QVERIFY(writeFile(dir.filePath("m/addons/a.pbo"), "aaaa"));
    QVERIFY(writeFile(dir.filePath("m/addons/a.pbo.bisign"), "sig1"));
    const QString before = computeDeltaHash(dir.filePath("m"));

    // Same name and same four bytes of length, so the digest input does not change; an archive's
    // new content shows only through its signature.
    QVERIFY(writeFile(dir.filePath("m/addons/a.pbo"), "bbbb"));
    QCOMPARE(computeDeltaHash(dir.filePath("m")), before);

    QVERIFY(writeFile(dir.filePath("m/addons/a.pbo.bisign"), "sig2"));
    QVERIFY(computeDeltaHash(dir.filePath("m")) != before);
}

// Creation order decides the order a folder is listed in on most file systems; the hash must not
// depend on it.
void TestDeltaHash::sameFilesInAnyCreationOrder()
{
    const QStringList names{"b/z.pbo", "a.pbo", "_meta.cpp", "B/y.bisign", "c.pbo.bisign",
                            "b/A.txt",  "mod.cpp", "Keys/k.bikey"};
    // Every name keeps its own size (b/z.pbo 1 byte, Keys/k.bikey 8) in both folders, so only the
    // order of creation differs.
    QTemporaryDir first;
    QTemporaryDir second;
    QVERIFY(first.isValid() && second.isValid());
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(writeFile(first.filePath(names.at(i)), QByteArray(i + 1, 'x')));
    for (int i = names.size() - 1; i >= 0; --i)
        QVERIFY(writeFile(second.filePath(names.at(i)), QByteArray(i + 1, 'x')));

    QCOMPARE(computeDeltaHash(second.path()), computeDeltaHash(first.path()));
}

void TestDeltaHash::walkOrderIsNtfsOrder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Plain code-unit order would put "B.txt" and "_x" before "a.txt"; NTFS compares upper case,
    // where '_' (0x5F) sorts after the letters. "a" and "A" differ only in case: both are listed.
    for (const char *name : {"_x", "c/d.txt", "B.txt", "a.txt", "A", "a", "C.txt"})
        QVERIFY(writeFile(dir.filePath(QString::fromLatin1(name)), "1"));

    QStringList listed;
    for (const QFileInfo &file : DeltaFileWalk::files(dir.path()))
        listed << DeltaFileWalk::relativePath(dir.path(), file);
    // Names are compared level by level, not as whole paths: folder "c" is a prefix of "C.txt" and
    // goes first, while comparing "C/D.TXT" with "C.TXT" would put the folder last, as '/' (0x2F)
    // follows '.' (0x2E).
    QCOMPARE(listed, (QStringList{"A", "a", "a.txt", "B.txt", "c/d.txt", "C.txt", "_x"}));
}

void TestDeltaHash::linksAndHiddenEntries()
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    QVERIFY(dir.isValid() && outside.isValid());
    QVERIFY(writeFile(dir.filePath("m/a.pbo"), "abc"));
    const QString plain = computeDeltaHash(dir.filePath("m"));

    QVERIFY(writeFile(dir.filePath("m/.hidden"), "zzz"));
    QVERIFY(writeFile(dir.filePath("m/.git/config"), "zzz"));
    QVERIFY(writeFile(outside.filePath("folder/f.pbo"), "12345"));
    QVERIFY(QFile::link(outside.filePath("folder"), dir.filePath("m/linkedFolder")));
    QVERIFY(QFile::link(dir.filePath("missing"), dir.filePath("m/broken")));
    QCOMPARE(computeDeltaHash(dir.filePath("m")), plain);
    // Only the 3 bytes of a.pbo count; following linkedFolder would add 5 and give 0008.
    QCOMPARE(computeLegacyDeltaHash(dir.filePath("m")), QStringLiteral("0003"));

    // A link to a file counts as the file it points to.
    QVERIFY(QFile::link(outside.filePath("folder/f.pbo"), dir.filePath("m/b.pbo")));
    // The link enters with its own name, b.pbo, but with the 5 bytes of its target.
    QCOMPARE(computeDeltaHash(dir.filePath("m")), md5Of("3a.pbo5b.pbo"));
}

void TestDeltaHash::legacyHash_data()
{
    QTest::addColumn<QList<qint64>>("sizes");
    QTest::addColumn<QString>("hash");

    // The sizes are summed and reduced modulo 1679615, one less than 36^4, then padded to four
    // base-36 digits. So 1679615 wraps to 0000, and 1679000 + 616 = 1679616 gives 0001.
    QTest::newRow("35") << QList<qint64>{35} << "000Z";
    QTest::newRow("36 in two files") << QList<qint64>{30, 6} << "0010";
    QTest::newRow("1000000") << QList<qint64>{1000000} << "LFLS";
    QTest::newRow("1679614") << QList<qint64>{1679614} << "ZZZY";
    QTest::newRow("1679615") << QList<qint64>{1679615} << "0000";
    QTest::newRow("1679616") << QList<qint64>{1679000, 616} << "0001";
}

void TestDeltaHash::legacyHash()
{
    QFETCH(QList<qint64>, sizes);
    QFETCH(QString, hash);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // One sub-folder per size shows that files at deeper levels are summed too.
    for (int i = 0; i < sizes.size(); ++i)
        QVERIFY(sizedFile(dir.filePath(QStringLiteral("sub%1/f").arg(i)), sizes.at(i)));
    QCOMPARE(computeLegacyDeltaHash(dir.path()), hash);
}

void TestDeltaHash::base36_data()
{
    QTest::addColumn<qint64>("number");
    QTest::addColumn<QString>("text");

    QTest::newRow("0") << qint64(0) << "0";
    QTest::newRow("35") << qint64(35) << "Z";
    QTest::newRow("36") << qint64(36) << "10";
    // No padding here, unlike the four-digit legacy hash; the largest qint64 takes 13 digits.
    QTest::newRow("max") << std::numeric_limits<qint64>::max() << "1Y2P0IJ32E8E7";
}

void TestDeltaHash::base36()
{
    QFETCH(qint64, number);
    QFETCH(QString, text);
    QCOMPARE(toBase36(number), text);
}

QTEST_GUILESS_MAIN(TestDeltaHash)
#include "tst_deltahash.moc"
