// The desktop session in this process: the program's own start-up (generalInit) with the real tree
// model, engine and main window, against the demo community on loopback; the player's actions go
// through the window's widgets.

#include <QCheckBox>
#include <QDirIterator>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "ArgumentRecorder.h"

#include "ProgramRun.h"
#include "foundation/SettingsModel.h"
#include "model/ISyncItem.h"
#include "model/SyncStatus.h"
#include "model/TreeModel.h"
#include "shell/Desktop.h"
#include "shell/StartUp.h"
#include "shell/gui/MainWindow.h"
#include "shell/gui/MvSettingsView.h"
#include "shell/gui/MvTreeItem.h"
#include "shell/gui/MvTreeWidget.h"

using namespace ProgramRun;

namespace {


using ArgumentRecorder::proton;
using ArgumentRecorder::recorded;

} // namespace

// Qt Test runs the slots in the order declared here, and all of them share one window, model and
// settings. The order matters: requiredModsBecomeReady() needs @demo_sounds still unticked and
// absent, and the slot after it ticks and downloads it.
class TestDesktopWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void requiredModsBecomeReady();
    void tickingAnOptionalModDownloadsIt();
    void startGameRunsSteamWithTheRepositorysMods();
    void settingsButtonShowsAndHidesThePage();

private:
    // An empty mod asks for the repository's own row.
    MvTreeItem *row(const QString &repository, const QString &mod = {}) const;
    QString status(const QString &repository, const QString &mod = {}) const;

    // Declared before m_demo and so destroyed after it: the demo community goes while its folder
    // still exists.
    QTemporaryDir m_root;
    Demo m_demo;
    QString m_home;
    QString m_mods;
    QString m_game;
    QString m_record;
    QByteArray m_path;
    MainWindow *m_window = nullptr;
    TreeModel *m_model = nullptr;
};

MvTreeItem *TestDesktopWindow::row(const QString &repository, const QString &mod) const
{
    for (MvTreeItem *item : m_window->treeWidget()->rows()) {
        // Repository rows have no parent. A mod is matched together with its parent, because one
        // name can occur twice: @demo_core is listed under both Demo Community and Demo Training.
        const auto *parent = static_cast<MvTreeItem *>(item->parent());
        if (mod.isEmpty() ? (!parent && item->item()->name() == repository)
                          : (parent && parent->item()->name() == repository && item->item()->name() == mod))
            return item;
    }
    return nullptr;
}

QString TestDesktopWindow::status(const QString &repository, const QString &mod) const
{
    MvTreeItem *item = row(repository, mod);
    // Column 2 holds the status. The row is looked up afresh on each call, so a polling QTRY_
    // macro holds no stale pointer, and a missing row shows up as a readable mismatch instead of a
    // crash.
    return item ? item->text(2) : QStringLiteral("<no row>");
}

