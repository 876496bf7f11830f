/*
 * Runs FileUtils against real files, links and folders in one temporary folder. Once, at the
 * start, the program's home, the working directory and the settings are pointed into that folder,
 * which fixes the roots within which deleting and overwriting are allowed; then, before each test
 * function or data row, the same small set of files and links is rebuilt. Tests call a FileUtils
 * function and compare the result, the files left on disk and the captured log. The list of roots
 * and the settings last for the whole process, so the order of the tests matters, and a test that
 * changes a shared setting, the working directory or a process limit puts it back.
 */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <limits>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "LogCapture.h"
#include "TestFiles.h"
#include "foundation/FileUtils.h"
#include "foundation/PathFinder.h"
#include "foundation/SettingsModel.h"

namespace {
// QVERIFY2 returns only from this helper: a failed write marks the test as failed, but the calling
// test goes on with its next line.
void writeText(const QString &path, const QByteArray &text)
{
    QVERIFY2(writeTestFile(path, text), qPrintable(path));
}

// The marker keeps a file that is gone apart from one that is empty, so that one comparison covers
// both content and existence. A link whose target is gone also reads as missing.
QByteArray readText(const QString &path)
{
    return QFileInfo::exists(path) ? readTestFile(path) : QByteArray("<missing>");
}
} // namespace

// One program folder, home, working directory and set of roots for the whole run: the settings
// store is process-wide. Each test builds its files afresh below "work".
class TestFileUtils : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls this before each test function, and again before each data row, so rows cannot
    // see each other's files.
    void init();
    // Qt Test runs the slots in the order they are declared. This one has to stay ahead of the
    // tests that delete or overwrite through FileUtils, since it expects the list of roots to be
    // still empty.
    void safeSubpathsEmptyBeforeAnyCheck();
    void guard_data();
    void guard();
    // Compares the whole list of roots, so it has to run before addedSubpathMadeAbsolute and
    // failedTransferKeepsOldDestination, which add roots that stay for the rest of the run.
    void refusalNamesRoots();
    void addedSubpathMadeAbsolute();
    void transferFailures_data();
    void transferFailures();
    void folderIntoItself_data();
    void folderIntoItself();
    void linksNotFollowed();
    void moveFolderLeavesSourceTree();
    void writeFile();
    void writeFailureKeepsOldFile();
    void writeFileThroughLinks_data();
    void writeFileThroughLinks();
    void failedTransferKeepsOldDestination_data();
    void failedTransferKeepsOldDestination();
    void readFile();
    void resolvePathCase_data();
    void resolvePathCase();
    void removeEmptyDirs();
    void dirSize_data();
    void dirSize();
    void filesEqual_data();
    void filesEqual();
    void availableBytes_data();
    void availableBytes();

private:
    QString path(const QString &relative) const { return m_base.filePath(relative); }

    // Deletes the folder and all it holds when the test object is destroyed.
    QTemporaryDir m_base;
};

// Sets up what the whole run shares. The folders are made first, because setCurrent fails on a
// folder that does not exist, and the environment is set before the first call of
// SettingsModel::instance(), so that the settings never start out with the user's real home.
void TestFileUtils::initTestCase()
{
    QVERIFY(m_base.isValid());
    for (const char *folder : {"program", "home", "cwd", "mods", "arma", "ts3"})
        QVERIFY(QDir().mkpath(path(QString::fromLatin1(folder))));
    qputenv("MORVANE_HOME", path(QStringLiteral("program")).toLocal8Bit());
    qputenv("HOME", path(QStringLiteral("home")).toLocal8Bit());
    QVERIFY(QDir::setCurrent(path(QStringLiteral("cwd"))));

    SettingsModel *settings = SettingsModel::instance();
    settings->setModDownloadPath(path(QStringLiteral("mods")), false);
    settings->setArma3Path(path(QStringLiteral("arma")));
    settings->setTeamSpeak3Path(path(QStringLiteral("ts3")));
    // Reading the paths back shows that the settings took them. Had one been refused, the later
    // tests would run against other roots and their results would mean nothing.
    QCOMPARE(settings->modDownloadPath(), path(QStringLiteral("mods")));
    QCOMPARE(settings->arma3Path(), path(QStringLiteral("arma")));
    QCOMPARE(settings->teamSpeak3Path(), path(QStringLiteral("ts3")));
}

