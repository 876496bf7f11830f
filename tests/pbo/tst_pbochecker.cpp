#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include "PboTestGenerator.h"
#include "PboTestMod.h"
#include "RecordingPrinter.h"
#include "pbo/PboChecker.h"

class TestPboChecker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fixtureArchivesVerify();
    void fixtureTampering_data();
    void fixtureTampering();
    void entryRenamedToBlanks();
    void generatedSignatures_data();
    void generatedSignatures();
    void everySignatureWithEveryKey_data();
    void everySignatureWithEveryKey();
    void signerNamedButKeyDiffers();
    void untrustworthyKeysAndSignatures_data();
    void untrustworthyKeysAndSignatures();
    void everyArchiveChangedBehindItsChecksum();
    void unverifiedArchivesStay_data();
    void unverifiedArchivesStay();
    void hostileArchives_data();
    void hostileArchives();
    void modsWithoutChecks_data();
    void modsWithoutChecks();
    void modLayouts_data();
    void modLayouts();
    void addonsFolderListedOncePerCheck();
    void pkcs1Block();
    void asyncCompletionOnCallerThread();
    void completionDroppedWithItsContext();
    void destructionInterruptsRunningCheck();
    void signatureListingLeavesOutLinksAndFifos();
    void destructionWaitIsBounded();

private:
    // The lines are shared with the printer, so they stay readable after check() has destroyed its
    // checker.
    struct Run
    {
        PboChecker::ModResult result;
        std::shared_ptr<RecordingPrinter::Lines> lines;
    };
    Run check(const QString &mod);
    QString newMod(const QString &relative = QStringLiteral("@mod"));
    const PboTestKey &key(const QByteArray &name) const;
    QString copyFixtureMod();

    QTemporaryDir m_dir;
    // Counts the mod folders made so far; newMod() puts the number in the path so that no two
    // tests share a folder.
    int m_mods = 0;
    // Filled in initTestCase(), with one more key added by the 2048-bit row. References from key()
    // stay valid for the whole run, because entries are never removed.
    std::map<QByteArray, std::unique_ptr<PboTestKey>> m_keys;
};

namespace {
// QVERIFY returns from the function it stands in. If the write fails here, the test is recorded as
// failed, but the caller still goes on with its next statement. The same holds for writeSigned().
void writeKey(const QString &mod, const PboTestKey &key)
{
    QVERIFY(writeTestFile(mod + "/keys/" + key.name() + ".bikey", key.bikey()));
}

// Writes the archive and one signature per signer.
void writeSigned(const QString &mod, const QString &name, const PboTestArchive &archive,
                 const QList<const PboTestKey *> &signers, uint32_t version = 3)
{
    // The signature name is the archive name, the signer and the suffix, for example
    // a.pbo.b_new.bisign beside a.pbo. An empty signer list would leave the archive unsigned.
    QVERIFY(writeTestFile(mod + "/addons/" + name, archive.bytes()));
    for (const PboTestKey *signer : signers) {
        QVERIFY(writeTestFile(mod + "/addons/" + name + '.' + signer->name() + ".bisign",
                              archive.bisign(*signer, version)));
    }
}

// One entry for each case the signature versions treat differently: a script, a config.bin, a
// texture and an empty file. The capitals in two of the names let a test change the letter case
// alone. Tests search for texts such as "hint", "raP" and "pixels", so each must keep its first
// occurrence in the contents it stands for.
PboTestArchive sampleArchive()
{
    PboTestArchive archive;
    archive.properties = {{"prefix", "x\\sample"}};
    archive.entries = {{"Scripts\\Init.SQF", "hint 'init';"},
                       {"config.bin", "raP binary config"},
                       {"texture.PAA", "pixels of a texture"},
                       {"empty.hpp", ""}};
    return archive;
}

// "%1" in the text stands for the value.
QString filled(const QString &text, const QString &value)
{
    // QString::arg() prints a warning when the text has no place marker, so texts without one are
    // returned unchanged.
    return text.contains(QLatin1String("%1")) ? text.arg(value) : text;
}

// Changes one byte at the first place where the text occurs in the file.
bool alter(const QString &path, const QByteArray &text, int offsetInText = 0, char mask = 0x01)
{
    // The exclusive or with a nonzero mask is sure to change the byte and keeps the file length,
    // so offsets and entry sizes still fit. A missing text gives false and leaves the file alone;
    // callers wrap the call in QVERIFY so that a test cannot pass without its damage.
    QByteArray bytes = readTestFile(path);
    const qsizetype at = bytes.indexOf(text);
    if (at < 0)
        return false;
    bytes[at + offsetInText] = static_cast<char>(bytes[at + offsetInText] ^ mask);
    return writeTestFile(path, bytes);
}

// Least significant byte first whatever the host, which is how sizes, exponents and versions are
// stored in these files.
QByteArray u32(uint32_t value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// The 22 bytes of a header extension without properties: the zero of an empty name, 20 bytes of
// fields that begin with the tag, and the zero that closes the empty property list. The expected
// offset in the "name too long" row counts on this size.
QByteArray extension()
{
    return QByteArray(1, '\0') + "sreV" + QByteArray(17, '\0');
}

// A header entry is the name, its zero and 20 bytes of fields, of which the last four hold the
// data size. entry("a.sqf", 3) is therefore 5 + 1 + 16 + 4 = 26 bytes. The size is written as
// given, so a test can state one that the file does not contain.
QByteArray entry(const QByteArray &name, uint32_t size)
{
    return name + '\0' + QByteArray(16, '\0') + u32(size);
}

// Bytes the process has read so far, whatever the thread (Linux).
qint64 bytesReadByProcess()
{
    // The rchar counter covers bytes returned by read calls, including those served from the page
    // cache or from the holes of a sparse file. It therefore grows while the checker hashes,
    // without any hook in the checker. A result of -1 means the counter could not be read.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}
} // namespace

void TestPboChecker::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Making the keys once spares each test its own key generation. The names begin with a, b and
    // c, so their sort order is known; the tests with several signatures build on it.
    for (const QByteArray name : {"a_old", "b_new", "c_other"})
        m_keys[name] = std::make_unique<PboTestKey>(name);
}

const PboTestKey &TestPboChecker::key(const QByteArray &name) const
{
    // at() throws for a name that initTestCase() did not create, so a misspelt name ends the test
    // instead of adding an empty entry.
    return *m_keys.at(name);
}

QString TestPboChecker::newMod(const QString &relative)
{
    // The first call gives 1/@mod below the temporary folder, the second 2/@mod. The last part
    // stays the same, which lets the tests expect a fixed mod name in the report. Only the mod
    // folder itself is made here, not keys or addons.
    const QString mod = m_dir.filePath(QString::number(++m_mods) + '/' + relative);
    QDir().mkpath(mod);
    return mod;
}

// The blocking way to check a mod. Each call uses a new checker and a new list of lines, so
// nothing carries over from an earlier run.
TestPboChecker::Run TestPboChecker::check(const QString &mod)
{
    Run run;
    run.lines = std::make_shared<RecordingPrinter::Lines>();
    PboChecker checker;
    checker.setPrinter(std::make_unique<RecordingPrinter>(run.lines));
    run.result = checker.checkMod(mod);
    return run;
}

// Works on a copy because the tests damage the archives afterwards. An empty string means that the
// fixtures are not installed or that a file could not be copied; the callers skip the test in both
// cases.
QString TestPboChecker::copyFixtureMod()
{
    const QString fixtures = pboFixtureFolder();
    if (fixtures.isEmpty())
        return QString();
    const QString mod = newMod(QStringLiteral("@ace"));
    QDir().mkpath(mod + "/addons");
    QDir().mkpath(mod + "/keys");
    for (const QString &name : QDir(fixtures).entryList(QDir::Files)) {
        // Keys go to the keys folder, notes ending in .md are left out, and archives and
        // signatures go side by side into addons.
        const QString target = name.endsWith(".bikey") ? mod + "/keys/" + name
            : name.endsWith(".md")                     ? QString()
                                                       : mod + "/addons/" + name;
        if (!target.isEmpty() && !writeTestFile(target, readTestFile(fixtures + '/' + name)))
            return QString();
    }
    return mod;
}

void TestPboChecker::fixtureArchivesVerify()
{
    const QString mod = copyFixtureMod();
    if (mod.isEmpty())
        QSKIP("The PBO fixtures (MORVANE_FIXTURES/pbo) are not installed");
    const Run run = check(mod);
    QCOMPARE(run.result, PboChecker::ModResult(true, {}));
    // Comparing the complete list also proves that no warning or info line was printed. The blank
    // after OK belongs to the expected text, since the message behind it is empty.
    QCOMPARE(run.lines->all(),
             (QStringList{"header: Key:  ace_3.5.1.0.bikey|@ace", "result: ace_fcs.pbo OK ",
                          "result: ace_vehiclelock.pbo OK ", "success"}));
}

void TestPboChecker::fixtureTampering_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QByteArray>("text"); // one byte of its first occurrence changes
    QTest::addColumn<int>("offset");      // negative: counted from the end of the file
    QTest::addColumn<QString>("message"); // empty: still passes