void TestDesktopWindow::initTestCase()
{
    QVERIFY(m_root.isValid());
    QString error;
    QVERIFY2(m_demo.start(QStringLiteral(DEMO_COMMUNITY_EXECUTABLE), m_root.filePath("demo"), &error),
             qPrintable(error));

    m_home = m_root.filePath("home");
    m_mods = m_home + "/mods";
    m_game = m_root.filePath("Arma 3");
    m_record = m_root.filePath("steam-argv");
    QVERIFY(writeHome(m_home, m_demo.document(),
                      {{"Demo Community/checked", true}, {"Demo Training/checked", true}}));
    QVERIFY(writeTestFile(m_game + "/arma3launcher.exe", "MZ"));
    QVERIFY(QDir().mkpath(m_root.filePath("Steam")));
    QVERIFY(ArgumentRecorder::writeStub(m_root.filePath("bin/steam"), m_record));
    m_path = qgetenv("PATH");
    // The stub's folder comes first, so "steam" resolves to the recorder while other programs are
    // still found.
    qputenv("PATH", m_root.filePath("bin").toUtf8() + ":" + m_path);
    // Both variables must be set before the first SettingsModel::instance() call below and before
    // generalInit().
    qputenv("MORVANE_HOME", m_home.toUtf8());
    qputenv("HOME", m_root.filePath("user").toUtf8());

    SettingsModel *settings = SettingsModel::instance();
    settings->setSteamPath(m_root.filePath("Steam"));
    settings->setArma3Path(m_game);
    // Left empty because the start game test compares the whole parameter file, where any extra
    // parameter would show.
    settings->setLaunchParameters(QString());

    m_window = new MainWindow;
    m_model = generalInit(m_window);
    QVERIFY(m_model);
    showDesktop(m_window, m_model);
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

void TestDesktopWindow::cleanupTestCase()
{
    // Also runs when initTestCase() failed; m_model is then still null unless generalInit() had
    // returned a model.
    if (m_model)
        shutDownDesktop(m_window, m_model, 0);
    qputenv("PATH", m_path);
}

void TestDesktopWindow::requiredModsBecomeReady()
{
    QCOMPARE(m_window->treeWidget()->topLevelItemCount(), 2);
    // A real download over loopback, hence the long limit; the macro keeps the event loop running
    // while it polls.
    QTRY_COMPARE_WITH_TIMEOUT(status("Demo Community"), SyncStatus::READY, 120000);
    QTRY_COMPARE_WITH_TIMEOUT(status("Demo Training", "@demo_core"), SyncStatus::READY, 60000);
    QCOMPARE(status("Demo Community", "@demo_maps"), SyncStatus::READY);
    for (const QString mod : {"@demo_core", "@demo_maps"})
        QCOMPARE(folderSnapshot(m_mods + "/" + mod), folderSnapshot(m_demo.communityFolder() + "/mods/" + mod));
    // The optional mod stays away until it is ticked.
    QVERIFY(!QFileInfo::exists(m_mods + "/@demo_sounds"));
    QCOMPARE(status("Demo Training", "@demo_sounds"), SyncStatus::INACTIVE);
}

void TestDesktopWindow::tickingAnOptionalModDownloadsIt()
{
    MvTreeItem *sounds = row("Demo Training", "@demo_sounds");
    QVERIFY(sounds);
    QCheckBox *tick = sounds->tickBox();
    QVERIFY(tick->isEnabled());
    QCOMPARE(tick->checkState(), Qt::Unchecked);
    // Mod rows are hidden under a collapsed repository; expanding shows the box so that it can
    // take a real click.
    m_window->treeWidget()->expandAll();
    // Aims at the indicator at the left edge, not the middle of a wide widget: a box 20 px high is
    // clicked at (10, 10).
    QTest::mouseClick(tick, Qt::LeftButton, {}, QPoint(tick->height() / 2, tick->height() / 2));
    // The partial state means the tick is pending; a later refresh turns it into Checked.
    QCOMPARE(tick->checkState(), Qt::PartiallyChecked);

    QTRY_COMPARE_WITH_TIMEOUT(status("Demo Training", "@demo_sounds"), SyncStatus::READY, 120000);
    QCOMPARE(tick->checkState(), Qt::Checked);
    QVERIFY(tick->isEnabled());
    QCOMPARE(folderSnapshot(m_mods + "/@demo_sounds"), folderSnapshot(m_demo.communityFolder() + "/mods/@demo_sounds"));
    QVERIFY(SettingsModel::instance()->isTicked("@demo_sounds", "Demo Training"));
}

void TestDesktopWindow::startGameRunsSteamWithTheRepositorysMods()
{
    QTRY_COMPARE_WITH_TIMEOUT(status("Demo Community"), SyncStatus::READY, 60000);
    QPushButton *start = row("Demo Community")->startButton();
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 5000);
    QTest::mousePress(start, Qt::LeftButton);
    QTest::mouseRelease(start, Qt::LeftButton);

    // Steam runs as a separate process, so its record appears some time after the click.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_record), 20000);
    QCOMPARE(recorded(m_record),
             (QStringList{"-applaunch", "107410", "-par=morvaneParameters.txt", "-noLauncher"}));
    // The list holds Demo Community's two mods, separated by a semicolon. @demo_sounds is on disk
    // by now but was ticked for Demo Training only, so it must not appear.
    QCOMPARE(QString::fromUtf8(readTestFile(m_game + "/morvaneParameters.txt")),
             "-mod=" + proton(m_mods + "/@demo_core") + ";" + proton(m_mods + "/@demo_maps"));
}

void TestDesktopWindow::settingsButtonShowsAndHidesThePage()
{
    auto *button = m_window->findChild<QPushButton *>("settingsButton");
    QVERIFY(button);
    MvSettingsView *page = m_window->settingsView();
    QVERIFY(!page->isVisible());
    QTest::mousePress(button, Qt::LeftButton);
    // Press and release together must toggle the page once; if both toggled it, the page would be
    // hidden again at the next check.
    QTest::mouseRelease(button, Qt::LeftButton);
    QVERIFY(page->isVisible());
    QTest::mousePress(button, Qt::LeftButton);
    QTest::mouseRelease(button, Qt::LeftButton);
    QVERIFY(!page->isVisible());
}

QTEST_MAIN(TestDesktopWindow)
#include "tst_desktopwindow.moc"