// Empties the folders the tests write to and lays out the starting files again. The names mods and
// Mods are meant as two folders, so the temporary folder has to be on a file system that tells
// letter case apart.
void TestFileUtils::init()
{
    // Some of these folders do not exist before the first test; their listing is then empty and
    // nothing is removed.
    for (const char *folder : {"mods", "Mods", "modsOld", "outside", "cwd"}) {
        const QString root = path(QString::fromLatin1(folder));
        // Hidden and System are needed to list dot files and links that lead nowhere, which some
        // tests leave behind.
        const QFileInfoList entries = QDir(root).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            // Links are tested for first: a link to a folder, such as mods/escape, must be removed
            // as a link, because removeRecursively on it would empty the folder it leads to.
            if (entry.isSymLink() || entry.isFile())
                QFile::remove(entry.filePath());
            else
                QDir(entry.filePath()).removeRecursively();
        }
    }
    writeText(path(QStringLiteral("mods/ace/a.pbo")), "source");
    writeText(path(QStringLiteral("mods/dest.pbo")), "old");
    writeText(path(QStringLiteral("Mods/ace/a.pbo")), "other case");
    writeText(path(QStringLiteral("modsOld/a.pbo")), "sibling");
    writeText(path(QStringLiteral("outside/secret")), "secret");
    writeText(path(QStringLiteral("cwd/cwdfile")), "cwd");
    // Three links for the path checks: one leads out of a root, one leads from outside into a
    // root, and one is a second name for a folder within the root. They come after the files,
    // whose writing also creates the folders the links are put in.
    QVERIFY(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("mods/escape"))));
    QVERIFY(QFile::link(path(QStringLiteral("mods")), path(QStringLiteral("outside/linkToMods"))));
    QVERIFY(QFile::link(path(QStringLiteral("mods/ace")), path(QStringLiteral("mods/aceLink"))));
}

// refusalNamesRoots is the counterpart: after one refused removal the same call gives the full
// list.
void TestFileUtils::safeSubpathsEmptyBeforeAnyCheck()
{
    QVERIFY(FileUtils::safeSubpaths().isEmpty());
}

// Each row names a path, whether it is removed as a folder or as a file, whether the removal is
// allowed, and a file or folder that must still be there afterwards.
void TestFileUtils::guard_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<QString>("survivor");

    // Paths are below the temporary folder unless they start with "rel:", which is taken
    // relative to the working directory (itself a root).
    QTest::newRow("inside") << "mods/ace/a.pbo" << false << true << QString();
    QTest::newRow("inside, spelled with . and ..") << "mods/ace/../ace/./a.pbo" << false << true << QString();
    // The path begins with the same letters as the root mods but is not below it, so comparing
    // text without regard to the separator would wrongly admit it.
    QTest::newRow("prefix sibling") << "modsOld/a.pbo" << false << false << "modsOld/a.pbo";
    QTest::newRow("other letter case") << "Mods/ace/a.pbo" << false << false << "Mods/ace/a.pbo";
    // As text this lies below mods, yet the file itself is in outside. The folders of the path
    // have to be resolved before the check.
    QTest::newRow("through a link out of the root") << "mods/escape/secret" << false << false << "outside/secret";
    QTest::newRow("dot-dot out of the root") << "mods/../outside/secret" << false << false << "outside/secret";
    // The reverse case: spelled outside the roots, but the link leads to mods/ace/a.pbo, which may
    // be removed.
    QTest::newRow("through a link into the root") << "outside/linkToMods/ace/a.pbo" << false << true << QString();
    QTest::newRow("relative, below the working directory") << "rel:cwdfile" << false << true << QString();
    QTest::newRow("relative, above the working directory") << "rel:../outside/secret" << false << false << "outside/secret";
    // With the prefix cut off, the path is an empty string. It must be refused and not be taken
    // for the working directory, which is a root.
    QTest::newRow("empty path") << "rel:" << false << false << "mods/ace/a.pbo";
    // What lies below a root may go, but not the root itself, with or without a trailing slash.
    QTest::newRow("a root itself") << "mods" << true << false << "mods/ace/a.pbo";
    QTest::newRow("a root with a trailing slash") << "mods/" << true << false << "mods/ace/a.pbo";
    QTest::newRow("another root itself") << "arma" << true << false << "arma";
    // The survivor is the file of the same name below Mods, which shows that only the folder with
    // the exact spelling was removed.
    QTest::newRow("a folder inside") << "mods/ace" << true << true << "Mods/ace/a.pbo";
    QTest::newRow("a link outside that leads to a root") << "outside/linkToMods" << true << false << "mods/ace/a.pbo";
    // The link lies in the root: it goes, what it leads to stays.
    QTest::newRow("a link inside that leads out") << "mods/escape" << true << true << "outside/secret";
}