    // Each row damages a different layer and names the check that must catch it: signature 3 for
    // file contents, signature 2 for entry names and the prefix, signature 1 for the stored
    // checksum.
    QTest::newRow("hashed entry") << "ace_fcs.pbo" << QByteArray("params") << 2
                                  << "Signature 3 mismatch";
    QTest::newRow("entry name") << "ace_fcs.pbo" << QByteArray("CfgOptics.hpp") << 3
                                << "Signature 2 mismatch";
    QTest::newRow("prefix") << "ace_fcs.pbo" << QByteArray("addons\\fcs") << 8
                            << "Signature 2 mismatch";
    // An empty text means that the position is counted from the end alone. Seven bytes before the
    // end lies inside the 20-byte checksum that closes the archive.
    QTest::newRow("stored checksum")
        << "ace_vehiclelock.pbo" << QByteArray() << -7 << "Signature 1 mismatch";
    // The name has 16 characters, followed by its zero and 16 bytes of other fields, so offset 33
    // is the lowest byte of the size. Flipping 0x10 there makes the size 16 larger: of the 21
    // bytes expected after the data, one zero and the checksum, only 5 remain.
    QTest::newRow("entry size") << "ace_vehiclelock.pbo" << QByteArray("ACE_Settings.hpp") << 33
                                << "Incorrect amount of bytes after data block: 5";
    // Version 2 leaves textures out of the file hash.
    QTest::newRow("texture") << "ace_vehiclelock.pbo" << QByteArray("\0\0\0\0\0\0\0\0", 8) << -30000
                             << QString();
}

void TestPboChecker::fixtureTampering()
{
    QFETCH(QString, archive);
    QFETCH(QByteArray, text);
    QFETCH(int, offset);
    QFETCH(QString, message);

    const QString mod = copyFixtureMod();
    if (mod.isEmpty())
        QSKIP("The PBO fixtures (MORVANE_FIXTURES/pbo) are not installed");
    const QString path = mod + "/addons/" + archive;
    QByteArray bytes = readTestFile(path);
    // With a negative offset the place is counted from the end of the file; if a text is given as
    // well, its first occurrence from that point on is used. Otherwise the offset counts from the
    // first occurrence in the whole file.
    if (offset < 0) {
        const qsizetype at =
            text.isEmpty() ? bytes.size() + offset : bytes.indexOf(text, bytes.size() + offset);
        QVERIFY(at >= 0);
        bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    } else {
        const qsizetype at = bytes.indexOf(text);
        QVERIFY(at >= 0);
        bytes[at + offset] = static_cast<char>(bytes[at + offset] ^ 0x10);
    }
    QVERIFY(writeTestFile(path, bytes));

    const Run run = check(mod);
    const QStringList results = run.lines->results();
    // The mod holds two archives. Both must be reported, so damage in one must not stop the check
    // of the other.
    QCOMPARE(results.size(), 2);
    if (message.isEmpty()) {
        QCOMPARE(run.result, PboChecker::ModResult(true, {}));
        QVERIFY(results.contains(archive + " OK "));
        return;
    }
    // The list must hold the damaged archive alone, with its full path, although the report line
    // shows just the file name.
    QCOMPARE(run.result, PboChecker::ModResult(false, {path}));
    QVERIFY2(results.contains(archive + " FAIL " + message), qPrintable(results.join('\n')));
    QCOMPARE(run.lines->all().constLast(), QStringLiteral("failure"));
}

// Renaming an entry to blanks must not switch off the checks that cover names and contents.
void TestPboChecker::entryRenamedToBlanks()
{
    const QString mod = copyFixtureMod();
    if (mod.isEmpty())
        QSKIP("The PBO fixtures (MORVANE_FIXTURES/pbo) are not installed");
    const QString path = mod + "/addons/ace_fcs.pbo";
    QByteArray bytes = readTestFile(path);
    const QByteArray name("CfgOptics.hpp");
    const qsizetype at = bytes.indexOf(name);
    QVERIFY(at >= 0);
    // The replacement has the same length, so the entry fields and the data behind the name keep
    // their offsets and the header still parses.
    bytes.replace(at, name.size(), QByteArray(name.size(), ' '));
    const qsizetype script = bytes.indexOf("params");
    // Makes sure that the text found lies behind the renamed entry, so the change below does not
    // touch the name. The lower-case p of a script is then replaced by a capital.
    QVERIFY(script > at);
    bytes[script] = 'P';
    QVERIFY(writeTestFile(path, bytes));

    const Run run = check(mod);
    // Name and contents are both changed, yet one message is expected for the archive: the
    // mismatch of signature 2 is reported, not that of signature 3.
    QCOMPARE(run.lines->results(),
             (QStringList{"ace_fcs.pbo FAIL Signature 2 mismatch", "ace_vehiclelock.pbo OK "}));
    QCOMPARE(run.result, PboChecker::ModResult(false, {path}));
}

