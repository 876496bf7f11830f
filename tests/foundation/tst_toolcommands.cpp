#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestFiles.h"
#include "foundation/Console.h"
#include "foundation/ToolCommands.h"
#include "platform/ToolPaths.h"

// The 7-Zip and xdelta3 command lines, run through Console against the real tools.
class TestToolCommands : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void packsOnlyTheNamedFolder_data();
    void packsOnlyTheNamedFolder();
    void compressDeletesTheSource();
    void brokenArchivesFailInTime_data();
    void brokenArchivesFailInTime();
    void xdeltaKeepsCompressedFilesByteForByte();

private:
    QString m_sevenZip;
    QString m_previousDir;
    std::unique_ptr<QTemporaryDir> m_root;
};

namespace {
constexpr int limitMs = 20000;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QVERIFY2(writeTestFile(path, bytes), qPrintable(path));
}

QByteArray readFile(const QString &path)
{
    return readTestFile(path);
}

// Every file below folder, relative to it, sorted.
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}
} // namespace

void TestToolCommands::init()
{
    QString reason;
    m_sevenZip = sevenZipPath(&reason);
    QVERIFY2(!m_sevenZip.isEmpty(), qPrintable(reason));
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    // 7-Zip resolves relative names against the working directory, as the program's own runs do.
    m_previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_root->path()));
}

void TestToolCommands::cleanup()
{
    QDir::setCurrent(m_previousDir);
    m_root.reset();
}

void TestToolCommands::packsOnlyTheNamedFolder_data()
{
    // A folder is packed and unpacked again; the decoys, files that a misread name would pull
    // in, must stay out of the archive.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QStringList>("decoys");

    QTest::newRow("same-named folder deeper down")
        << "delta_patch" << "patch.7z" << QStringList{"other/delta_patch/stray.txt"};
    QTest::newRow("wildcard in the names") << "mod*" << "mod*.7z" << QStringList{"modx/stray.txt"};
    QTest::newRow("names that look like switches") << "-sdel" << "-tzip.7z" << QStringList{};
    QTest::newRow("list file marker") << "@list" << "@a.7z" << QStringList{"list", "secret.txt"};
    QTest::newRow("quotes and blanks")
        << "my \"mod\" -x" << "pa \"tch\" -y.7z" << QStringList{"my", "mod"};
}

void TestToolCommands::packsOnlyTheNamedFolder()
{
    QFETCH(QString, folder);
    QFETCH(QString, archive);
    QFETCH(QStringList, decoys);

    for (const QString &decoy : decoys)
        writeFile(decoy, "secret.txt\n");
    const QByteArray content = "contents of the mod\n";
    writeFile(folder + QStringLiteral("/addons/file.pbo"), content);
    writeFile(folder + QStringLiteral("/keys/a b.bikey"), content);

    Console console;
    QVERIFY(console.runCmd(m_sevenZip, ToolCommands::patchCompressArguments(archive, folder), limitMs));
    QVERIFY(QFileInfo::exists(archive));
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/addons/file.pbo")));

    const QString out = m_root->filePath(QStringLiteral("out dir"));
    QVERIFY(console.extract(archive, out, limitMs));
    const QStringList expected{folder + QStringLiteral("/addons/file.pbo"),
                               folder + QStringLiteral("/keys/a b.bikey")};
    QCOMPARE(filesBelow(out), expected);
    QCOMPARE(readFile(out + QLatin1Char('/') + expected.first()), content);

    // The patcher's extraction unpacks beside the archive.
    QVERIFY(QDir().mkpath(QStringLiteral("beside")));
    const QString moved = QStringLiteral("beside/") + archive;
    QVERIFY(QFile::rename(archive, moved));
    QVERIFY(console.runCmd(m_sevenZip, ToolCommands::patchExtractArguments(moved), limitMs));
    QVERIFY(QFileInfo::exists(QStringLiteral("beside/") + expected.first()));
}

void TestToolCommands::compressDeletesTheSource()
{
    const QString source = QStringLiteral("morvane.log_2025.06.22.14.03.22.log");
    const QString archive = QStringLiteral("morvane.log_2025.06.22.14.03.22.7z");
    const QByteArray content = "14:03:22.512877 [info] last line of the old log\n";
    writeFile(source, content);

    Console console;
    QProcess *process = console.compress(source, archive);
    QVERIFY(process);
    QSignalSpy finished(process, &QProcess::finished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, limitMs);
    QCOMPARE(process->exitCode(), 0);
    QVERIFY(!QFileInfo::exists(source));

    QVERIFY(console.extract(archive, QStringLiteral("out"), limitMs));
    QCOMPARE(readFile(QStringLiteral("out/") + source), content);
}