// Removes the row's target as a file or as a folder, then checks the result, the disk and the log
// against each other.
void TestFileUtils::guard()
{
    QFETCH(QString, target);
    QFETCH(bool, folder);
    QFETCH(bool, removed);
    QFETCH(QString, survivor);

    // "rel:cwdfile" becomes "cwdfile" and is resolved against the working directory; "mods/ace"
    // becomes an absolute path in the temporary folder.
    const QString full = target.startsWith(QLatin1String("rel:")) ? target.mid(4) : path(target);
    LogCapture log;
    bool result;
    if (folder) {
        QDir dir(full);
        result = FileUtils::safeRemoveRecursively(dir);
    } else {
        result = FileUtils::safeRemove(full);
    }
    QCOMPARE(result, removed);
    // exists() follows a link, so isSymLink() is asked as well to notice a link left behind
    // without its target. The empty path is the one case that is refused and still names nothing
    // on disk.
    QCOMPARE(QFileInfo(full).exists() || QFileInfo(full).isSymLink(), !removed && !full.isEmpty());
    if (!survivor.isEmpty())
        QVERIFY2(QFileInfo::exists(path(survivor)), qPrintable(survivor));
    // A refusal has to be logged, the empty path included, and a permitted removal must not log
    // one.
    QCOMPARE(log.contains(QStringLiteral("not in safe subpaths")), !removed);
}

// Pins the order of the roots and the exact start of the message, so a change in either shows up
// here.
void TestFileUtils::refusalNamesRoots()
{
    LogCapture log;
    // Besides being refused, this call has the list of roots filled, which the comparison below
    // relies on.
    QVERIFY(!FileUtils::safeRemove(path(QStringLiteral("outside/secret"))));
    const QStringList roots = {path(QStringLiteral("mods")), path(QStringLiteral("arma")), path(QStringLiteral("ts3")),
                               path(QStringLiteral("home/.ts3client")), path(QStringLiteral("program")),
                               path(QStringLiteral("cwd"))};
    QCOMPARE(FileUtils::safeSubpaths(), roots);
    const QStringList errors = log.withSeverity(QStringLiteral("error"));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(path(QStringLiteral("outside/secret")) + QStringLiteral(" not in safe subpaths  [")
                                       + roots.join(QStringLiteral(", ")) + QStringLiteral("]. Operation aborted!")),
             qPrintable(errors.first()));

    // A download folder of "/" would admit everything; it admits nothing.
    SettingsModel::instance()->setModDownloadPath(QStringLiteral("/"), false);
    QVERIFY(!FileUtils::safeRemove(path(QStringLiteral("outside/secret"))));
    // The settings are shared by the whole run: without mods as the download folder again, later
    // tests would find their own files outside the roots.
    SettingsModel::instance()->setModDownloadPath(path(QStringLiteral("mods")), false);
    QCOMPARE(SettingsModel::instance()->modDownloadPath(), path(QStringLiteral("mods")));
    QVERIFY(QFile::exists(path(QStringLiteral("outside/secret"))));
}

void TestFileUtils::addedSubpathMadeAbsolute()
{
    writeText(path(QStringLiteral("outside/extra/file")), "x");
    // Added while the working directory is the temporary folder: it must keep meaning that folder
    // after the working directory changes.
    QVERIFY(QDir::setCurrent(path(QStringLiteral("outside"))));
    // The dot-dot is taken out of the text before links are followed: linkToMods/../extra gives
    // outside/extra. Following the link first would give the folder extra beside mods, and the
    // removal below would be refused.
    FileUtils::addSafeSubpath(QStringLiteral("linkToMods/../extra"));
    QVERIFY(QDir::setCurrent(path(QStringLiteral("cwd"))));

    QVERIFY(FileUtils::safeRemove(path(QStringLiteral("outside/extra/file"))));
    // An added root goes to the end of the list.
    QCOMPARE(FileUtils::safeSubpaths().constLast(), path(QStringLiteral("outside/extra")));
    // Adding a subfolder does not admit its parent.
    QVERIFY(!FileUtils::safeRemove(path(QStringLiteral("outside/secret"))));
}