void TestPboChecker::generatedSignatures_data()
{
    QTest::addColumn<uint>("version");
    QTest::addColumn<QString>("archiveKind");
    QTest::addColumn<QByteArray>("changed"); // text in the archive altered after signing
    QTest::addColumn<QString>("message");    // empty: passes without a message

    QTest::newRow("v3") << 3u << "sample" << QByteArray() << QString();
    // The rows with a changed text show what signature 3 covers in each version. Version 3 covers
    // the script but neither config.bin nor the texture, version 2 covers config.bin but no
    // texture, and version 1 covers no file at all.
    QTest::newRow("v3 script changed")
        << 3u << "sample" << QByteArray("hint 'init'") << "Signature 3 mismatch";
    QTest::newRow("v3 config.bin is not hashed")
        << 3u << "sample" << QByteArray("raP") << QString();
    QTest::newRow("v3 texture is not hashed")
        << 3u << "sample" << QByteArray("pixels") << QString();
    // Passes because names are hashed without regard to letter case. Were the stored spelling
    // hashed, signature 2 would no longer match.
    QTest::newRow("v3 name case") << 3u << "sample" << QByteArray("Init.SQF") << QString();
    QTest::newRow("v2 config.bin changed")
        << 2u << "sample" << QByteArray("raP") << "Signature 3 mismatch";
    QTest::newRow("v2 texture is not hashed")
        << 2u << "sample" << QByteArray("pixels") << QString();
    // With textures alone, version 2 finds no file to hash. The signature must still verify in
    // that case, even with a texture changed.
    QTest::newRow("v2 textures only") << 2u << "textures" << QByteArray("pixels") << QString();
    QTest::newRow("v1 hashes no file") << 1u << "sample" << QByteArray("hint") << QString();
    QTest::newRow("prefix ending in a backslash") << 3u << "prefix\\" << QByteArray() << QString();
    QTest::newRow("empty prefix") << 3u << "empty prefix" << QByteArray() << QString();
    QTest::newRow("no prefix") << 3u << "no prefix" << QByteArray() << QString();
    QTest::newRow("no header extension") << 3u << "no extension" << QByteArray() << QString();
    // A blank name is hashed like any other, so it neither breaks a signature nor hides a change.
    QTest::newRow("blank name") << 3u << "blank name" << QByteArray() << QString();
    QTest::newRow("blank name, script changed")
        << 3u << "blank name" << QByteArray("hint") << "Signature 3 mismatch";
    QTest::newRow("2048-bit key") << 3u << "2048" << QByteArray() << QString();
}

void TestPboChecker::generatedSignatures()
{
    QFETCH(uint, version);
    QFETCH(QString, archiveKind);
    QFETCH(QByteArray, changed);
    QFETCH(QString, message);

    // Most rows use the sample as it is; the kinds below replace just the part that the row is
    // about.
    PboTestArchive archive = sampleArchive();
    if (archiveKind == "textures")
        archive.entries = {{"a.paa", "pixels 1"}, {"b.PAA", "pixels 2"}};
    else if (archiveKind == "prefix\\")
        archive.properties = {{"prefix", "x\\y\\"}};
    else if (archiveKind == "empty prefix")
        archive.properties = {{"prefix", ""}};
    else if (archiveKind == "no prefix")
        archive.properties = {{"version", "1"}};
    else if (archiveKind == "no extension")
        archive.withExtension = false;
    else if (archiveKind == "blank name")
        archive.entries.append(PboTestEntry{" ", "blank"});
    // The signer has 2048 bits here: 255-byte blocks with 218 bytes of padding.
    const PboTestKey &signer = archiveKind == "2048"
        ? *m_keys.emplace("big", std::make_unique<PboTestKey>("big", 2048)).first->second
        : key("b_new");

    // The changes are made after signing, so the signatures and the stored checksum still describe
    // the unchanged archive.
    const QString mod = newMod();
    writeKey(mod, signer);
    writeSigned(mod, "a.pbo", archive, {&signer}, version);
    if (!changed.isEmpty())
        // Only the letter case of the name changes in that row.
        QVERIFY(changed == "Init.SQF" ? alter(mod + "/addons/a.pbo", changed, 5, 0x20)
                                      : alter(mod + "/addons/a.pbo", changed));

    const Run run = check(mod);
    const bool passes = message.isEmpty();
    QCOMPARE(run.lines->results(),
             QStringList{QStringLiteral("a.pbo ") + (passes ? "OK " : "FAIL ") + message});
    // A mismatch found with the signer's own key is proof of damage, so here a failed archive is
    // also listed in the result.
    QCOMPARE(run.result.first, passes);
    QCOMPARE(run.result.second, passes ? QStringList() : QStringList{mod + "/addons/a.pbo"});
}

void TestPboChecker::everySignatureWithEveryKey_data()
{
    QTest::addColumn<QByteArrayList>("keys");    // in the mod's keys folder
    QTest::addColumn<QByteArrayList>("signers"); // one .bisign each
    QTest::addColumn<QString>("message");        // empty: passes

    // An older signature that sorts first must not hide the current one.
    QTest::newRow("old signature first")
        << QByteArrayList{"b_new"} << QByteArrayList{"a_old", "b_new"} << QString();
    // The keys and the signatures are listed independently of each other. These two rows check
    // that the match is found whether the signer's key comes first or last.
    QTest::newRow("signed with the second key")
        << QByteArrayList{"a_old", "b_new"} << QByteArrayList{"b_new"} << QString();
    QTest::newRow("signed with the first key")
        << QByteArrayList{"a_old", "b_new"} << QByteArrayList{"a_old"} << QString();
    // Signed only by a key the mod does not ship: unverifiable, so the archive stays.
    QTest::newRow("no key for the signer")
        << QByteArrayList{"a_old", "b_new"} << QByteArrayList{"c_other"} << "No key for signer c_other";
}

