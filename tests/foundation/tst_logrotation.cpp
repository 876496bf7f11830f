/*
 * Drives the logger's rotation on real files in a throwaway working directory, then checks which
 * files are left, what they hold and whether a 7-Zip process ran. The init and cleanup slots
 * surround each test, so the relative names used by the helpers and by the logger resolve to that
 * test's own folder. Tests that expect an archive need 7-Zip on the PATH and wait for the
 * console's process to finish before they look at the folder. Tests that call the logger's own
 * init also add sinks to the process-wide Boost.Log core, which outlives the logger object.
 */
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <boost/log/core.hpp>

#include "LogCapture.h"
#include "TestFiles.h"
#include "foundation/LogStatement.h"
#include "foundation/MorvaneLogger.h"

// The rotation works in the working directory, which each test points at a fresh folder.
class TestLogRotation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void keepsTheTwoNewestArchives_data();
    void keepsTheTwoNewestArchives();
    void noLogNoRotation();
    void withoutSevenZipTheMovedLogStays();
    void sevenZipOutputReachesTheNewLog();
    // Last: it installs the file sink, which stays for the rest of the process.
    void unmovableLogIsContinuedNotTruncated();

private:
    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_work;
    QString m_previousDir;
};

namespace {
// Has to match the stamp the rotation puts into its names, or the files of the last test would not
// block it. A stamp has 19 characters, for example 2025.01.04.10.00.00, and so sorts by age as
// plain text.
const QString timeFormat = QStringLiteral("yyyy.MM.dd.hh.mm.ss");

// By default a failed QVERIFY2 leaves only this helper: the test counts as failed, but the caller
// goes on with its next statement.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QVERIFY2(writeTestFile(path, bytes), qPrintable(path));
}

QByteArray readFile(const QString &path)
{
    return readTestFile(path);
}

QStringList filesHere()
{
    // Folders are left out, so a folder named like an archive needs a check of its own.
    return QDir(QStringLiteral(".")).entryList(QDir::Files, QDir::Name);
}

QString archiveName(const QString &stamp)
{
    return QStringLiteral("morvane.log_") + stamp + QStringLiteral(".7z");
}
} // namespace

void TestLogRotation::initTestCase()
{
    // The guarded removals consult the settings store, which must not touch the user's own.
    QVERIFY(m_home.isValid());
    qputenv("MORVANE_HOME", m_home.path().toLocal8Bit());
}

void TestLogRotation::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    m_previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_work->path()));
}

void TestLogRotation::cleanup()
{
    // Step out before the folder is deleted; otherwise the process would stand in a removed
    // directory and the next init could not read a usable current path.
    QDir::setCurrent(m_previousDir);
    m_work.reset();
}

void TestLogRotation::keepsTheTwoNewestArchives_data()
{
    QTest::addColumn<QStringList>("archives");
    QTest::addColumn<QStringList>("removed");

    const QStringList four{archiveName("2025.01.01.10.00.00"), archiveName("2025.01.02.10.00.00"),
                           archiveName("2025.01.03.10.00.00"), archiveName("2025.01.04.10.00.00")};
    // mid(0, 2) is the stamps of 1 and 2 January. Two archives are kept besides the one about to
    // be packed, so three remain in the end.
    QTest::newRow("four archives") << four << four.mid(0, 2);
    QTest::newRow("two archives") << four.mid(2) << QStringList{};
    QTest::newRow("none") << QStringList{} << QStringList{};
}

void TestLogRotation::keepsTheTwoNewestArchives()
{
    QFETCH(QStringList, archives);
    QFETCH(QStringList, removed);

    // Names a loose match would take for archives; they sort before the real ones and must stay.
    const QStringList lookalikes{"morvane.log_2024.01.01.10.00.00.7z.part", "morvane.log_old.7z",
                                 "morvaneXlog_2024.01.01.10.00.00.7z", "amorvane.log_2024.01.01.10.00.00.7z",
                                 "morvane.log_2024.01.01.10.00.00.log"};
    for (const QString &name : archives + lookalikes)
        writeFile(name, "old");
    // A folder whose name fits the archive pattern and carries the oldest stamp: the removal must
    // pick files only.
    QVERIFY(QDir().mkdir(archiveName("2024.01.01.10.00.00")));
    const QByteArray oldLog = "10:00:00.000000 [info] the previous run\n";
    writeFile(logFileName, oldLog);
    const QStringList before = filesHere();

    MorvaneLogger logger;
    QVERIFY(logger.rotateLogFiles());
    QVERIFY(!QFileInfo::exists(logFileName));
    // QProcess reports the child's end through the event loop, which has not run since the start,
    // so a spy attached this late still sees the signal.
    QSignalSpy finished(logger.console().process(), &QProcess::finished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);

    QStringList added = filesHere();
    for (const QString &name : before)
        added.removeAll(name);
    // A single new name also means that no moved log is left beside the archive.
    QCOMPARE(added.size(), 1);
    const QString archive = added.first();
    QVERIFY2(QRegularExpression(QStringLiteral("^morvane\\.log_[0-9.]{19}\\.7z$")).match(archive).hasMatch(),
             qPrintable(archive));
    // 7-Zip deleted the moved log once it had packed it.
    QVERIFY(!QFileInfo::exists(archive.chopped(3) + QStringLiteral(".log")));

    QStringList expected = before;
    for (const QString &name : removed)
        expected.removeAll(name);
    expected.removeAll(logFileName);
    expected.append(archive);
    // The archive was appended behind names such as morvaneXlog_..., while filesHere() returns a
    // sorted list.
    expected.sort();
    QCOMPARE(filesHere(), expected);
    QVERIFY(QFileInfo(archiveName("2024.01.01.10.00.00")).isDir());

    QVERIFY(logger.console().extract(archive, QStringLiteral("out")));
    // chopped(3) drops ".7z": an archive morvane.log_S.7z has to hold the file morvane.log_S.log.
    QCOMPARE(readFile(QStringLiteral("out/") + archive.chopped(3) + QStringLiteral(".log")), oldLog);
}