// Each row gives the result, the content of both files afterwards, and a piece of text that has to
// be in the log. Rows that succeed are included, to show that the refusals are not too wide.
void TestFileUtils::transferFailures_data()
{
    QTest::addColumn<bool>("move");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QByteArray>("sourceAfter");
    QTest::addColumn<QByteArray>("destinationAfter");
    QTest::addColumn<QString>("logged");

    const QByteArray missing("<missing>");
    // The old destination must survive: it may not be removed before the source is known to exist.
    QTest::newRow("copy a missing source over a file") << false << "mods/none.pbo" << "mods/dest.pbo" << false
                                                        << missing << QByteArray("old") << "does not exist";
    QTest::newRow("move a missing source over a file") << true << "mods/none.pbo" << "mods/dest.pbo" << false
                                                        << missing << QByteArray("old") << "does not exist";
    QTest::newRow("copy a file onto itself spelled otherwise")
        << false << "mods/ace/./a.pbo" << "mods/ace/a.pbo" << false << QByteArray("source") << QByteArray("source")
        << "onto itself";
    // aceLink leads to mods/ace, so both paths are one file. Clearing the destination first would
    // destroy the only copy.
    QTest::newRow("move a file onto itself through a linked folder")
        << true << "mods/aceLink/a.pbo" << "mods/ace/a.pbo" << false << QByteArray("source") << QByteArray("source")
        << "onto itself";
    // A move removes its source, which is not allowed outside the roots, so the move fails as a
    // whole and leaves both files as they were.
    QTest::newRow("move from outside the roots over a file inside")
        << true << "outside/secret" << "mods/dest.pbo" << false << QByteArray("secret") << QByteArray("old")
        << "Failure to copy";
    // Overwriting destroys the old content, so the destination is held to the same roots as a
    // removal.
    QTest::newRow("copy over a file outside the roots")
        << false << "mods/ace/a.pbo" << "outside/secret" << false << QByteArray("source") << QByteArray("secret")
        << "Cannot overwrite file";
    QTest::newRow("copy over a file inside") << false << "mods/ace/a.pbo" << "mods/dest.pbo" << true
                                              << QByteArray("source") << QByteArray("source") << "Copying";
    QTest::newRow("move over a file inside") << true << "mods/ace/a.pbo" << "mods/dest.pbo" << true << missing
                                              << QByteArray("source") << "Moving";
    // Nothing is destroyed by creating a new file, so the roots do not matter here; compare the
    // row that overwrites outside/secret.
    QTest::newRow("copy to a new file outside the roots")
        << false << "mods/ace/a.pbo" << "outside/new" << true << QByteArray("source") << QByteArray("source")
        << "Copying";
}

void TestFileUtils::transferFailures()
{
    QFETCH(bool, move);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(bool, result);
    QFETCH(QByteArray, sourceAfter);
    QFETCH(QByteArray, destinationAfter);
    QFETCH(QString, logged);

    LogCapture log;
    const QString from = path(source);
    const QString to = path(destination);
    // source and destination are both below the temporary folder, whichever operation the row asks
    // for.
    QCOMPARE(move ? FileUtils::move(from, to) : FileUtils::copy(from, to), result);
    QCOMPARE(readText(from), sourceAfter);
    QCOMPARE(readText(to), destinationAfter);
    QVERIFY2(log.contains(logged), qPrintable(log.records().join(QLatin1Char('\n'))));
}

// The destination is the source folder itself or lies within it. A copy would then keep finding
// what it has just written, and a move would remove its own result.
void TestFileUtils::folderIntoItself_data()
{
    QTest::addColumn<bool>("move");
    QTest::addColumn<QString>("destination");
    QTest::newRow("copy into a subfolder") << false << "mods/ace/sub";
    QTest::newRow("move into a subfolder") << true << "mods/ace/sub/deeper";
    QTest::newRow("copy onto itself through a link") << false << "mods/aceLink";
    QTest::newRow("move onto itself") << true << "mods/ace/";
}

void TestFileUtils::folderIntoItself()
{
    QFETCH(bool, move);
    QFETCH(QString, destination);

    const QString source = path(QStringLiteral("mods/ace"));
    const QString to = path(destination);
    QVERIFY(!(move ? FileUtils::move(source, to) : FileUtils::copy(source, to)));
    // The refusal has to come before the first folder is created.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("mods/ace/sub"))));
    QCOMPARE(readText(path(QStringLiteral("mods/ace/a.pbo"))), QByteArray("source"));
}

// Covers copying and measuring a tree that contains links, one of which leads back to the tree.
void TestFileUtils::linksNotFollowed()
{
    const QString tree = path(QStringLiteral("mods/tree"));
    writeText(tree + QStringLiteral("/f.txt"), "12345");
    writeText(tree + QStringLiteral("/.hidden"), "hidden");
    // Following this link would enter the same tree again and again.
    QVERIFY(QFile::link(tree, tree + QStringLiteral("/loop")));
    QVERIFY(QFile::link(path(QStringLiteral("outside/secret")), tree + QStringLiteral("/secret")));

    const QString copy = path(QStringLiteral("mods/copy"));
    // Skipping the links does not make the copy fail. Hidden files are copied.
    QVERIFY(FileUtils::copy(tree, copy));
    QCOMPARE(readText(copy + QStringLiteral("/f.txt")), QByteArray("12345"));
    QCOMPARE(readText(copy + QStringLiteral("/.hidden")), QByteArray("hidden"));
    QVERIFY(!QFileInfo(copy + QStringLiteral("/loop")).exists());
    QVERIFY(!QFileInfo(copy + QStringLiteral("/secret")).exists());
    // Only the five bytes of f.txt count: the hidden file and the links are left out, so the size
    // can be less than what copy writes.
    QCOMPARE(FileUtils::dirSize(tree), qint64(5));
    // Given directly, a link is refused rather than copied through.
    QVERIFY(!FileUtils::copy(tree + QStringLiteral("/secret"), path(QStringLiteral("mods/secret-copy"))));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("mods/secret-copy"))));
}

