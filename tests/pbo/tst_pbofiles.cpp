/*
 * Checks how PboChecker reads public keys, signatures and archive headers, and how the lookup
 * helpers find keys, archives and signatures on disk. Small builder functions assemble the input
 * field by field, so a table row can spoil a single field and name the message it expects. Keys
 * and signatures pass through readWith, which puts the bytes in a file and collects the printed
 * warnings, while headers are read from a QBuffer and report through the returned string. The
 * lookup tests create folder trees in the same temporary directory and compare whole lists, so
 * order counts as well as content.
 */
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "PboTestGenerator.h"
#include "PboTestMod.h"
#include "RecordingPrinter.h"
#include "pbo/PboChecker.h"
#include "pbo/PboFiles.h"

class TestPboFiles : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before the other slots and runs none of them if it fails.
    void initTestCase();
    // QtTest runs a test slot once for each row added by the slot of the same name plus _data, so
    // the two must be renamed together.
    void readPublicKey_data();
    void readPublicKey();
    void readBisign_data();
    void readBisign();
    void readPboHeader_data();
    void readPboHeader();
    void headerOfGeneratedArchive();
    void listKeys();
    void findSignatures();

private:
    // Runs one reader on the bytes written to a file (no file at all for a null array) and
    // returns the warnings it printed.
    template<typename Read> QStringList readWith(const QByteArray &bytes, Read read, QString *path);

    // Shared by the tests of this object and deleted with it. Each lookup test therefore keeps to
    // its own subfolder, since a stray key or archive would change the lists it compares.
    QTemporaryDir m_dir;
    std::unique_ptr<PboTestKey> m_key;
};

namespace {
// Gives the four bytes of a number with the lowest first, whatever the byte order of the host:
// u32(2) is 02 00 00 00.
QByteArray u32(uint32_t value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// Builds a public key file. The blob length, the bit count and the modulus are independent
// arguments so that a row can make them disagree. They agree when blobLength is 20 more than the
// modulus size: 8 fixed bytes, 4 of "RSA1", 4 of bit count and 4 of exponent.
QByteArray keyFile(uint32_t blobLength, uint32_t bits, const QByteArray &modulus)
{
    // The explicit length keeps the zero byte that ends the name; built from the literal alone,
    // the array would stop before it.
    return QByteArray("key\0", 4) + u32(blobLength) + QByteArray::fromHex("0602000000240000")
        + "RSA1" + u32(bits) + u32(65537) + modulus;
}

// Builds a version 2 signature file, optionally cut short. Each block is filled with its own byte
// value, so a reader that mixes up blocks or slips by a field returns visibly wrong bytes.
QByteArray signatureFile(uint32_t bits, int lengthAfterSignature1 = -1)
{
    // The division rounds down, so 5000 and 5001 bits both give blocks of 625 bytes and the two
    // files differ in the bit length alone.
    const int n = static_cast<int>(bits / 8);
    QByteArray file = QByteArray("key\0", 4) + QByteArray(16, '\x01') + u32(bits) + u32(65537)
        + QByteArray(n, '\x02') + u32(n) + QByteArray(n, '\x03');
    // The part a row can truncate: 4 bytes of version, 4 of length, n of signature 2, 4 of length,
    // n of signature 3. A cut is counted from the start of the version, not from the start of the
    // file.
    const QByteArray rest =
        u32(2) + u32(n) + QByteArray(n, '\x04') + u32(n) + QByteArray(n, '\x05');
    return file + (lengthAfterSignature1 < 0 ? rest : rest.left(lengthAfterSignature1));
}

// Builds the leading header record with an empty name that carries the properties. The final zero
// byte ends the property list, so the record takes 22 bytes when there are no properties.
QByteArray extension(const QByteArray &properties = QByteArray())
{
    return QByteArray(1, '\0') + "sreV" + QByteArray(16, '\0') + properties + QByteArray(1, '\0');
}

// Builds one header record of the name's length plus 21 bytes: a zero byte, 16 zero bytes and the
// data size. The data itself is appended separately, after the terminator.
QByteArray entry(const QByteArray &name, uint32_t size)
{
    return name + '\0' + QByteArray(16, '\0') + u32(size);
}

// Equal to a record with an empty name and size 0, 1 + 16 + 4 bytes, which closes the list of
// entries.
const QByteArray terminator(21, '\0');
} // namespace

// A failure here ends the run early, because the file tests cannot work without the directory.
void TestPboFiles::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_key = std::make_unique<PboTestKey>("generated");
}