void TestPboChecker::everySignatureWithEveryKey()
{
    QFETCH(QByteArrayList, keys);
    QFETCH(QByteArrayList, signers);
    QFETCH(QString, message);

    const QString mod = newMod();
    // The keys folder and the signatures are filled from separate columns, so a row can name a
    // signer whose key the mod does not ship.
    for (const QByteArray &name : keys)
        writeKey(mod, key(name));
    QList<const PboTestKey *> signerKeys;
    for (const QByteArray &name : signers)
        signerKeys.append(&key(name));
    writeSigned(mod, "a.pbo", sampleArchive(), signerKeys);
    // A control archive signed with the last key of the row. It must pass in every row, which
    // shows that the outcome for a.pbo does not affect its neighbour.
    writeSigned(mod, "b.pbo", sampleArchive(), {&key(keys.constLast())});

    const Run run = check(mod);
    // The one row with a single key uses b_new. "Key:" is followed by two blanks and "Keys:" by
    // one, so the list starts in the same column.
    const QString keyList =
        keys.size() == 1 ? "Key:  b_new.bikey" : "Keys: a_old.bikey, b_new.bikey";
    QCOMPARE(run.lines->all().constFirst(), "header: " + keyList + "|@mod");
    QCOMPARE(run.lines->results(),
             (QStringList{"a.pbo " + QString(message.isEmpty() ? "OK " : "FAIL ") + message,
                          "b.pbo OK "}));
    // The list stays empty in the failing row too, since a missing key says nothing about the
    // state of the archive.
    QCOMPARE(run.result, PboChecker::ModResult(message.isEmpty(), QStringList()));
}

// The mod ships a key under the signer's name, but it is not the key that made the signature:
// the signature decodes to no signature block with it, so it shows nothing about the archive.
void TestPboChecker::signerNamedButKeyDiffers()
{
    // A separate key object under the name already used in m_keys. The key file gets its name and
    // contents from this one, while the signature comes from the shared key.
    const PboTestKey impostor("b_new");
    const QString mod = newMod();
    writeKey(mod, impostor);
    writeSigned(mod, "a.pbo", sampleArchive(), {&key("b_new")});

    const Run run = check(mod);
    QCOMPARE(run.lines->results(),
             QStringList{"a.pbo FAIL Signature 1 is damaged or not made with this key"});
    QCOMPARE(run.result, PboChecker::ModResult(false, {}));
}

void TestPboChecker::untrustworthyKeysAndSignatures_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QStringList>("results");  // "%1" stands for the mod folder
    QTest::addColumn<QStringList>("warnings");

    const QString keyPath = "%1/keys/b_new.bikey";
    // The warning about an unusable key is expected once for the mod, although both archives fail
    // because of it.
    const auto rejected = [&](const QString &reason) {
        return QStringList{"Key cannot be an RSA public key (" + reason + "): " + keyPath};
    };
    const QStringList unusable{"a.pbo FAIL Not an RSA public key: " + keyPath,
                               "b.pbo FAIL Not an RSA public key: " + keyPath};
    QTest::newRow("exponent 0") << "exponent 0" << unusable << rejected("exponent below 3");
    // With exponent 1 every number would be its own signature.
    QTest::newRow("exponent 1") << "exponent 1" << unusable << rejected("exponent below 3");
    QTest::newRow("even exponent") << "exponent 4" << unusable << rejected("even exponent");
    QTest::newRow("even modulus") << "even modulus" << unusable << rejected("even modulus");
    QTest::newRow("modulus shorter than stated")
        << "short modulus" << unusable << rejected("modulus shorter than 1024 bits");

    // A single failing archive may simply be damaged, but when all signatures of a key fail, the
    // key or the signature set is the likelier cause. The count in the text is the number of
    // archives concerned.
    const QStringList suspect{
        "Every signature made with b_new.bikey failed (2 archives): the key is suspect, no "
        "archive is marked for it"};
    QTest::newRow("flipped modulus bit")
        << "flipped modulus bit"
        << QStringList{"a.pbo FAIL Signature 1 is damaged or not made with this key",
                       "b.pbo FAIL Signature 1 is damaged or not made with this key"}
        << suspect;
    // Proper signatures of the key, but over other archives (left from an older release).
    QTest::newRow("every signature stale")
        << "stale signatures"
        << QStringList{"a.pbo FAIL Signature 1 mismatch", "b.pbo FAIL Signature 1 mismatch"}
        << suspect;

    // In the rows from here on a.pbo alone is damaged and b.pbo passes with the same key. The key
    // is thereby shown to work, so no warning about it may appear.
    QTest::newRow("damaged signature 1")
        << "signature 1"
        << QStringList{"a.pbo FAIL Signature 1 is damaged or not made with this key", "b.pbo OK "}
        << QStringList();
    QTest::newRow("damaged signature 3")
        << "signature 3"
        << QStringList{"a.pbo FAIL Signature 3 is damaged or not made with this key", "b.pbo OK "}
        << QStringList();
    // No signature covers the version, which selects the entries that signature 3 covers.
    QTest::newRow("damaged version")
        << "version"
        << QStringList{"a.pbo FAIL Signature version does not fit signature 3", "b.pbo OK "}
        << QStringList();
}

