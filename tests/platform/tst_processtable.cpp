/*
 * Checks how processes are found by the name of their executable, in three steps: the name taken
 * from a raw command line, a proc folder made of plain files, and a real child process. The name
 * is the last part of argv[0], with slashes and backslashes both taken as separators. Names must
 * match in case, and one process id can be left out of the result.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/ProcessTable.h"

class TestProcessTable : public QObject
{
    Q_OBJECT

private slots:
    void imageName_data();
    void imageName();
    void fakeProcRoot();
    void realProcess_data();
    void realProcess();
};

void TestProcessTable::imageName_data()
{
    QTest::addColumn<QByteArray>("commandLine");
    QTest::addColumn<QString>("image");

    // The length is given because the data holds NUL bytes: 14 characters of path, a NUL, two
    // digits and a NUL make 18. The literal is split so that the compiler does not read "\030" as
    // a single octal escape.
    QTest::newRow("linux path") << QByteArray("/usr/bin/sleep\0" "30\0", 18) << QStringLiteral("sleep");
    QTest::newRow("proton path")
        << QByteArray("Z:\\home\\u\\.steam\\steam\\steamapps\\common\\Arma 3\\arma3_x64.exe\0-noSplash\0")
        << QStringLiteral("arma3_x64.exe");
    QTest::newRow("mixed separators") << QByteArray("C:/Games\\Arma 3/arma3battleye.exe") << QStringLiteral("arma3battleye.exe");
    QTest::newRow("bare name") << QByteArray("arma3.exe\0", 10) << QStringLiteral("arma3.exe");
    // Longer than the 15 characters that /proc/PID/comm keeps.
    QTest::newRow("long name") << QByteArray("/opt/x/arma3launcher_long_name.exe") << QStringLiteral("arma3launcher_long_name.exe");
    QTest::newRow("kernel thread") << QByteArray() << QString();
}

void TestProcessTable::imageName()
{
    QFETCH(QByteArray, commandLine);
    QFETCH(QString, image);
    QCOMPARE(ProcessTable::imageName(commandLine), image);
}

void TestProcessTable::fakeProcRoot()
{
    QTemporaryDir proc;
    QVERIFY(proc.isValid());
    const auto addProcess = [&proc](const QString &entry, const QByteArray &commandLine) {
        QVERIFY(QDir().mkpath(proc.filePath(entry)));
        QFile file(proc.filePath(entry + QStringLiteral("/cmdline")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(commandLine);
    };
    // This command line ends with a NUL, the next one does not; both must give the same name.
    addProcess(QStringLiteral("12"), QByteArray("C:\\x\\arma3.exe\0", 15));
    addProcess(QStringLiteral("40"), QByteArray("/y/arma3.exe"));
    addProcess(QStringLiteral("41"), QByteArray("/y/Arma3.exe"));
    // The command line would match, but the entry is not a number and so not a process id.
    addProcess(QStringLiteral("self"), QByteArray("/y/arma3.exe"));
    addProcess(QStringLiteral("7"), QByteArray());
    QVERIFY(QDir().mkpath(proc.filePath(QStringLiteral("99")))); // ended between listing and reading

    const ProcessTable table(proc.path());
    QList<qint64> ids = table.processIds(QStringLiteral("arma3.exe"));
    // The order in which a folder lists its entries is not fixed.
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids, (QList<qint64>{12, 40}));
    QCOMPARE(table.processIds(QStringLiteral("arma3.exe"), 12), QList<qint64>{40});
    QVERIFY(table.isRunning(QStringLiteral("Arma3.exe")));
    QVERIFY(!table.isRunning(QStringLiteral("ARMA3.EXE")));
    // Process 7 has an empty command line and thus an empty name. Asking for the empty name must
    // still not match it.
    QVERIFY(!table.isRunning(QString()));
}

void TestProcessTable::realProcess_data()
{
    QTest::addColumn<bool>("windowsPath");
    QTest::newRow("renamed copy of sleep") << false;
    QTest::newRow("argv[0] set to a Windows path") << true;
}

void TestProcessTable::realProcess()
{
    QFETCH(bool, windowsPath);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A name no other test uses: the process table is shared with every test running in parallel,
    // and some of them look for the game's names.
    const QString image = QStringLiteral("morvane-table-probe-%1.exe").arg(QCoreApplication::applicationPid());
    QProcess process;
    if (windowsPath) {
        // As Proton starts the game: argv[0] is the Windows path of the executable.
        process.setProgram(QStringLiteral("/bin/bash"));
        // exec keeps the process id, so the id of the started bash is also that of sleep; -a sets
        // only argv[0], not the file that is run.
        process.setArguments({QStringLiteral("-c"),
                              QStringLiteral("exec -a 'C:\\Games\\Arma 3\\%1' /bin/sleep 30").arg(image)});
    } else {
        const QString copy = dir.filePath(image);
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), copy));
        QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
        process.setProgram(copy);
        process.setArguments({QStringLiteral("30")});
    }
    process.start();
    QVERIFY(process.waitForStarted(5000));
    const qint64 pid = process.processId();

    const ProcessTable table;
    // Retried because the process may still show the command line of bash, before its exec, when
    // the first look is taken.
    QTRY_VERIFY_WITH_TIMEOUT(table.processIds(image).contains(pid), 5000);
    // Leaving out its own id hides the process, as the program needs when it looks for others of
    // the same name.
    QVERIFY(!table.processIds(image, pid).contains(pid));
    QVERIFY(!table.processIds(image.toUpper()).contains(pid));

    process.kill();
    QVERIFY(process.waitForFinished(5000));
    QTRY_VERIFY_WITH_TIMEOUT(!table.processIds(image).contains(pid), 5000);
}

QTEST_GUILESS_MAIN(TestProcessTable)
#include "tst_processtable.moc"
