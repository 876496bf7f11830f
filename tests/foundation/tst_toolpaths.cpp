/*
 * Runs the tool lookup against small folder trees built for the purpose: a table row lists files
 * and a search path, and lookup() creates them in a fresh temporary folder, calls locateTool and
 * compares the result. The row data travels from lookup_data() by column name, so names and types
 * must agree in both. The last test instead asks for the real 7-Zip and xdelta3, so the machine
 * has to have both.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/ToolPaths.h"

class TestToolPaths : public QObject
{
    Q_OBJECT

private slots:
    void lookup_data();
    void lookup();
    void systemToolsAreAbsoluteExecutables();
};

namespace {
void makeFile(const QString &path, bool executable)
{
    // Opening a file creates no folders, so the parents come first: "home/bin/7za" needs home/bin.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    // The bits are set outright rather than left to the umask, so a row without "+x" really has a
    // file that cannot be run.
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    QVERIFY(file.setPermissions(permissions));
}
} // namespace

void TestToolPaths::lookup_data()
{
    // Files are relative to the temporary folder; "+x" marks an executable one. The search path
    // is a ':'-list of folders relative to the temporary folder, "." meaning a relative entry
    // that must be skipped. expected is relative to the temporary folder, empty for not found.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("searchPath");
    QTest::addColumn<QString>("expected");

    QTest::newRow("bundled wins over PATH")
        << QStringList{"home/bin/7za+x", "usr/7za+x"} << "usr" << "home/bin/7za";
    QTest::newRow("bundled but not executable")
        << QStringList{"home/bin/7za", "usr/7za+x"} << "usr" << "usr/7za";
    // The order of names outranks the order of folders: with "a:b", 7za in b is taken although a,
    // searched earlier, holds a 7z.
    QTest::newRow("7za later on PATH beats 7z earlier")
        << QStringList{"a/7z+x", "b/7za+x"} << "a:b" << "b/7za";
    QTest::newRow("7zz when nothing else")
        << QStringList{"a/7zz+x"} << "a" << "a/7zz";
    QTest::newRow("first folder on PATH wins")
        << QStringList{"a/7za+x", "b/7za+x"} << "b:a" << "b/7za";
    QTest::newRow("not executable on PATH")
        << QStringList{"a/7za"} << "a" << "";
    // Creating a/7za/x makes a/7za a folder. Folders normally carry the execute bit too, so that
    // bit alone does not prove a tool.
    QTest::newRow("directory named like the tool")
        << QStringList{"a/7za/x+x"} << "a" << "";
    QTest::newRow("relative PATH entry skipped")
        << QStringList{"7za+x"} << "." << "";
    QTest::newRow("nothing anywhere") << QStringList{} << "a" << "";
}

void TestToolPaths::lookup()
{
    QFETCH(QStringList, files);
    QFETCH(QString, searchPath);
    QFETCH(QString, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The loop variable is a copy because the "+x" is cut off it: "usr/7za+x" becomes usr/7za with
    // the execute bit set.
    for (QString file : files) {
        const bool executable = file.endsWith(QStringLiteral("+x"));
        if (executable)
            file.chop(2);
        makeFile(root.filePath(file), executable);
    }
    QStringList folders;
    for (const QString &folder : searchPath.split(QLatin1Char(':')))
        folders << (folder == QStringLiteral(".") ? folder : root.filePath(folder));

    // The relative entry "." is resolved against the working directory: put a tool there.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(root.path()));
    // Starting from a non-empty text lets the check after a successful lookup prove that the
    // reason was cleared.
    QString reason = QStringLiteral("stale");
    const QString found = locateTool(QStringLiteral("7-Zip"), root.filePath(QStringLiteral("home")),
                                     QStringLiteral("7za"),
                                     {QStringLiteral("7za"), QStringLiteral("7z"), QStringLiteral("7zz")},
                                     folders.join(QLatin1Char(':')), &reason);
    // Restored before the checks, since a failing one returns at once and would leave the process
    // in a folder about to be deleted.
    QDir::setCurrent(previous);

    if (expected.isEmpty()) {
        QVERIFY(found.isEmpty());
        QVERIFY2(reason.startsWith(QStringLiteral("7-Zip not found")), qPrintable(reason));
        QVERIFY2(reason.contains(QStringLiteral("7za, 7z, 7zz")), qPrintable(reason));
    } else {
        QCOMPARE(found, root.filePath(expected));
        QVERIFY(reason.isEmpty());
    }
}

void TestToolPaths::systemToolsAreAbsoluteExecutables()
{
    QString reason;
    for (const QString &path : {sevenZipPath(&reason), xdelta3Path(&reason)}) {
        QVERIFY2(!path.isEmpty(), qPrintable(reason));
        QVERIFY(QFileInfo(path).isAbsolute());
        QVERIFY(QFileInfo(path).isExecutable());
    }
}

QTEST_GUILESS_MAIN(TestToolPaths)
#include "tst_toolpaths.moc"