template<typename Read>
QStringList TestPboFiles::readWith(const QByteArray &bytes, Read read, QString *path)
{
    static int counter = 0;
    *path = m_dir.filePath(QStringLiteral("file%1").arg(++counter));
    // A null array leaves the file out, whereas QByteArray("") is empty but not null and creates a
    // file of zero bytes. The "missing file" and "empty" rows depend on that difference.
    if (!bytes.isNull() && !writeTestFile(*path, bytes))
        return {QStringLiteral("cannot write the test file")};
    // The lines are shared with the printer, which the checker takes over, so they can still be
    // read here after the call.
    auto lines = std::make_shared<RecordingPrinter::Lines>();
    PboChecker checker;
    checker.setPrinter(std::make_unique<RecordingPrinter>(lines));
    read(checker, *path);
    return lines->warnings();
}

void TestPboFiles::readPublicKey_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("warning"); // "%1" stands for the path; empty: the key is read
    QTest::addColumn<int>("byteLength");

    const QByteArray modulus255(255, '\x7f');
    QTest::newRow("generated") << PboTestKey("k").bikey() << QString() << 128;
    // 2047 / 8 rounds down to 255, and 255 + 20 gives the blob length of 275. The next rows keep
    // these numbers and change one thing each.
    QTest::newRow("2047 bits: 255-byte blocks")
        << keyFile(275, 2047, modulus255) << QString() << 255;
    QTest::newRow("blob length") << keyFile(276, 2047, modulus255)
                                 << QStringLiteral("Invalid length of %1") << 0;
    QTest::newRow("extra byte") << keyFile(275, 2047, modulus255 + 'x')
                                << QStringLiteral("Unexpected data at the end of the file: %1")
                                << 0;
    QTest::newRow("short modulus") << keyFile(275, 2047, modulus255.left(200))
                                   << QStringLiteral("Failed to read m from %1") << 0;
    // This message does not contain the path, which is why the test looks for "%1" before filling
    // it in.
    QTest::newRow("no zero byte") << QByteArray(
        "just a name") << QStringLiteral("File is too small to contain key length and exponent")
                                  << 0;
    // A length that wraps the 32-bit blob check would otherwise pass it.
    QTest::newRow("huge key size")
        << keyFile(0x1fffffffu + 20, 0xfffffff8u, modulus255)
        << QStringLiteral("Key length is too large (4294967288 bits) in %1") << 0;
    // 8193 / 8 is 1024 and 1024 + 20 is 1044, so the blob length agrees with the key and the size
    // limit alone can reject it. The row below shows that 8192 is still accepted.
    QTest::newRow("8193 bits") << keyFile(1044, 8193, QByteArray(1024, '\x7f'))
                               << QStringLiteral("Key length is too large (8193 bits) in %1") << 0;
    QTest::newRow("8192 bits") << keyFile(1044, 8192, QByteArray(1024, '\x7f')) << QString()
                               << 1024;
    QTest::newRow("unterminated long name")
        << QByteArray(100000, 'n') << QStringLiteral("Key name is too long in %1") << 0;
    QTest::newRow("missing file") << QByteArray()
                                  << QStringLiteral("Failed to open public key file: %1") << 0;
}

void TestPboFiles::readPublicKey()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, warning);
    QFETCH(int, byteLength);

    QString path;
    std::optional<PublicKey> key;
    const QStringList warnings = readWith(
        bytes, [&](PboChecker &c, const QString &p) { key = c.readPublicKey(p); }, &path);
    if (!warning.isEmpty()) {
        // Comparing the whole list also demands that no second warning follows. Calling arg() on a
        // text without "%1" would make Qt print a complaint of its own.
        QCOMPARE(warnings, QStringList{warning.contains("%1") ? warning.arg(path) : warning});
        QVERIFY(!key);
        return;
    }
    QCOMPARE(warnings, QStringList());
    QVERIFY(key);
    QCOMPARE(key->byteLength, byteLength);
    QCOMPARE(key->modulus.size(), byteLength);
    QCOMPARE(key->exponent, 65537u);
    // currentDataTag() returns a plain char pointer, so one side must be a QByteArray for the text
    // to be compared instead of the addresses.
    if (QTest::currentDataTag() == QByteArray("generated"))
        QVERIFY(key->modulus.at(0) != 0); // stored least significant byte first, read reversed
}