// Moving a folder moves its files one level after another but leaves the emptied source folders in
// place; removeEmptyDirs is the function that clears such folders.
void TestFileUtils::moveFolderLeavesSourceTree()
{
    const QString tree = path(QStringLiteral("mods/tree"));
    writeText(tree + QStringLiteral("/a/b/one"), "1");
    writeText(tree + QStringLiteral("/two"), "2");
    const QString moved = path(QStringLiteral("mods/moved"));
    QVERIFY(FileUtils::move(tree, moved));
    QCOMPARE(readText(moved + QStringLiteral("/a/b/one")), QByteArray("1"));
    QCOMPARE(readText(moved + QStringLiteral("/two")), QByteArray("2"));
    QVERIFY(QFileInfo(tree + QStringLiteral("/a/b")).isDir());
    QVERIFY(QDir(tree + QStringLiteral("/a/b")).isEmpty());
    QVERIFY(!QFileInfo::exists(tree + QStringLiteral("/two")));
}

void TestFileUtils::writeFile()
{
    LogCapture log;
    // Neither new nor deep exists yet: writeFile creates the missing parents.
    const QString target = path(QStringLiteral("mods/new/deep/file.json"));
    QVERIFY(FileUtils::writeFile("{}", target));
    QCOMPARE(readText(target), QByteArray("{}"));
    QVERIFY(FileUtils::writeFile("replaced", target));
    QCOMPARE(readText(target), QByteArray("replaced"));
    QVERIFY(log.contains(QStringLiteral("Writing file: ") + target));

    // A folder in the way, and a file where a parent folder should be.
    QVERIFY(!FileUtils::writeFile("x", path(QStringLiteral("mods/ace"))));
    // dest.pbo is a file and cannot become a folder. The write fails and the file keeps its
    // content.
    QVERIFY(!FileUtils::writeFile("x", path(QStringLiteral("mods/dest.pbo/child"))));
    QCOMPARE(readText(path(QStringLiteral("mods/dest.pbo"))), QByteArray("old"));
    QVERIFY(log.contains(QStringLiteral("File ") + path(QStringLiteral("mods/ace")) + QStringLiteral(" is not writable.")));
}

void TestFileUtils::writeFailureKeepsOldFile()
{
    // A file size limit makes the write itself fail part way, as a full disk would.
    const QString target = path(QStringLiteral("mods/state.fastresume"));
    writeText(target, "old content");
    struct rlimit saved {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write returns an error, which is what the test needs.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, since an ordinary process could not raise a lowered hard
    // limit again. The 262144 bytes written below are far above 4096.
    small.rlim_cur = 4096;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = FileUtils::writeFile(QByteArray(256 * 1024, 'n'), target);
    // Limit and handler are restored before any check on the outcome: a failing check returns at
    // once and would leave the limit on for the tests that follow.
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!written);
    QCOMPARE(readText(target), QByteArray("old content"));
    // The listing includes hidden files, so a temporary file left over from the failed write would
    // show up.
    QCOMPARE(QDir(path(QStringLiteral("mods"))).entryList(QDir::Files | QDir::Hidden), (QStringList{"dest.pbo", "state.fastresume"}));
}

void TestFileUtils::writeFileThroughLinks_data()
{
    QTest::addColumn<QStringList>("links");   // "name > text": a symbolic link below the base and what it holds
    QTest::addColumn<QString>("target");      // the file the link leads to; empty when nothing may be written
    QTest::addColumn<bool>("existing");       // the target is there before, with its own mode

    // The written path is always mods/doc.json; mods/escape leads to the folder outside.
    QTest::newRow("beside its file") << QStringList{"mods/doc.json > doc.real"} << "mods/doc.real" << true;
    // A relative link text is resolved from the folder of the link, here mods, not from the
    // working directory.
    QTest::newRow("into another folder") << QStringList{"mods/doc.json > ../outside/doc.json"} << "outside/doc.json" << true;
    // The first link holds a relative name and the second an absolute path, so both kinds are
    // followed in one chain.
    QTest::newRow("a chain of two") << QStringList{"mods/doc.json > hop", "mods/hop > " + path("outside/doc.json")}
                                    << "outside/doc.json" << true;
    QTest::newRow("through a linked folder") << QStringList{"mods/doc.json > escape/doc.json"} << "outside/doc.json" << true;
    // The link leads to a file that does not exist: writing creates that file and does not put one
    // in the link's place.
    QTest::newRow("to no file yet") << QStringList{"mods/doc.json > ../outside/new.json"} << "outside/new.json" << false;
    QTest::newRow("a loop") << QStringList{"mods/doc.json > loop", "mods/loop > doc.json"} << "" << false;
}

