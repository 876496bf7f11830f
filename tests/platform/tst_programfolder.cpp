#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/ProgramFolder.h"

class TestProgramFolder : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void resolution_data();
    void resolution();
    void makeCurrent();
};

void TestProgramFolder::cleanup()
{
    qunsetenv("MORVANE_HOME");
}

void TestProgramFolder::resolution_data()
{
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");

    QTest::newRow("unset: the writable executable folder") << QString() << QCoreApplication::applicationDirPath();
    QTest::newRow("absolute, cleaned") << QStringLiteral("/tmp/x/../morvane-home/") << QStringLiteral("/tmp/morvane-home");
    QTest::newRow("relative: against the working directory")
        << QStringLiteral("data") << QDir::currentPath() + QStringLiteral("/data");
}

void TestProgramFolder::resolution()
{
    QFETCH(QString, home);
    QFETCH(QString, expected);
    if (!home.isEmpty())
        qputenv("MORVANE_HOME", home.toLocal8Bit());
    QCOMPARE(ProgramFolder::path(), expected);
    QCOMPARE(ProgramFolder::settingsPath(), expected + QStringLiteral("/settings"));
}

void TestProgramFolder::makeCurrent()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString before = QDir::currentPath();
    const QString home = dir.filePath(QStringLiteral("new/program"));
    qputenv("MORVANE_HOME", home.toLocal8Bit());
    QVERIFY(ProgramFolder::makeCurrent());
    QCOMPARE(QDir::currentPath(), home);
    QVERIFY(QDir::setCurrent(before));
}

QTEST_GUILESS_MAIN(TestProgramFolder)
#include "tst_programfolder.moc"