void TestPboFiles::readBisign_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("warning");

    QTest::newRow("5000 bits") << signatureFile(5000) << QString();
    // The position is the one after the name, 16 bytes, the bit length and 4 bytes.
    QTest::newRow("5001 bits")
        << signatureFile(5001)
        << QStringLiteral(
               "Key length is too large (5001B). Probably corrupted signature file ... pos:28");
    QTest::newRow("huge bit length")
        << QByteArray("key\0", 4) + QByteArray(16, '\x01') + u32(0xffffffffu)
            + QByteArray(80, '\x02')
        << QStringLiteral("Key length is too large (4294967295B). "
                          "Probably corrupted signature file ... pos:28");
    QTest::newRow("empty") << QByteArray("") << QStringLiteral("Failed to read signature 1");
    QTest::newRow("ends before bit length")
        << signatureFile(1024).left(12) << QStringLiteral("Failed to read signature 1");
    // Signature 1 starts at byte 160: 28 up to the modulus, 128 of modulus and 4 of length. A cut
    // at 200 leaves 40 of its 128 bytes.
    QTest::newRow("ends inside signature 1")
        << signatureFile(1024).left(200) << QStringLiteral("Failed to read signature 1");
    // Six bytes hold the whole version but half of the length after it, and the failure is still
    // reported as one of the version.
    QTest::newRow("ends before version")
        << signatureFile(1024, 6) << QStringLiteral("Failed to read signature version");
    QTest::newRow("ends inside signature 2")
        << signatureFile(1024, 8 + 100) << QStringLiteral("Failed to read signature 2");
    // One byte short of a complete file, the closest cut that must still be refused.
    QTest::newRow("ends inside signature 3")
        << signatureFile(1024, 8 + 128 + 4 + 127) << QStringLiteral("Failed to read signature 3");
    QTest::newRow("unterminated long name")
        << QByteArray(100000, 'n') << QStringLiteral("Key name is too long in %1");
    QTest::newRow("missing file") << QByteArray()
                                  << QStringLiteral("Failed to open bisign file: %1");
}

void TestPboFiles::readBisign()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, warning);

    QString path;
    std::optional<BisignData> data;
    const QStringList warnings = readWith(
        bytes, [&](PboChecker &c, const QString &p) { data = c.readBisign(p); }, &path);
    if (!warning.isEmpty()) {
        QCOMPARE(warnings, QStringList{warning.contains("%1") ? warning.arg(path) : warning});
        QVERIFY(!data);
        return;
    }
    QCOMPARE(warnings, QStringList());
    QVERIFY(data);
    QCOMPARE(data->version, 2u);
    // 5000 / 8 is 625. These sizes are fixed, so another row that expects success must also use
    // 5000 bits or bring its own expected values.
    QCOMPARE(data->signature1, QByteArray(625, '\x03'));
    QCOMPARE(data->signature3, QByteArray(625, '\x05'));
}