void TestLogRotation::noLogNoRotation()
{
    // One archive more than a rotation keeps, so a trim that ran without a log would show.
    const QStringList archives{archiveName("2025.01.01.10.00.00"), archiveName("2025.01.02.10.00.00"),
                               archiveName("2025.01.03.10.00.00")};
    for (const QString &name : archives)
        writeFile(name, "old");

    LogCapture log;
    MorvaneLogger logger;
    QVERIFY(logger.rotateLogFiles());
    QCOMPARE(filesHere(), archives);
    QCOMPARE(logger.console().process()->state(), QProcess::NotRunning);
    QVERIFY(!log.contains(QStringLiteral("Running command: ")));
}

void TestLogRotation::withoutSevenZipTheMovedLogStays()
{
    writeFile(logFileName, "old log\n");
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", "/nonexistent");
    LogCapture log;
    MorvaneLogger logger;
    const bool rotated = logger.rotateLogFiles();
    // Restored before the first check, because a failed check returns at once and would leave the
    // later tests without 7-Zip.
    qputenv("PATH", path);

    QVERIFY(rotated);
    const QStringList files = filesHere();
    QCOMPARE(files.size(), 1);
    QVERIFY(files.first().startsWith(QStringLiteral("morvane.log_")));
    QVERIFY(files.first().endsWith(QStringLiteral(".log")));
    QCOMPARE(readFile(files.first()), QByteArray("old log\n"));
    QCOMPARE(log.matching(QStringLiteral("7-Zip not found")).size(), 1);
}

// The packing runs in the background: what 7-Zip prints is written into the new log once the
// event loop runs, and the archive is its owner's alone like the log, whatever the umask.
void TestLogRotation::sevenZipOutputReachesTheNewLog()
{
    writeFile(logFileName, "10:00:00.000000 [info] the previous run\n");
    // With an empty mask the permissions checked below depend on the program alone. The child
    // inherits the mask in force when init() starts it, so restoring the mask afterwards does not
    // narrow the archive's permissions.
    const mode_t umaskBefore = ::umask(0);
    {
        MorvaneLogger logger;
        logger.init();
        ::umask(umaskBefore);
        QSignalSpy finished(logger.console().process(), &QProcess::finished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(logger.console().process()->exitCode(), 0);
        LOG_INFO << "the new run";
    }
    ::umask(umaskBefore);
    boost::log::core::get()->flush();
    // The next test installs a sink of its own.
    boost::log::core::get()->remove_all_sinks();

    const QByteArray log = readFile(logFileName);
    QVERIFY2(log.contains("[info] the new run"), log.constData());
    QVERIFY2(log.contains("Everything is Ok"), log.constData());
    QVERIFY2(QRegularExpression(QStringLiteral("\\[info\\] \\s*7-Zip")).match(QString::fromUtf8(log)).hasMatch(),
             log.constData());
    QVERIFY(!log.contains("the previous run"));
    const QStringList archives = QDir(QStringLiteral(".")).entryList({QStringLiteral("morvane.log_*.7z")}, QDir::Files);
    QCOMPARE(archives.size(), 1);
    // Qt reports the current user's rights in separate User bits; with those masked out, the
    // comparison demands exactly mode 0600.
    QCOMPARE(QFile::permissions(archives.first()) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::ReadOwner | QFile::WriteOwner);
}

void TestLogRotation::unmovableLogIsContinuedNotTruncated()
{
    // Every name the rotation may pick in the next seconds is taken by the log of an earlier run.
    const QDateTime now = QDateTime::currentDateTime();
    // Offsets 0 to 9 cover ten seconds, within which init() has to pick its name.
    for (int second = 0; second < 10; ++second)
        writeFile(QStringLiteral("morvane.log_") + now.addSecs(second).toString(timeFormat)
                      + QStringLiteral(".log"),
                  "an earlier run\n");
    const QStringList before = filesHere();
    const QByteArray oldLog = "10:00:00.000000 [info] the previous run\n";
    writeFile(logFileName, oldLog);

    {
        MorvaneLogger logger;
        logger.init();
        QCOMPARE(logger.console().process()->state(), QProcess::NotRunning);
        LOG_INFO << "the new run";
    }
    boost::log::core::get()->flush();

    const QByteArray log = readFile(logFileName);
    QVERIFY2(log.startsWith(oldLog), log.constData());
    QVERIFY(log.contains("[warning] The previous log could not be moved aside"));
    QVERIFY(log.contains("[info] the new run"));
    QStringList after = filesHere();
    after.removeAll(logFileName);
    QCOMPARE(after, before);
    // A POSIX rename replaces an existing target silently, leaving the list of names unchanged;
    // only the contents would show it.
    for (const QString &name : before)
        QCOMPARE(readFile(name), QByteArray("an earlier run\n"));
}

QTEST_GUILESS_MAIN(TestLogRotation)
#include "tst_logrotation.moc"