// A key or signature that cannot be trusted to judge marks no archive for deletion; the torrent
// recheck that follows a check repairs whatever is really damaged.
void TestPboChecker::untrustworthyKeysAndSignatures()
{
    QFETCH(QString, damage);
    QFETCH(QStringList, results);
    QFETCH(QStringList, warnings);

    const PboTestKey &signer = key("b_new");
    const QString mod = newMod();
    writeKey(mod, signer);
    PboTestArchive a = sampleArchive();
    PboTestArchive b = sampleArchive();
    // Gives the two archives different contents and thus different checksums, so that the
    // signature of one cannot fit the other.
    b.entries[0].data = "hint 'b';";
    writeSigned(mod, "a.pbo", a, {&signer});
    writeSigned(mod, "b.pbo", b, {&signer});

    // The binary part begins after the name and its zero, at offset 6 for b_new. In a key file the
    // exponent follows at blob + 20 and the modulus at blob + 24, n bytes long and last in the
    // file. In a signature file signature 1 begins at blob + 28 + n, the version at blob + 28 + 2n
    // and signature 3 at blob + 40 + 3n.
    const qsizetype blob = signer.name().size() + 1;
    const int n = signer.byteLength();
    // Overwrites bytes in place and keeps the file length, so everything behind them stays where
    // it was. A negative position counts from the end, as in flip() below.
    const auto patch = [](const QString &path, qsizetype at, const QByteArray &bytes) {
        QByteArray file = readTestFile(path);
        file.replace(at < 0 ? file.size() + at : at, bytes.size(), bytes);
        return writeTestFile(path, file);
    };
    const auto flip = [](const QString &path, qsizetype at, char mask) {
        QByteArray file = readTestFile(path);
        at = at < 0 ? file.size() + at : at;
        file[at] = static_cast<char>(file[at] ^ mask);
        return writeTestFile(path, file);
    };
    const QString keyFile = mod + "/keys/b_new.bikey";
    const QString aSignature = mod + "/addons/a.pbo.b_new.bisign";
    if (damage.startsWith("exponent ")) {
        // The number follows the nine characters of "exponent ", so "exponent 4" writes the value
        // 4.
        QVERIFY(patch(keyFile, blob + 20, u32(damage.mid(9).toUInt())));
    } else if (damage == "even modulus") {
        // The modulus is stored least significant byte first.
        QVERIFY(flip(keyFile, blob + 24, 0x01));
    } else if (damage == "short modulus") {
        // The last byte of the file is the most significant one of the modulus. Clearing its top
        // bit leaves a 1023-bit number in a field for 1024 bits.
        QVERIFY(flip(keyFile, -1, static_cast<char>(0x80)));
    } else if (damage == "flipped modulus bit") {
        // The middle of the modulus keeps its length and its oddness, so the key passes the plain
        // checks and shows its damage only when a signature is decoded.
        QVERIFY(flip(keyFile, blob + 24 + n / 2, 0x10));
    } else if (damage == "stale signatures") {
        // Both archives get signatures over a third one. They decode properly with the key, but
        // the checksum in them belongs to neither archive.
        PboTestArchive older = sampleArchive();
        older.entries[0].data = "hint 'old';";
        QVERIFY(writeTestFile(aSignature, older.bisign(signer, 3)));
        QVERIFY(writeTestFile(mod + "/addons/b.pbo.b_new.bisign", older.bisign(signer, 3)));
    } else if (damage == "signature 1") {
        QVERIFY(flip(aSignature, blob + 28 + n + n / 2, 0x04));
    } else if (damage == "signature 3") {
        QVERIFY(flip(aSignature, blob + 40 + 3 * n + n / 2, 0x04));
    } else if (damage == "version") {
        // Signature 3 was made over the files of version 3. Under version 2 config.bin counts as
        // well, so the hash would differ although the archive is intact.
        QVERIFY(patch(aSignature, blob + 28 + 2 * n, u32(2)));
    }

    const Run run = check(mod);
    for (QString &line : results)
        line = filled(line, mod);
    for (QString &line : warnings)
        line = filled(line, mod);
    // One expectation for the whole table: the mod fails and nothing is marked, whatever was
    // damaged.
    QCOMPARE(run.result, PboChecker::ModResult(false, {}));
    QCOMPARE(run.lines->results(), results);
    QCOMPARE(run.lines->warnings(), warnings);
}

// Signature 1 matches, so the key is the signer's: archives whose contents changed behind their
// stored checksums are marked, however many there are.
void TestPboChecker::everyArchiveChangedBehindItsChecksum()
{
    const QString mod = newMod();
    writeKey(mod, key("b_new"));
    writeSigned(mod, "a.pbo", sampleArchive(), {&key("b_new")});
    writeSigned(mod, "b.pbo", sampleArchive(), {&key("b_new")});
    // Changes a letter of the script but not the checksum at the end of the archive. Signatures 1
    // and 2 still match, and the hash of the contents gives the change away.
    QVERIFY(alter(mod + "/addons/a.pbo", "hint"));
    QVERIFY(alter(mod + "/addons/b.pbo", "hint"));

    const Run run = check(mod);
    // Two failures out of two do not make the key suspect here, in contrast to the stale
    // signatures above, because signature 1 has already vouched for it.
    QCOMPARE(run.result,
             PboChecker::ModResult(false, {mod + "/addons/a.pbo", mod + "/addons/b.pbo"}));
    QCOMPARE(run.lines->results(),
             (QStringList{"a.pbo FAIL Signature 3 mismatch", "b.pbo FAIL Signature 3 mismatch"}));
    QCOMPARE(run.lines->warnings(), QStringList());
}

void TestPboChecker::unverifiedArchivesStay_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("message"); // "%1" stands for the mod folder
    QTest::addColumn<QString>("warning");

    QTest::newRow("no signature") << "no signature"
                                  << "bisign not found" << QString();
    QTest::newRow("unreadable key") << "unreadable key"
                                    << "Failed to read public key: %1/keys/b_new.bikey"
                                    << "File is too small to contain key length and exponent";
    // The file states a modulus of 4294967288 bits, which is 536870911 bytes. The reader must
    // refuse the number itself and not try to allocate or read that much.
    QTest::newRow("huge key size")
        << "huge key size"
        << "Failed to read public key: %1/keys/b_new.bikey"
        << "Key length is too large (4294967288 bits) in %1/keys/b_new.bikey";
    QTest::newRow("unreadable signature")
        << "unreadable signature"
        << "Failed to read bisign file: %1/addons/a.pbo.b_new.bisign"
        << "Failed to read signature 2";
}

// Starts from a mod that would pass and spoils one file, so the message can be due to nothing
// else. The archive itself is left untouched in each case.
void TestPboChecker::unverifiedArchivesStay()
{
    QFETCH(QString, problem);
    QFETCH(QString, message);
    QFETCH(QString, warning);

    const QString mod = newMod();
    writeKey(mod, key("b_new"));
    writeSigned(mod, "a.pbo", sampleArchive(), {&key("b_new")});
    const QString keyPath = mod + "/keys/b_new.bikey";
    const QString signaturePath = mod + "/addons/a.pbo.b_new.bisign";
    if (problem == "no signature") {
        QVERIFY(QFile::remove(signaturePath));
    } else if (problem == "unreadable key") {
        // Just the name, without its closing zero or any of the fields that follow.
        QVERIFY(writeTestFile(keyPath, "b_new"));
    } else if (problem == "huge key size") {
        QByteArray bytes = readTestFile(keyPath);
        const qsizetype blob = bytes.indexOf('\0') + 1;
        // Both numbers have to agree, or the file could be refused for the contradiction instead:
        // the block length is the modulus length plus 20, and 0xfffffff8 bits divided by 8 are
        // 0x1fffffff bytes.
        bytes.replace(blob, 4, u32(0x1fffffffu + 20));
        bytes.replace(blob + 16, 4, u32(0xfffffff8u));
        QVERIFY(writeTestFile(keyPath, bytes));
    } else if (problem == "unreadable signature") {
        // Cut inside signature 2: name, 28 bytes, two blocks of 128 and the version go first.
        QVERIFY(writeTestFile(signaturePath, readTestFile(signaturePath).left(350)));
    }

    // Such an archive may well be the published one: it is reported, never marked for deletion.
    const Run run = check(mod);
    QCOMPARE(run.result, PboChecker::ModResult(false, {}));
    QCOMPARE(run.lines->results(), QStringList{"a.pbo FAIL " + filled(message, mod)});
    QCOMPARE(run.lines->warnings(),
             warning.isEmpty() ? QStringList() : QStringList{filled(warning, mod)});
    QCOMPARE(run.lines->all().constLast(), QStringLiteral("failure"));
}