void TestPboFiles::readPboHeader_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("entries");

    // The length 11 counts "prefix", its zero byte, the three characters of the value and its zero
    // byte. The two entries announce 3 + 2 = 5 bytes of data.
    const QByteArray header =
        extension(QByteArray("prefix\0x\\y\0", 11)) + entry("a.sqf", 3) + entry("b.paa", 2);
    // A well formed archive ends with exactly these 21 bytes after the data. The number in the
    // error texts is what remains after the header minus the announced sizes.
    const QByteArray tail = QByteArray(1, '\0') + QByteArray(20, 'c');
    QTest::newRow("well formed") << header + terminator + "aaabb" + tail << QString() << 2;
    QTest::newRow("22 bytes after the data")
        << header + terminator + "aaabb" + 'x' + tail
        << QStringLiteral("Incorrect amount of bytes after data block: 22") << 2;
    // Nothing follows the header, so the count is 0 - 5.
    QTest::newRow("no empty name before the end")
        << header << QStringLiteral("Incorrect amount of bytes after data block: -5") << 2;
    QTest::newRow("only empty entries, no end")
        << extension() + entry("a", 0) + entry("b", 0)
        << QStringLiteral("Incorrect amount of bytes after data block: 0") << 2;
    // The cut removes the size of the second entry. The entry is still listed but adds no data,
    // which leaves 0 - 3.
    QTest::newRow("truncated header")
        << header.left(header.size() - 10)
        << QStringLiteral("Incorrect amount of bytes after data block: -3") << 2;
    QTest::newRow("truncated extension")
        << extension().left(10) << QStringLiteral("Incorrect amount of bytes after data block: 0")
        << 0;
    QTest::newRow("unterminated name")
        << extension() + entry("a.sqf", 3) + "unterminated"
        << QStringLiteral("Incorrect amount of bytes after data block: -3") << 2;
    const QByteArray withLongName = extension() + entry("a.sqf", 3) + QByteArray(70000, 'n');
    // The extension takes 22 bytes and the first entry 26, so the reported offset is 22 + 26 +
    // 65537 = 65585, one byte beyond the longest name allowed.
    QTest::newRow("name too long")
        << withLongName
        << QStringLiteral("Name longer than 65536 bytes in the header at offset %1")
               .arg(extension().size() + entry("a.sqf", 3).size() + 65537)
        << 1;
    // The sum needs 64 signed bits: 24 - 4294967295 is -4294967271, while 32 unsigned bits would
    // wrap to 25.
    QTest::newRow("huge entry size")
        << extension() + entry("a.sqf", 0xffffffffu) + terminator + "abc" + tail
        << QStringLiteral("Incorrect amount of bytes after data block: %1")
               .arg(3 + 21 - 0xffffffffll)
        << 1;
    QTest::newRow("empty file") << QByteArray("")
                                << QStringLiteral("Incorrect amount of bytes after data block: 0")
                                << 0;
}

void TestPboFiles::readPboHeader()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(int, entries);

    QBuffer buffer(&bytes);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    auto lines = std::make_shared<RecordingPrinter::Lines>();
    PboChecker checker;
    checker.setPrinter(std::make_unique<RecordingPrinter>(lines));
    PboInfo info;
    QCOMPARE(checker.readPboHeader(info, buffer), error);
    // Checked for failing rows too: the entries read before the error stay in info.
    QCOMPARE(info.entries.size(), entries);
    QCOMPARE(lines->all(), QStringList()); // the header reader reports nothing itself
}

void TestPboFiles::headerOfGeneratedArchive()
{
    PboTestArchive archive;
    archive.properties = {{"prefix", "first"}, {"version", "1"}, {"prefix", "x\\y"}};
    archive.entries = {{"Scripts\\Init.SQF", "hint 'a';"}, {"empty.hpp", ""}, {"t.paa", "pixels"}};
    for (bool withExtension : {true, false}) {
        archive.withExtension = withExtension;
        QByteArray bytes = archive.bytes();
        QBuffer buffer(&bytes);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        PboChecker checker;
        PboInfo info;
        QCOMPARE(checker.readPboHeader(info, buffer), QString());
        QCOMPARE(info.entries.size(), archive.entries.size());
        for (int i = 0; i < info.entries.size(); ++i) {
            const PboEntry &read = info.entries.at(i);
            QCOMPARE(read.name, archive.entries.at(i).name);
            // Offsets count from the start of the archive, so slicing the full bytes must give
            // back each entry's data, including the empty one.
            QCOMPARE(bytes.mid(read.dataOffset, read.dataSize), archive.entries.at(i).data);
        }
        if (withExtension) {
            // A repeated key keeps its later value.
            QCOMPARE(info.properties.value("prefix"), QByteArray("x\\y"));
            QCOMPARE(info.properties.size(), 2);
        } else {
            QVERIFY(info.properties.isEmpty());
        }
    }
}

