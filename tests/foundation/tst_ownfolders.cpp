// The one rule for the program's own folders, as each use applies it: a mod folder, the download
// folder chosen on the settings page and the command line's mirror folder each meet the program,
// settings and patches folders in their own ways. On an ordinary Linux file system letter case
// tells folders apart.

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "foundation/OwnFolders.h"
#include "foundation/SettingsModel.h"

using OwnFolders::Use;

// Lets the enum travel through a test data column, as addColumn<Use> and QFETCH do with it below.
Q_DECLARE_METATYPE(OwnFolders::Use)

class TestOwnFolders : public QObject
{
    Q_OBJECT

private slots:
    // Builds program/settings and mods/morvane_patches below m_base. The patches folder follows
    // the download folder, so storing mods as the download folder is what makes
    // mods/morvane_patches count as the patches folder. MORVANE_HOME is set before the store is
    // first asked for, since the store works from the program folder.
    void initTestCase()
    {
        QVERIFY(m_base.isValid());
        qputenv("MORVANE_HOME", m_base.filePath(QStringLiteral("program")).toLocal8Bit());
        for (const char *folder : {"program/settings", "mods/morvane_patches", "mods/Morvane_Patches", "Program"})
            QVERIFY(QDir().mkpath(m_base.filePath(QString::fromLatin1(folder))));
        SettingsModel::instance()->setModDownloadPath(m_base.filePath(QStringLiteral("mods")), false);
    }

    // Folders are relative to m_base, and an empty conflict means the folder is allowed. The same
    // folder can get different answers: program/mods is fine for downloads but refused as a
    // mirror.
    void conflict_data()
    {
        QTest::addColumn<Use>("use");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("conflict");
        QTest::newRow("mod: the patches folder") << Use::ModFolder << "mods/morvane_patches" << "is the patches folder";
        QTest::newRow("mod: the patches folder in other letters")
            << Use::ModFolder << "mods/Morvane_Patches" << "";
        QTest::newRow("mod: the settings folder") << Use::ModFolder << "program/settings" << "is the settings folder";
        // This folder is not among those made in initTestCase; the rule also answers for folders
        // that do not exist.
        QTest::newRow("mod: in the program folder") << Use::ModFolder << "program/@mod" << "";
        QTest::newRow("mod: the program folder") << Use::ModFolder << "program" << "is the program folder";
        // The base folder holds the program, settings and patches folders all at once; the program
        // folder is the one reported.
        QTest::newRow("mod: holds the program folder") << Use::ModFolder << "." << "contains the program folder";
        QTest::newRow("download: in the program folder") << Use::DownloadFolder << "program/mods" << "";
        QTest::newRow("download: in the settings folder")
            << Use::DownloadFolder << "program/settings/mods" << "lies inside the settings folder";
        QTest::newRow("download: in the patches folder")
            << Use::DownloadFolder << "mods/morvane_patches/old" << "lies inside the patches folder";
        // Has to be allowed, because the patches folder is always placed inside the download
        // folder.
        QTest::newRow("download: holds the patches folder") << Use::DownloadFolder << "mods" << "";
        QTest::newRow("mod: holds the patches folder") << Use::ModFolder << "mods" << "contains the patches folder";
        QTest::newRow("download: the program folder") << Use::DownloadFolder << "program" << "is the program folder";
        QTest::newRow("mirror: in the program folder")
            << Use::MirrorFolder << "program/mods" << "lies inside the program folder";
        QTest::newRow("mirror: the program folder") << Use::MirrorFolder << "program" << "is the program folder";
        QTest::newRow("mirror: the program folder in other letters") << Use::MirrorFolder << "Program" << "";
        QTest::newRow("mirror: in the patches folder")
            << Use::MirrorFolder << "mods/morvane_patches/x" << "lies inside the patches folder";
        QTest::newRow("mirror: holds the program folder") << Use::MirrorFolder << "." << "contains the program folder";
        QTest::newRow("mirror: elsewhere") << Use::MirrorFolder << "elsewhere" << "";
    }

    void conflict()
    {
        QFETCH(Use, use);
        QFETCH(QString, folder);
        QFETCH(QString, conflict);
        // cleanPath turns "<base>/." into "<base>". The whole text is compared, so a conflict with
        // the wrong folder fails as well.
        QCOMPARE(OwnFolders::conflict(QDir::cleanPath(m_base.filePath(folder)), use).text(), conflict);
    }

private:
    QTemporaryDir m_base;
};

QTEST_GUILESS_MAIN(TestOwnFolders)
#include "tst_ownfolders.moc"