void TestPboChecker::hostileArchives_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message"); // "%1" stands for the archive path
    QTest::addColumn<bool>("invalid");
    // The check reads fewer bytes than this, whatever it finds.
    QTest::addColumn<qint64>("readLimit");

    const QByteArray tail = QByteArray(1, '\0') + QByteArray(20, 'c');
    // Hostile archives are small; a limit far above their size still shows that none is read
    // over and over.
    const qint64 small = 4 << 20;
    QTest::newRow("truncated header")
        << extension() + entry("a.sqf", 300) + entry("b.sqf", 5).left(9)
        << "Incorrect amount of bytes after data block: -300" << true << small;
    QTest::newRow("unterminated name")
        << extension() + entry("a.sqf", 3) + QByteArray(40, 'n')
        << "Incorrect amount of bytes after data block: -3" << true << small;
    QTest::newRow("name too long")
        << extension() + QByteArray(300000, 'n')
        << "Name longer than 65536 bytes in the header at offset 65559" << true << small;
    QTest::newRow("huge entry size")
        << extension() + entry("a.sqf", 0xfffffff0u) + QByteArray(21, '\0') + "abc" + tail
        << "Incorrect amount of bytes after data block: -4294967256" << true << small;
    // Twice as many entries as allowed (44 MB): the header is refused once the limit is passed,
    // after 22 MB, without reading the rest.
    const QByteArray manyEntries = extension() + entry("a", 0).repeated(2000000);
    QTest::newRow("too many entries")
        << manyEntries + QByteArray(21, '\0') + tail << "More than 1000000 entries in the header"
        << true << qint64(30000000);
    QTest::newRow("smaller than a checksum")
        << QByteArray(19, 'x') << "Failed to read checksum from PBO file:%1" << true << small;
}

void TestPboChecker::hostileArchives()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QFETCH(bool, invalid);
    QFETCH(qint64, readLimit);

    const QString mod = newMod();
    writeKey(mod, key("b_new"));
    const QString path = mod + "/addons/a.pbo";
    QVERIFY(writeTestFile(path, bytes));
    // Signature 1 covers the last 20 bytes, so the check goes on to the header.
    QVERIFY(writeTestFile(path + ".b_new.bisign", makeChecksumOnlyBisign(key("b_new"), bytes)));

    const qint64 readBefore = bytesReadByProcess();
    QVERIFY(readBefore >= 0);
    const Run run = check(mod);
    const qint64 read = bytesReadByProcess() - readBefore;
    QVERIFY2(read < readLimit, qPrintable(QString::number(read)));
    QCOMPARE(run.lines->results(), QStringList{"a.pbo FAIL " + filled(message, path)});
    QCOMPARE(run.result, PboChecker::ModResult(false, invalid ? QStringList{path} : QStringList()));
}

void TestPboChecker::modsWithoutChecks_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QStringList>("lines"); // "%1" stands for the mod folder

    QTest::newRow("no keys folder")
        << "no keys folder" << QStringList{"warning: \nUnable to find bikey for @mod"};
    QTest::newRow("no key in keys")
        << "no key in keys" << QStringList{"warning: \nUnable to find bikey for @mod"};
    QTest::newRow("no addons folder")
        << "no addons folder" << QStringList{"info: No PBO files found in %1/addons\n"};
    QTest::newRow("empty archives")
        << "empty archives" << QStringList{"warning: PBO files are empty\n"};
}

void TestPboChecker::modsWithoutChecks()
{
    QFETCH(QString, layout);
    QFETCH(QStringList, lines);

    const QString mod = newMod();
    // In the two rows about keys a properly signed archive is written below, so the missing key is
    // the one thing wrong with the mod.
    if (layout == "no key in keys")
        QVERIFY(writeTestFile(mod + "/keys/readme.txt", "no key"));
    else if (layout != "no keys folder")
        writeKey(mod, key("b_new"));
    if (layout == "empty archives") {
        QVERIFY(writeTestFile(mod + "/addons/a.pbo", ""));
        QVERIFY(writeTestFile(mod + "/addons/b.pbo", ""));
    } else if (layout != "no addons folder") {
        writeSigned(mod, "a.pbo", sampleArchive(), {&key("b_new")});
    }

    const Run run = check(mod);
    // False with an empty list: the mod could not be verified, but no archive is to blame.
    QCOMPARE(run.result, PboChecker::ModResult(false, {}));
    for (QString &line : lines)
        line = filled(line, mod);
    // Compares all lines, so neither a header nor a result nor a closing success or failure line
    // may be printed for such a mod.
    QCOMPARE(run.lines->all(), lines);
}

void TestPboChecker::modLayouts_data()
{
    QTest::addColumn<QString>("modFolder");
    QTest::addColumn<QString>("keysFolder");
    QTest::addColumn<QString>("addonsFolder");
    QTest::addColumn<QString>("archive");

    QTest::newRow("brackets in the name") << "@mod"
                                          << "keys"
                                          << "addons"
                                          << "a[1].pbo";
    QTest::newRow("folder names in capitals") << "@mod"
                                              << "KEYS"
                                              << "Addons"
                                              << "A.PBO";
    QTest::newRow("below a hidden folder") << ".local/share/@mod"
                                           << "Keys"
                                           << "addons"
                                           << "a.pbo";
}

void TestPboChecker::modLayouts()
{
    QFETCH(QString, modFolder);
    QFETCH(QString, keysFolder);
    QFETCH(QString, addonsFolder);
    QFETCH(QString, archive);

    const QString mod = newMod(modFolder);
    const PboTestKey &signer = key("b_new");
    // The paths are put together by hand because writeKey() and writeSigned() use fixed lower-case
    // folder names.
    QVERIFY(writeTestFile(mod + '/' + keysFolder + "/b_new.bikey", signer.bikey()));
    const PboTestArchive sample = sampleArchive();
    QVERIFY(writeTestFile(mod + '/' + addonsFolder + '/' + archive, sample.bytes()));
    QVERIFY(writeTestFile(mod + '/' + addonsFolder + '/' + archive + ".b_new.bisign",
                          sample.bisign(signer, 3)));
    // Another archive whose name a wildcard "[1]" would take for a's.
    QVERIFY(writeTestFile(mod + '/' + addonsFolder + "/a1.pbo", sample.bytes()));

    // The mod folder is named in another case than on disk, as a repository document may do.
    const Run run = check(mod.left(mod.size() - 4) + "@MOD");
    QCOMPARE(run.lines->all().constFirst(), QStringLiteral("header: Key:  b_new.bikey|@MOD"));
    // The order of the archives is not the subject here and may depend on how capitals sort, so
    // both lists are sorted before they are compared.
    QStringList results = run.lines->results();
    results.sort();
    QStringList expected{archive + " OK ", "a1.pbo FAIL bisign not found"};
    expected.sort();
    QCOMPARE(results, expected);
    // The mod fails because of the unsigned a1.pbo, which is not marked for deletion.
    QCOMPARE(run.result, PboChecker::ModResult(false, {}));
}