void TestPboFiles::listKeys()
{
    const QString mod = m_dir.filePath(QStringLiteral(".hidden/@Mod"));
    for (const char *name : {"b.bikey", "A.BIKEY", ".dot.bikey", "notes.txt", "a[1].bikey"})
        QVERIFY(writeTestFile(mod + "/Keys/" + name, "k"));
    QVERIFY(QFile::link(mod + "/Keys/b.bikey", mod + "/Keys/link.bikey"));
    // A folder whose name matches the key pattern, to show that the name alone is not enough.
    QVERIFY(QDir().mkpath(mod + "/Keys/folder.bikey"));

    // Whatever the case of the path, through a hidden folder, symbolic links and folders left out.
    const QString resolvedKeys = QFileInfo(mod + "/Keys").absoluteFilePath();
    // The expected paths carry the spelling found on disk, although the lookup below asks for it
    // in another case.
    const QStringList expected = {resolvedKeys + "/.dot.bikey", resolvedKeys + "/A.BIKEY",
                                  resolvedKeys + "/a[1].bikey", resolvedKeys + "/b.bikey"};
    QCOMPARE(listBikeys(m_dir.filePath(QStringLiteral(".HIDDEN/@mod/keys"))), expected);
    // Neither addons nor x.pbo was created; the keys are found from the path alone.
    QCOMPARE(findModKeysForPbo(mod + "/addons/x.pbo"), expected);
    QCOMPARE(keysText(expected.mid(1, 2)), QStringLiteral("Keys: A.BIKEY, a[1].bikey"));
    // The second space after "Key:" lines the name up with those after "Keys:".
    QCOMPARE(keysText(expected.mid(3)), QStringLiteral("Key:  b.bikey"));

    // A folder that does not exist is empty; it never lists the working directory.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(resolvedKeys));
    const QStringList missing = listBikeys(QStringLiteral("no/such/keys"));
    const QStringList missingPbos = listPbos(QString());
    // The working directory belongs to the whole process, so it is restored before the
    // comparisons, which leave the function when they fail.
    QVERIFY(QDir::setCurrent(previous));
    QCOMPARE(missing, QStringList());
    QCOMPARE(missingPbos, QStringList());
}

void TestPboFiles::findSignatures()
{
    const QString addons = m_dir.filePath(QStringLiteral("sigs/addons"));
    // Near misses stand beside the real matches: "a1.pbo" would fit "a[1].pbo" read as a wildcard,
    // and '-' and '0' sort on either side of the dot in "b.pbo.".
    for (const char *name : {"a.pbo", "a.pbo.b.bisign", "a.pbo.A.bisign", "a.pbox.pbo.k.bisign",
                             "a[1].pbo", "a[1].pbo.k.bisign", "a1.pbo.k.bisign", "c.pbo",
                             "c.pbo.bisign", ".h.pbo", ".h.pbo.k.bisign", "b.pbo-.k.bisign",
                             "b.pbo", "B.PBO.k.bisign", "b.pbo.l.bisign", "b.pbo0.k.bisign"})
        QVERIFY(writeTestFile(addons + '/' + name, "s"));

    QCOMPARE(findBisigns(addons + "/a.pbo"),
             (QStringList{addons + "/a.pbo.A.bisign", addons + "/a.pbo.b.bisign"}));
    // With several signatures present, the single lookup gives the first of the list above.
    QCOMPARE(findBisign(addons + "/a.pbo"), addons + "/a.pbo.A.bisign");
    // Names are matched literally: "[1]" is no wildcard class.
    QCOMPARE(findBisigns(addons + "/a[1].pbo"), QStringList{addons + "/a[1].pbo.k.bisign"});
    QCOMPARE(findBisigns(addons + "/c.pbo"), QStringList{addons + "/c.pbo.bisign"});
    QCOMPARE(findBisigns(addons + "/.h.pbo"), QStringList{addons + "/.h.pbo.k.bisign"});
    QCOMPARE(findBisign(addons + "/d.pbo"), QString());
    // The archive's name is matched whatever its case, and only when the dot follows it.
    QCOMPARE(findBisigns(addons + "/b.pbo"),
             (QStringList{addons + "/B.PBO.k.bisign", addons + "/b.pbo.l.bisign"}));
    QCOMPARE(listPbos(m_dir.filePath(QStringLiteral("SIGS/Addons"))),
             (QStringList{addons + "/.h.pbo", addons + "/a.pbo", addons + "/a[1].pbo",
                          addons + "/b.pbo", addons + "/c.pbo"}));
}

// Supplies a main() with a QCoreApplication, so the tests need no display. The .moc include after
// it is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestPboFiles)
#include "tst_pbofiles.moc"