void TestToolCommands::brokenArchivesFailInTime_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("corrupt") << "corrupt";
    QTest::newRow("truncated") << "truncated";
    // 7-Zip asks for the password on standard input; closed, it gives up at once.
    QTest::newRow("encrypted") << "encrypted";
}

void TestToolCommands::brokenArchivesFailInTime()
{
    QFETCH(QString, kind);

    // Incompressible, so that a truncated archive lacks part of the data.
    QByteArray secret(64 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(secret.data()), secret.size() / 4);
    writeFile(QStringLiteral("in/payload.txt"), secret);
    Console console;
    const QString archive = QStringLiteral("broken.7z");
    if (kind == QStringLiteral("corrupt")) {
        writeFile(archive, QByteArray("7z\xbc\xaf\x27\x1c", 6) + QByteArray(4096, '\x5a'));
    } else {
        QStringList arguments = ToolCommands::patchCompressArguments(archive, QStringLiteral("in"));
        if (kind == QStringLiteral("encrypted"))
            arguments.insert(1, QStringLiteral("-pSECRET"));
        QVERIFY(console.runCmd(m_sevenZip, arguments, limitMs));
        if (kind == QStringLiteral("truncated")) {
            QFile file(archive);
            QVERIFY(file.resize(file.size() / 2));
        }
    }

    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!console.extract(archive, QStringLiteral("out"), limitMs));
    QVERIFY(clock.elapsed() < limitMs);
    QVERIFY(!log.contains(QStringLiteral("timed out")));
    QCOMPARE(log.matching(QStringLiteral("Command failed with exit code")).size(), 1);
    QVERIFY(readFile(QStringLiteral("out/in/payload.txt")) != secret);
}

void TestToolCommands::xdeltaKeepsCompressedFilesByteForByte()
{
    QString reason;
    const QString xdelta3 = xdelta3Path(&reason);
    QVERIFY2(!xdelta3.isEmpty(), qPrintable(reason));

    // Two gzip files: xdelta3 would otherwise diff their decompressed contents and recompress
    // on decoding, giving other bytes than the new file's.
    QByteArray oldText, newText;
    for (int i = 0; i < 20000; ++i) {
        oldText += QByteArray::number(i) + '\n';
        newText += QByteArray::number(i + 5) + '\n';
    }
    writeFile(QStringLiteral("old.txt"), oldText);
    writeFile(QStringLiteral("new.txt"), newText);
    for (const auto &[level, name] : {std::pair{"-9", "old"}, std::pair{"-1", "new"}}) {
        QProcess gzip;
        gzip.setStandardOutputFile(QString::fromLatin1(name) + QStringLiteral(".gz"));
        gzip.start(QStringLiteral("gzip"), {QString::fromLatin1(level), QStringLiteral("-c"),
                                            QString::fromLatin1(name) + QStringLiteral(".txt")});
        QVERIFY(gzip.waitForFinished(limitMs));
        QCOMPARE(gzip.exitCode(), 0);
    }

    Console console;
    QVERIFY(console.runCmd(
        xdelta3, ToolCommands::xdeltaEncodeArguments("old.gz", "new.gz", "-file.vcdiff"), limitMs));
    QVERIFY(readFile(QStringLiteral("-file.vcdiff")).startsWith("\xd6\xc3\xc4"));
    QVERIFY(console.runCmd(
        xdelta3, ToolCommands::xdeltaDecodeArguments("old.gz", "-file.vcdiff", "rebuilt.gz"), limitMs));
    QCOMPARE(readFile(QStringLiteral("rebuilt.gz")), readFile(QStringLiteral("new.gz")));

    // An output that exists already is never overwritten.
    writeFile(QStringLiteral("taken.gz"), "keep me");
    LogCapture log;
    QVERIFY(!console.runCmd(
        xdelta3, ToolCommands::xdeltaDecodeArguments("old.gz", "-file.vcdiff", "taken.gz"), limitMs));
    QCOMPARE(readFile(QStringLiteral("taken.gz")), QByteArray("keep me"));
    QCOMPARE(log.matching(QStringLiteral("Command failed with exit code")).size(), 1);
}

QTEST_GUILESS_MAIN(TestToolCommands)
#include "tst_toolcommands.moc"