// The cost of a check grows with the number of archives, not with its square: the addons folder
// is opened as often for a dozen archives as for one, whatever else the check opens.
void TestPboChecker::addonsFolderListedOncePerCheck()
{
    QList<int> folderOpens;
    for (const int archives : {1, 12}) {
        const QString mod = newMod();
        writeKey(mod, key("b_new"));
        QStringList expected;
        for (int i = 0; i < archives; ++i) {
            const QString name = QStringLiteral("a%1.pbo").arg(i, 2, 10, QLatin1Char('0'));
            writeSigned(mod, name, sampleArchive(), {&key("b_new")});
            expected.append(name + " OK ");
        }
        const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY2(watcher >= 0, strerror(errno));
        const auto closeWatcher = qScopeGuard([watcher]() { ::close(watcher); });
        QVERIFY(::inotify_add_watch(watcher, QFile::encodeName(mod + "/addons").constData(),
                                    IN_OPEN)
                >= 0);

        const Run run = check(mod);
        QCOMPARE(run.result, PboChecker::ModResult(true, {}));
        QCOMPARE(run.lines->results(), expected);

        // The kernel queued every event while the check ran; an event without a name is an
        // opening of the folder itself, the files in it carry their names.
        int opens = 0;
        alignas(inotify_event) char buffer[16384];
        ssize_t got;
        while ((got = ::read(watcher, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                QVERIFY(!(event->mask & IN_Q_OVERFLOW));
                if (event->len == 0 && (event->mask & IN_OPEN))
                    ++opens;
                at += ssize_t(sizeof(inotify_event)) + event->len;
            }
        }
        QCOMPARE(errno, EAGAIN);
        QVERIFY(opens >= 1);
        folderOpens.append(opens);
    }
    QCOMPARE(folderOpens.constLast(), folderOpens.constFirst());
}

void TestPboChecker::pkcs1Block()
{
    const QByteArray digest = sha1("digest");
    const QByteArray prefix = QByteArray::fromHex("003021300906052b0e03021a05000414");
    // The result is one byte shorter than the key, as the leading zero of the block is left out: 1
    // + 218 + 16 + 20 = 255 bytes for a length of 256.
    QCOMPARE(encodePkcs1Digest(digest, 256), '\x01' + QByteArray(218, '\xff') + prefix + digest);
    // The smallest length that fits, 1 + 16 + 20 = 37 bytes plus the omitted zero, leaves no
    // padding.
    QCOMPARE(encodePkcs1Digest(digest, 38), '\x01' + prefix + digest);
    // Too short for the digest. The padding length would be negative and has to be taken as zero,
    // so the block comes out longer than the key.
    QCOMPARE(encodePkcs1Digest(digest, 16), '\x01' + prefix + digest);
}

void TestPboChecker::asyncCompletionOnCallerThread()
{
    const QString mod = newMod();
    writeKey(mod, key("b_new"));
    writeSigned(mod, "a.pbo", sampleArchive(), {&key("b_new")});
    writeSigned(mod, "b.pbo", sampleArchive(), {&key("b_new")});
    QVERIFY(alter(mod + "/addons/b.pbo", "hint"));

    // The caller is a worker thread with its own event loop, as the engine's is.
    QThread caller;
    caller.start();
    // A failing QVERIFY leaves the function early. The guard stops the thread on that path too,
    // since destroying a QThread that is still running aborts the program.
    const auto stopCaller = qScopeGuard([&]() {
        caller.quit();
        caller.wait(5000);
    });
    QObject context;
    context.moveToThread(&caller);
    auto lines = std::make_shared<RecordingPrinter::Lines>();
    PboChecker checker;
    checker.setPrinter(std::make_unique<RecordingPrinter>(lines));

    // Set last in the completion. The atomic store makes the two plain variables written before it
    // visible to the main thread once it reads true.
    std::atomic<bool> done{false};
    QThread *callbackThread = nullptr;
    PboChecker::ModResult result;
    // The context lives in the other thread, so this call is queued there and checkModAsync() is
    // called from that thread, not from the main one.
    QMetaObject::invokeMethod(&context, [&]() {
        checker.checkModAsync(mod, &context, [&](bool ok, const QStringList &failed) {
            callbackThread = QThread::currentThread();
            result = {ok, failed};
            done = true;
        });
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    QCOMPARE(callbackThread, &caller);
    QCOMPARE(result, PboChecker::ModResult(false, {mod + "/addons/b.pbo"}));
}

void TestPboChecker::completionDroppedWithItsContext()
{
    const QString mod = newMod();
    writeKey(mod, key("b_new"));
    writeSigned(mod, "a.pbo", sampleArchive(), {&key("b_new")});

    PboChecker checker;
    checker.setPrinter(
        std::make_unique<RecordingPrinter>(std::make_shared<RecordingPrinter::Lines>()));
    bool droppedRan = false;
    bool laterRan = false;
    auto gone = std::make_unique<QObject>();
    // The completion has to go through the event loop of this thread, which does not run again
    // until the wait below. The context is therefore gone before any delivery, however fast the
    // check is.
    checker.checkModAsync(mod, gone.get(), [&](bool, const QStringList &) { droppedRan = true; });
    // The caller goes away before its completion can be delivered.
    gone.reset();
    QObject alive;
    // Stores the outcome and not just the call, so the wait also fails if the later check does not
    // pass.
    checker.checkModAsync(mod, &alive, [&](bool ok, const QStringList &) { laterRan = ok; });
    // Checks complete in queue order, so once the later one is delivered the first had its turn.
    QTRY_VERIFY_WITH_TIMEOUT(laterRan, 10000);
    QVERIFY(!droppedRan);
}

void TestPboChecker::destructionInterruptsRunningCheck()
{
    // A sparse archive of four entries of nearly 4 GiB each: hashing it takes many seconds.
    const QString mod = newMod();
    writeKey(mod, key("b_new"));
    const QString path = mod + "/addons/big.pbo";
    // Four times 4294967040 bytes make a total that 32-bit sizes cannot hold, hence the qint64 in
    // the resize below.
    const uint32_t entrySize = 0xffffff00u;
    QByteArray header = extension();
    QByteArray names;
    // The names are in lower case and in order already, so joining them gives the text that
    // signature 2 covers without further treatment.
    for (const QByteArray name : {"a.sqf", "b.sqf", "c.sqf", "d.sqf"}) {
        header += entry(name, entrySize);
        names += name;
    }
    // An entry with an empty name and zeroed fields ends the header.
    header += QByteArray(21, '\0');
    {
        QFile file(path);
        QDir().mkpath(mod + "/addons");
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(header) == header.size());
        // Growing the file leaves a hole that reads as zeros and takes hardly any disk space. The
        // last 21 bytes are the zero byte and the checksum, which is why the checksum below is 20
        // zeros.
        QVERIFY(file.resize(header.size() + 4 * qint64(entrySize) + 21));
    }
    // Signatures 1 and 2 pass, so the check goes on to hash the entries.
    const QByteArray checksum(20, '\0');
    // The digest in signature 3 is arbitrary, because the check is stopped before the hash of the
    // contents is complete and could be compared.
    QVERIFY(writeTestFile(
        path + ".b_new.bisign",
        makeBisign(key("b_new"), 3, checksum, sha1(checksum + sha1(names)), sha1("x"))));

    auto lines = std::make_shared<RecordingPrinter::Lines>();
    auto checker = std::make_unique<PboChecker>();
    checker->setPrinter(std::make_unique<RecordingPrinter>(lines));
    // Taken before the checks are queued, so that the difference leaves out what the process read
    // earlier. The wait ends after 256 MiB out of nearly 16 GiB, which leaves plenty of work to
    // interrupt.
    const qint64 readBefore = bytesReadByProcess();
    QVERIFY(readBefore >= 0);
    bool called = false;
    QObject context;
    checker->checkModAsync(mod, &context, [&](bool, const QStringList &) { called = true; });
    checker->checkModAsync(mod, &context, [&](bool, const QStringList &) { called = true; });
    // Wait until the hashing is well under way.
    QTRY_VERIFY_WITH_TIMEOUT(bytesReadByProcess() - readBefore > (256 << 20), 20000);

    QElapsedTimer timer;
    timer.start();
    // The destructor has to stop the hashing inside an entry: waiting for the end of the current
    // one would mean reading up to 4 GiB first.
    checker.reset();
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    // Would deliver a completion still queued for this thread; without it the next line could pass
    // just because the event loop had not run.
    QCoreApplication::processEvents();
    QVERIFY(!called);
    // The queued second check never started; the first stopped without a result.
    QCOMPARE(lines->withPrefix("header: ").size(), 1);
    // A stopped check must not report the archive as failed, since nothing has been found wrong
    // with it.
    QCOMPARE(lines->results(), QStringList());
    QCOMPARE(lines->warnings(), QStringList{"Verification interrupted"});
}

// A signature name that leads to a FIFO must not block the checker: opening a FIFO for reading
// waits for a writer that never comes.
void TestPboChecker::signatureListingLeavesOutLinksAndFifos()
{
    const QString mod = newMod();
    writeKey(mod, key("b_new"));
    writeSigned(mod, "a.pbo", sampleArchive(), {&key("b_new")});
    // Both names sort before a.pbo.b_new.bisign, so a checker that listed them would come to them
    // before the good signature.
    const QString fifo = mod + "/addons/a.pbo.a_fifo.bisign";
    // Lies outside the mod, so that only the link leads to it. The mod number keeps the name
    // unique within the temporary folder.
    const QString outside = m_dir.filePath("fifo-" + QString::number(m_mods));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QCOMPARE(::mkfifo(QFile::encodeName(outside).constData(), 0600), 0);
    QVERIFY(QFile::link(outside, mod + "/addons/a.pbo.a_link.bisign"));
    // Should a reader be blocked in open(), a writer that opens and closes lets it go on.
    const auto release = qScopeGuard([&]() {
        for (const QString &path : {fifo, outside}) {
            // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it, so
            // the guard itself cannot hang. A negative descriptor is thus the normal case.
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    });

    auto lines = std::make_shared<RecordingPrinter::Lines>();
    PboChecker checker;
    checker.setPrinter(std::make_unique<RecordingPrinter>(lines));
    std::optional<PboChecker::ModResult> result;
    QObject context;
    // The asynchronous call keeps a blocked reader off this thread: the test then fails by its
    // timeout instead of hanging.
    checker.checkModAsync(mod, &context, [&](bool ok, const QStringList &failed) {
        result = PboChecker::ModResult(ok, failed);
    });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
    // The two names are passed over without a failure or a message, and the regular signature
    // decides.
    QCOMPARE(*result, PboChecker::ModResult(true, {}));
    QCOMPARE(lines->results(), QStringList{"a.pbo OK "});
}

// A check stuck where it cannot see the stop request (here in the printer) does not hold the
// destruction for ever; it ends later on its own, with what it uses still there.
void TestPboChecker::destructionWaitIsBounded()
{
    const QString mod = newMod();
    writeKey(mod, key("b_new"));
    writeSigned(mod, "a.pbo", sampleArchive(), {&key("b_new")});

    // Shared ownership is needed because the check may outlive the checker and still wait on the
    // gate. The callback holds its own reference, and the lines are shared for the same reason.
    auto gate = std::make_shared<QSemaphore>();
    auto lines = std::make_shared<RecordingPrinter::Lines>();
    // Stuck until released, 12 s at most.
    lines->onHeader = [gate]() { gate->tryAcquire(1, 12000); };
    auto checker = std::make_unique<PboChecker>();
    checker->setPrinter(std::make_unique<RecordingPrinter>(lines));
    QObject context;
    bool called = false;
    checker->checkModAsync(mod, &context, [&](bool, const QStringList &) { called = true; });
    // The header line is stored just before the callback runs. Once it is visible, the check has
    // started and is about to wait at the gate.
    QTRY_COMPARE_WITH_TIMEOUT(lines->withPrefix("header: ").size(), 1, 10000);

    QElapsedTimer timer;
    timer.start();
    checker.reset();
    // Measured before the gate is opened, so the time belongs to the destructor alone.
    const qint64 elapsed = timer.elapsed();
    gate->release();
    // The lower bound, with 100 ms of tolerance, shows that the destructor did wait for the check.
    // The upper one lies below the 12 s of the gate and shows that it gave up by itself.
    QVERIFY2(elapsed >= PboChecker::shutdownWaitMs - 100 && elapsed < 10000,
             qPrintable(QString::number(elapsed)));
    // After the release the check notices the stop request and writes its warning through the
    // printer, which must still exist although the checker is gone.
    QTRY_COMPARE_WITH_TIMEOUT(lines->warnings(), QStringList{"Verification interrupted"}, 10000);
    QCoreApplication::processEvents();
    QVERIFY(!called);
}

// Provides a QCoreApplication, whose event loop the asynchronous tests need, without a GUI. The
// moc output is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestPboChecker)
#include "tst_pbochecker.moc"