// A user keeps the document or the game's parameter file elsewhere behind a symbolic link: the
// link stays, the file it leads to is written, beside itself, and keeps its mode.
void TestFileUtils::writeFileThroughLinks()
{
    QFETCH(QStringList, links);
    QFETCH(QString, target);
    QFETCH(bool, existing);

    // Keeps the text of each link as it was created, to compare with what the link holds after the
    // write.
    QMap<QString, QString> texts;
    for (const QString &link : links) {
        const QStringList parts = link.split(QStringLiteral(" > "));
        texts.insert(path(parts.at(0)), parts.at(1));
        QCOMPARE(::symlink(QFile::encodeName(parts.at(1)).constData(), QFile::encodeName(path(parts.at(0))).constData()), 0);
    }
    // Group may read and others may not. A replacement file that did not take over the mode would
    // be noticed.
    const QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    if (existing) {
        writeText(path(target), "old");
        QVERIFY(QFile::setPermissions(path(target), mode));
    }

    LogCapture log;
    const bool written = FileUtils::writeFile("new", path(QStringLiteral("mods/doc.json")));
    QCOMPARE(written, !target.isEmpty());
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        // readlink adds no terminating zero; the zeroed buffer and the one byte held back supply
        // it.
        char text[PATH_MAX] = {};
        // readlink fails on a plain file, so this also catches a link that was replaced by the
        // file written.
        QVERIFY2(::readlink(QFile::encodeName(it.key()).constData(), text, sizeof text - 1) > 0, qPrintable(it.key()));
        QCOMPARE(QFile::decodeName(text), it.value());
    }
    if (target.isEmpty()) {
        QVERIFY(log.contains(QStringLiteral("File ") + path(QStringLiteral("mods/doc.json")) + QStringLiteral(" is not writable. ")
                             + QString::fromLocal8Bit(std::strerror(ELOOP))));
    } else {
        QCOMPARE(readText(path(target)), QByteArray("new"));
        // Qt also reports what the current user may do, in the User flags. They are masked out
        // because mode sets only the owner and group flags.
        if (existing)
            QCOMPARE(QFile::permissions(path(target)) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), mode);
    }
    // Both folders are searched, since the write may have gone to the folder of the link or to
    // that of its target.
    for (const char *folder : {"mods", "outside"})
        QCOMPARE(QDir(path(QString::fromLatin1(folder))).entryList({QStringLiteral(".morvane-*")}, QDir::Files | QDir::Hidden), QStringList());
}

// A move has a row only across file systems, where a rename cannot work and the content has to be
// copied, so that the size limit can stop it.
void TestFileUtils::failedTransferKeepsOldDestination_data()
{
    QTest::addColumn<bool>("move");
    QTest::addColumn<bool>("otherFileSystem");
    QTest::newRow("copy") << false << false;
    QTest::newRow("copy from another file system") << false << true;
    QTest::newRow("move to another file system") << true << true;
}

void TestFileUtils::failedTransferKeepsOldDestination()
{
    QFETCH(bool, move);
    QFETCH(bool, otherFileSystem);

    // A file size limit makes the copy fail part way, as a full disk would.
    QString source = path(QStringLiteral("mods/ace/big.pbo"));
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/morvane-fileutils-XXXXXX"));
    if (otherFileSystem) {
        if (!elsewhere.isValid())
            QSKIP("no second file system at /dev/shm");
        // Two paths are on the same file system when their device numbers are equal; the row would
        // then prove nothing and is skipped.
        struct stat a {};
        struct stat b {};
        if (::stat("/dev/shm", &a) != 0 || ::stat(QFile::encodeName(m_base.path()).constData(), &b) != 0
            || a.st_dev == b.st_dev)
            QSKIP("/dev/shm is on the file system of the test folder");
        // The move at the end removes the source, so its folder has to be a root as well.
        FileUtils::addSafeSubpath(elsewhere.path());
        source = elsewhere.filePath(QStringLiteral("big.pbo"));
    }
    const QByteArray content(256 * 1024, 'n');
    // Written before the limit is lowered, because the source alone is 64 times as large as the
    // limit allows.
    writeText(source, content);
    const QString destination = path(QStringLiteral("mods/dest.pbo"));

    struct rlimit saved {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool transferred = move ? FileUtils::move(source, destination) : FileUtils::copy(source, destination);
    // Restored before the checks, as in writeFailureKeepsOldFile; the second transfer below also
    // needs the full limit.
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!transferred);
    QCOMPARE(readText(destination), QByteArray("old"));
    QCOMPARE(readText(source), content);
    // No partial copy is left beside it.
    QCOMPARE(QDir(path(QStringLiteral("mods"))).entryList(QDir::Files | QDir::Hidden), (QStringList{"dest.pbo"}));

    // Without the limit the same call replaces the old file.
    QVERIFY(move ? FileUtils::move(source, destination) : FileUtils::copy(source, destination));
    QCOMPARE(readText(destination), content);
    // Only the move takes the source away.
    QCOMPARE(QFileInfo::exists(source), !move);
    QCOMPARE(QDir(path(QStringLiteral("mods"))).entryList(QDir::Files | QDir::Hidden), (QStringList{"dest.pbo"}));
}

