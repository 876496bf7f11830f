/*
 * Checks how the program's folder is resolved from MORVANE_HOME, XDG_DATA_HOME and HOME, and what
 * making it the working directory does. Qt Test calls init and cleanup around each data row, so a
 * row starts in the temporary folder with HOME inside it and the other two variables unset. The
 * temporary folder lives as long as the test object, so folders made by one row are still there
 * for the next.
 */
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/ProgramFolder.h"

class TestProgramFolder : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void resolution_data();
    void resolution();
    void relativeHomeKeepsItsMeaningAfterStart();

private:
    QTemporaryDir m_dir;
    QString m_startFolder;
};

void TestProgramFolder::init()
{
    QVERIFY(m_dir.isValid());
    m_startFolder = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir.path()));
    qputenv("HOME", m_dir.filePath(QStringLiteral("home")).toLocal8Bit());
    // A row sets these two for the whole process; left in place they would decide the result of
    // the next row.
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("MORVANE_HOME");
}

void TestProgramFolder::cleanup()
{
    // Leaves the temporary folder, so that the next init records the original folder again.
    QVERIFY(QDir::setCurrent(m_startFolder));
}

void TestProgramFolder::resolution_data()
{
    QTest::addColumn<QByteArray>("morvaneHome");
    QTest::addColumn<QByteArray>("dataHome");
    // Below the temporary folder.
    QTest::addColumn<QString>("expected");

    QTest::newRow("unset: the user's data folder, not the executable's") << QByteArray() << QByteArray()
                                                                       << "home/.local/share/Morvane";
    QTest::newRow("XDG_DATA_HOME") << QByteArray() << QByteArray("@/xdg/") << "xdg/Morvane";
    QTest::newRow("relative XDG_DATA_HOME is ignored") << QByteArray() << QByteArray("xdg")
                                                       << "home/.local/share/Morvane";
    QTest::newRow("MORVANE_HOME wins, cleaned") << QByteArray("@/x/../program/") << QByteArray("@/xdg")
                                                << "program";
    QTest::newRow("relative MORVANE_HOME: against the working directory") << QByteArray("data")
                                                                          << QByteArray() << "data";
}

void TestProgramFolder::resolution()
{
    QFETCH(QByteArray, morvaneHome);
    QFETCH(QByteArray, dataHome);
    QFETCH(QString, expected);
    const QByteArray base = m_dir.path().toLocal8Bit();
    // An empty column leaves the variable unset, as init left it. Otherwise @ becomes the
    // temporary folder: with /tmp/t, "@/x/../program/" is set as /tmp/t/x/../program/ and must
    // come back as /tmp/t/program.
    if (!morvaneHome.isEmpty())
        qputenv("MORVANE_HOME", QByteArray(morvaneHome).replace("@", base));
    if (!dataHome.isEmpty())
        qputenv("XDG_DATA_HOME", QByteArray(dataHome).replace("@", base));

    const QString folder = m_dir.filePath(expected);
    QCOMPARE(ProgramFolder::path(), folder);
    QCOMPARE(ProgramFolder::settingsPath(), folder + QStringLiteral("/settings"));
    QVERIFY(ProgramFolder::makeCurrent());
    QCOMPARE(QDir::currentPath(), folder);
    // Made for its owner alone: it holds server passwords.
    const QFile::Permissions userBits = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    // Qt reports the current user's rights beside the owner's, so those bits are masked out first.
    // Mode 0700 passes; 0750 would leave ReadGroup and ExeGroup and fail.
    QCOMPARE(QFile::permissions(folder) & ~userBits, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(ProgramFolder::isPrivate());
}

void TestProgramFolder::relativeHomeKeepsItsMeaningAfterStart()
{
    // The program makes its folder the working directory at start; the same relative value must
    // still name that folder, not a folder inside it.
    qputenv("MORVANE_HOME", "relative/program");
    const QString folder = m_dir.filePath(QStringLiteral("relative/program"));
    QVERIFY(ProgramFolder::makeCurrent());
    QCOMPARE(QDir::currentPath(), folder);
    QCOMPARE(ProgramFolder::path(), folder);
    QCOMPARE(ProgramFolder::settingsPath(), folder + QStringLiteral("/settings"));
    // Called from inside the folder this time: resolving the value afresh would end in
    // relative/program/relative/program.
    QVERIFY(ProgramFolder::makeCurrent());
    QCOMPARE(QDir::currentPath(), folder);
}

QTEST_GUILESS_MAIN(TestProgramFolder)
#include "tst_programfolder.moc"