// A failed read gives an empty array, just as an empty file does; the log record is what tells
// them apart. The two failures, a missing file and a folder, log one record each.
void TestFileUtils::readFile()
{
    LogCapture log;
    QCOMPARE(FileUtils::readFile(path(QStringLiteral("mods/ace/a.pbo"))), QByteArray("source"));
    QVERIFY(FileUtils::readFile(path(QStringLiteral("mods/none"))).isEmpty());
    QVERIFY(FileUtils::readFile(path(QStringLiteral("mods/ace"))).isEmpty());
    QCOMPARE(log.matching(QStringLiteral("Unable to read file: ")).size(), 2);
}

// Query and result are below mods. An empty result means that some part of the path has no match
// in any spelling.
void TestFileUtils::resolvePathCase_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("expected");

    QTest::newRow("exact") << "case/Mods/@ACE/addons" << "case/Mods/@ACE/addons";
    QTest::newRow("other case") << "CASE/mods/@ace/ADDONS" << "case/Mods/@ACE/addons";
    // Folders whose names begin with a dot have to be searched too, or .STEAM would find no match.
    QTest::newRow("hidden components") << "case/.STEAM/Steam/userdata" << "case/.steam/steam/userdata";
    // "AB" sorts before "ab"; the exact "ab" must win.
    QTest::newRow("exact spelling preferred") << "case/ab/FILE" << "case/ab/file";
    QTest::newRow("missing component") << "case/Mods/@cba" << "";
}

void TestFileUtils::resolvePathCase()
{
    QFETCH(QString, query);
    QFETCH(QString, expected);

    writeText(path(QStringLiteral("mods/case/Mods/@ACE/addons")), "");
    writeText(path(QStringLiteral("mods/case/.steam/steam/userdata")), "");
    writeText(path(QStringLiteral("mods/case/ab/file")), "");
    // Now AB and ab stand side by side, and only ab holds a file: taking the first match
    // regardless of case would end in the empty AB.
    QVERIFY(QDir().mkpath(path(QStringLiteral("mods/case/AB"))));

    QCOMPARE(FileUtils::resolvePathCase(path(QStringLiteral("mods/") + query)),
             expected.isEmpty() ? QString() : path(QStringLiteral("mods/") + expected));
    // For a path that cannot be resolved, safeRemoveResolved returns false without a log record,
    // unlike safeRemove outside the roots.
    if (expected.isEmpty()) {
        LogCapture log;
        QVERIFY(!FileUtils::safeRemoveResolved(path(QStringLiteral("mods/") + query)));
        QVERIFY(log.records().isEmpty());
    }
}

void TestFileUtils::removeEmptyDirs()
{
    const QString root = path(QStringLiteral("mods/empties"));
    // Only c is empty at first; b and a become empty as their contents go, so the folders have to
    // be handled from the innermost outwards.
    QVERIFY(QDir().mkpath(root + QStringLiteral("/a/b/c")));
    writeText(root + QStringLiteral("/d/file"), "x");
    writeText(root + QStringLiteral("/e/.keep"), "");
    // The hidden folder is itself empty, but it stays and keeps f from counting as empty.
    QVERIFY(QDir().mkpath(root + QStringLiteral("/f/.git")));
    QVERIFY(QDir().mkpath(path(QStringLiteral("outside/emptyTarget"))));
    QVERIFY(QFile::link(path(QStringLiteral("outside/emptyTarget")), root + QStringLiteral("/link")));

    FileUtils::removeEmptyDirs(root);
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/a")));
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/d/file")));
    // Folders that hold only hidden entries are not empty.
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/e/.keep")));
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/f/.git")));
    // The link leads to an empty folder, yet both it and that folder stay: links are not entered
    // or removed.
    QVERIFY(QFileInfo(root + QStringLiteral("/link")).isSymLink());
    QVERIFY(QFileInfo::exists(path(QStringLiteral("outside/emptyTarget"))));
    QVERIFY(QFileInfo::exists(root));
}

// Each file is written as "name:size", so "a/two:2" is a file of two bytes in the subfolder a.
void TestFileUtils::dirSize_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<qint64>("size");

    QTest::newRow("one file") << QStringList{"ten:10"} << qint64(10);
    QTest::newRow("two levels") << QStringList{"one:1", "a/two:2", "a/b/three:3"} << qint64(6);
    // The 5 bytes of the hidden file and the 7 bytes within the hidden folder are left out, which
    // leaves 1.
    QTest::newRow("hidden not counted") << QStringList{"one:1", ".hidden:5", ".dir/x:7"} << qint64(1);
    QTest::newRow("empty") << QStringList{} << qint64(0);
}

void TestFileUtils::dirSize()
{
    QFETCH(QStringList, files);
    QFETCH(qint64, size);
    const QString root = path(QStringLiteral("mods/sized"));
    // The row without files still needs the folder, or it would test a missing one.
    QVERIFY(QDir().mkpath(root));
    for (const QString &file : files) {
        const QStringList parts = file.split(QLatin1Char(':'));
        writeText(root + QLatin1Char('/') + parts.at(0), QByteArray(parts.at(1).toInt(), 'x'));
    }
    QCOMPARE(FileUtils::dirSize(root), size);
    // A missing folder gives 0, the same as an empty one, and not an error value.
    QCOMPARE(FileUtils::dirSize(path(QStringLiteral("mods/none"))), qint64(0));
}

void TestFileUtils::filesEqual_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<bool>("equal");

    // Three megabytes and a few bytes more, so the size is no multiple of a power-of-two block and
    // a comparison in blocks ends on a partial one.
    const QByteArray big(3 * 1024 * 1024 + 17, 'b');
    QByteArray bigChanged = big;
    // Writing through the index gives bigChanged its own data, so big stays as it was. The sizes
    // stay equal, and only reading up to the last byte finds the difference.
    bigChanged[bigChanged.size() - 1] = 'c';
    QTest::newRow("two empty files") << QByteArray("") << QByteArray("") << true;
    // QByteArray() is null and means that no second file is written, while QByteArray("") above is
    // empty but not null and gives a file of no bytes.
    QTest::newRow("a file and a missing file") << QByteArray("a") << QByteArray() << false;
    QTest::newRow("different sizes") << QByteArray("abc") << QByteArray("ab") << false;
    QTest::newRow("large, equal") << big << big << true;
    QTest::newRow("large, last byte differs") << big << bigChanged << false;
}

void TestFileUtils::filesEqual()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(bool, equal);
    const QString a = path(QStringLiteral("mods/first"));
    const QString b = path(QStringLiteral("mods/second"));
    writeText(a, first);
    // isNull and not isEmpty, or the row with two empty files would lack its second file.
    if (!second.isNull())
        writeText(b, second);
    QCOMPARE(FileUtils::filesEqual(a, b), equal);
}

// The file system's figures as statvfs gives them: the product may not fit, and a file system
// that tells no sizes has not run full.
void TestFileUtils::availableBytes_data()
{
    QTest::addColumn<qulonglong>("freeBlocks");
    QTest::addColumn<qulonglong>("blockSize");
    QTest::addColumn<qulonglong>("totalBlocks");
    QTest::addColumn<qint64>("expected");
    const qint64 most = std::numeric_limits<qint64>::max();
    QTest::newRow("plain") << 1000ULL << 4096ULL << 5000ULL << qint64(4096000);
    // No free blocks on a file system of known size is a true 0, unlike the last row, where the
    // total is 0 as well and the answer is -1 for unknown.
    QTest::newRow("full") << 0ULL << 4096ULL << 5000ULL << qint64(0);
    // 2^40 times 2^40 is 2^80, which wraps to 0 in 64 bits and would look like a full disk. The
    // result is held at the largest qint64 instead.
    QTest::newRow("product past 64 bits") << (1ULL << 40) << (1ULL << 40) << (1ULL << 41) << most;
    // 2^62 times 4 is 2^64, one more than an unsigned 64-bit number can hold, so this also wraps
    // to 0 unless it is checked before multiplying.
    QTest::newRow("product past qint64") << (1ULL << 62) << 4ULL << (1ULL << 62) << most;
    QTest::newRow("no block size") << 1000ULL << 0ULL << 5000ULL << qint64(-1);
    QTest::newRow("no blocks") << 0ULL << 4096ULL << 0ULL << qint64(-1);
}

// Takes plain numbers and not a path, so limits that no real disk reaches can be tried.
void TestFileUtils::availableBytes()
{
    QFETCH(qulonglong, freeBlocks);
    QFETCH(qulonglong, blockSize);
    QFETCH(qulonglong, totalBlocks);
    QFETCH(qint64, expected);
    QCOMPARE(FileUtils::availableBytes(freeBlocks, blockSize, totalBlocks), expected);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFileUtils)
#include "tst_fileutils.moc"
