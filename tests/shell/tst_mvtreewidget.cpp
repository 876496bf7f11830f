#include <memory>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>

#include "ContextMenu.h"
#include "FakeRows.h"
#include "model/SyncStatus.h"
#include "shell/gui/MainWindow.h"
#include "shell/gui/MvSettingsView.h"
#include "shell/gui/MvTreeItem.h"
#include "shell/gui/MvTreeWidget.h"

namespace {
const QStringList allStatuses = {
    SyncStatus::CHECKING, SyncStatus::CHECKING_PATCHES, SyncStatus::DOWNLOADING,
    SyncStatus::DOWNLOADING_PATCHES, SyncStatus::ERRORED + QStringLiteral("disk full"),
    SyncStatus::EXTRACTING_PATCH, SyncStatus::INACTIVE, SyncStatus::MOVING_FILES, SyncStatus::NO_PEERS,
    SyncStatus::NO_SYNC_CONNECTION, SyncStatus::PATCHING, SyncStatus::PAUSED, SyncStatus::QUEUED,
    SyncStatus::READY, SyncStatus::STARTING, SyncStatus::WAITING, SyncStatus::REPOSITORY_ERROR,
};


// The cell widgets get their place once the rows are laid out.
QCheckBox *tickBoxOf(MvTreeWidget &tree, QTreeWidgetItem *row)
{
    tree.doItemsLayout();
    auto *tick = qobject_cast<QCheckBox *>(tree.itemWidget(row, 0));
    // A box that never shows is caught by the click that follows, which then misses.
    if (tick && !QTest::qWaitFor([tick] { return tick->isVisible() && !tick->size().isEmpty(); }, 10000))
        qWarning("tick box not shown");
    return tick;
}

// A click on the box itself: a check box takes clicks only on its indicator and its text.
void clickTick(QCheckBox *tick)
{
    QStyleOptionButton option;
    option.initFrom(tick);
    QTest::mouseClick(tick, Qt::LeftButton, {},
                      tick->style()->subElementRect(QStyle::SE_CheckBoxClickRect, &option, tick).center());
}

QAction *actionNamed(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

QPoint pointOf(MvTreeWidget &tree, QTreeWidgetItem *row)
{
    // Rows are laid out lazily; a test that points at one right after building must not wait.
    tree.doItemsLayout();
    return tree.visualItemRect(row).center();
}

// Where the tree hides part of a column or a button from the player; empty when all is in view.
QString outOfView(MvTreeWidget &tree)
{
    QStringList faults;
    if (tree.horizontalScrollBar()->isVisible())
        faults << QStringLiteral("horizontal scroll bar");
    const QHeaderView *head = tree.header();
    const int width = tree.viewport()->width();
    for (int column = 0; column < tree.columnCount(); ++column) {
        const int left = head->sectionViewportPosition(column);
        if (left < 0 || left + head->sectionSize(column) > width)
            faults << QStringLiteral("column %1 at %2..%3 of %4").arg(column).arg(left).arg(left + head->sectionSize(column)).arg(width);
    }
    for (int index = 0; index < tree.topLevelItemCount(); ++index) {
        for (int column : {5, 6}) {
            auto *button = qobject_cast<QPushButton *>(tree.itemWidget(tree.topLevelItem(index), column));
            if (button && head->sectionSize(column) < button->sizeHint().width())
                faults << QStringLiteral("%1 cut to %2 px").arg(button->text()).arg(head->sectionSize(column));
        }
    }
    faults.removeDuplicates();
    return faults.join(QStringLiteral(", "));
}
// The layouts and the splitter place their widgets once the events they posted are handled.
void settle()
{
    for (int round = 0; round < 3; ++round)
        QCoreApplication::sendPostedEvents();
}
} // namespace

class TestMvTreeWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rowsShowTheModel();
    void repositoryTick_data();
    void repositoryTick();
    void buttonsFollowReady_data();
    void buttonsFollowReady();
    void repositoryContextMenu();
    void menuActionsFindTheirRepositoryAgain_data();
    void menuActionsFindTheirRepositoryAgain();
    void noMenuOutsideRows();
    void rebuildShowsModelTicksCollapsed();
    void columnsStayInView_data();
    void columnsStayInView();

private:
    QTemporaryDir m_home;
};

void TestMvTreeWidget::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("MORVANE_HOME", m_home.filePath(QStringLiteral("program")).toLocal8Bit());
    qputenv("HOME", m_home.path().toLocal8Bit());
}

void TestMvTreeWidget::rowsShowTheModel()
{
    FakeRepository main(QStringLiteral("Main"), SyncStatus::DOWNLOADING);
    main.setTicked(true);
    main.setProgress(QStringLiteral("12.00/100.00"));
    main.setSize(QStringLiteral("100.00 MB"));
    FakeRepository empty(QStringLiteral("Empty"));

    MainWindow window;
    MvTreeWidget &tree = *window.treeWidget();
    QCOMPARE(tree.columnCount(), 7);
    QVERIFY(!tree.header()->stretchLastSection());
    QCOMPARE(tree.contextMenuPolicy(), Qt::CustomContextMenu);
    tree.setRepositories({&main, &empty});

    QCOMPARE(tree.topLevelItemCount(), 2);
    QCOMPARE(tree.rows().size(), 2);
    QTreeWidgetItem *row = tree.topLevelItem(0);
    QCOMPARE(row->text(1), QStringLiteral("Main"));
    QCOMPARE(row->text(2), SyncStatus::DOWNLOADING);
    QCOMPARE(row->text(3), QStringLiteral("12.00/100.00"));
    QCOMPARE(row->text(4), QStringLiteral("100.00 MB"));
    QCOMPARE(row->flags(), Qt::ItemIsEnabled);
    auto *tick = qobject_cast<QCheckBox *>(tree.itemWidget(row, 0));
    QVERIFY(tick);
    QVERIFY(tick->isChecked());
    QVERIFY(tick->isEnabled());
    QCOMPARE(qobject_cast<QPushButton *>(tree.itemWidget(row, 5))->text(), QStringLiteral("Start Game"));
    QCOMPARE(qobject_cast<QPushButton *>(tree.itemWidget(row, 6))->text(), QStringLiteral("Join Server"));
    // A repository without mods is one row without children.
    QCOMPARE(tree.topLevelItem(1)->childCount(), 0);

    // The refresh takes the new texts.
    main.setStatus(SyncStatus::READY);
    main.setProgress(QStringLiteral("100.00/100.00"));
    tree.update();
    QCOMPARE(row->text(2), SyncStatus::READY);
    QCOMPARE(row->text(3), QStringLiteral("100.00/100.00"));
}

// A click on a repository's tick box waits for the repository: it resolves when the repository
// reaches the state asked for (active when ticked, inactive when unticked), or, once the grace
// period has passed, when the repository's tick equals the click whatever its status. Before the
// mend, "Error" and "Waiting..." kept a ticked repository's box disabled for good.
void TestMvTreeWidget::repositoryTick_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("tickedBefore");
    QTest::addColumn<bool>("modelTakesClick");
    QTest::addColumn<bool>("resolvedInGrace");
    QTest::addColumn<bool>("resolvedAfterGrace");

    for (const QString &status : allStatuses) {
        const bool active = SyncStatus::isActiveState(status);
        QTest::addRow("tick, %s", qPrintable(status)) << status << false << true << active << true;
        QTest::addRow("untick, %s", qPrintable(status)) << status << true << true << !active << true;
    }
    // A click the repository did not take stays pending until its state answers it.
    QTest::addRow("tick not taken, Error") << SyncStatus::REPOSITORY_ERROR << false << false << false << false;
    QTest::addRow("untick not taken, Ready") << SyncStatus::READY << true << false << false << false;
}

void TestMvTreeWidget::repositoryTick()
{
    QFETCH(QString, status);
    QFETCH(bool, tickedBefore);
    QFETCH(bool, modelTakesClick);
    QFETCH(bool, resolvedInGrace);
    QFETCH(bool, resolvedAfterGrace);

    FakeRepository repository(QStringLiteral("Main"), status);
    repository.setTicked(tickedBefore);
    repository.takesClicks = modelTakesClick;
    MainWindow window;
    MvTreeWidget &tree = *window.treeWidget();
    tree.setTickGracePeriod(3600 * 1000);
    tree.setRepositories({&repository});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    auto *tick = tickBoxOf(tree, tree.topLevelItem(0));
    QCOMPARE(tick->isChecked(), tickedBefore);
    clickTick(tick);
    QCOMPARE(repository.clicks, 1);
    QCOMPARE(tick->checkState(), Qt::PartiallyChecked);
    QVERIFY(!tick->isEnabled());

    const Qt::CheckState asked = tickedBefore ? Qt::Unchecked : Qt::Checked;
    tree.update();
    QCOMPARE(tick->checkState(), resolvedInGrace ? asked : Qt::PartiallyChecked);
    QCOMPARE(tick->isEnabled(), resolvedInGrace);

    tree.setTickGracePeriod(0);
    tree.update();
    QCOMPARE(tick->checkState(), resolvedAfterGrace ? asked : Qt::PartiallyChecked);
    QCOMPARE(tick->isEnabled(), resolvedAfterGrace);

    if (resolvedAfterGrace) {
        // Resolved to two states again: the next click asks for the opposite.
        clickTick(tick);
        QCOMPARE(repository.clicks, 2);
        QCOMPARE(tick->checkState(), Qt::PartiallyChecked);
        tree.update();
        QCOMPARE(tick->checkState(), tickedBefore ? Qt::Checked : Qt::Unchecked);
    }
}

void TestMvTreeWidget::buttonsFollowReady_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("enabled");
    for (const QString &status : allStatuses)
        QTest::addRow("%s", qPrintable(status)) << status << (status == SyncStatus::READY);
    QTest::addRow("ready in lower case") << QStringLiteral("ready") << false;
}

void TestMvTreeWidget::buttonsFollowReady()
{
    QFETCH(QString, status);
    QFETCH(bool, enabled);

    FakeRepository repository(QStringLiteral("Main"), SyncStatus::READY);
    MainWindow window;
    MvTreeWidget &tree = *window.treeWidget();
    tree.setRepositories({&repository});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    tickBoxOf(tree, tree.topLevelItem(0));
    auto *start = qobject_cast<QPushButton *>(tree.itemWidget(tree.topLevelItem(0), 5));
    auto *join = qobject_cast<QPushButton *>(tree.itemWidget(tree.topLevelItem(0), 6));
    QVERIFY(start->isEnabled());

    repository.setStatus(status);
    tree.update();
    QCOMPARE(start->isEnabled(), enabled);
    QCOMPARE(join->isEnabled(), enabled);

    // The buttons act on press; a disabled button does nothing.
    QTest::mousePress(start, Qt::LeftButton);
    QTest::mouseRelease(start, Qt::LeftButton);
    QTest::mousePress(join, Qt::LeftButton);
    QTest::mouseRelease(join, Qt::LeftButton);
    QCOMPARE(repository.starts, enabled ? 1 : 0);
    QCOMPARE(repository.joins, enabled ? 1 : 0);
}

void TestMvTreeWidget::repositoryContextMenu()
{
    // The menu's launch entries work whatever the status; only the buttons wait for "Ready".
    FakeRepository repository(QStringLiteral("Main"), SyncStatus::DOWNLOADING);
    MainWindow window;
    MvTreeWidget &tree = *window.treeWidget();
    tree.setRepositories({&repository});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QPoint point = pointOf(tree, tree.topLevelItem(0));

    const QStringList expected = {QStringLiteral("Force join"), QStringLiteral("Force start"),
                                  QStringLiteral("Recheck")};
    for (const QString &entry : expected) {
        const QStringList entries = runContextMenu(tree, point, [&entry](QMenu *menu) {
            actionNamed(menu, entry)->trigger();
            menu->close();
        });
        QCOMPARE(entries, expected);
    }
    QCOMPARE(repository.joins, 1);
    QCOMPARE(repository.starts, 1);
    QCOMPARE(repository.checks, 1);
}

// The menu runs its own event loop; a rebuild of the rows while it is open must not leave the
// actions pointing at rows or repositories that are gone.
void TestMvTreeWidget::menuActionsFindTheirRepositoryAgain_data()
{
    QTest::addColumn<QString>("whileOpen");
    QTest::addRow("rows rebuilt, repository kept") << QStringLiteral("same");
    QTest::addRow("repository replaced") << QStringLiteral("replaced");
    QTest::addRow("repository gone") << QStringLiteral("gone");
}

void TestMvTreeWidget::menuActionsFindTheirRepositoryAgain()
{
    QFETCH(QString, whileOpen);

    auto old = std::make_unique<FakeRepository>(QStringLiteral("Main"), SyncStatus::READY);
    FakeRepository other(QStringLiteral("Other"), SyncStatus::READY);
    FakeRepository replacement(QStringLiteral("Main"), SyncStatus::READY);
    MainWindow window;
    MvTreeWidget &tree = *window.treeWidget();
    tree.setRepositories({old.get(), &other});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    runContextMenu(tree, pointOf(tree, tree.topLevelItem(0)), [&](QMenu *menu) {
        if (whileOpen == QLatin1String("same"))
            tree.setRepositories({old.get(), &other});
        else if (whileOpen == QLatin1String("replaced"))
            tree.setRepositories({&other, &replacement});
        else
            tree.setRepositories({&other});
        actionNamed(menu, QStringLiteral("Force start"))->trigger();
        actionNamed(menu, QStringLiteral("Recheck"))->trigger();
        menu->close();
    });

    QCOMPARE(old->starts, whileOpen == QLatin1String("same") ? 1 : 0);
    QCOMPARE(old->checks, whileOpen == QLatin1String("same") ? 1 : 0);
    QCOMPARE(replacement.starts, whileOpen == QLatin1String("replaced") ? 1 : 0);
    QCOMPARE(replacement.checks, whileOpen == QLatin1String("replaced") ? 1 : 0);
    QCOMPARE(other.starts, 0);
    QCOMPARE(other.checks, 0);
}

void TestMvTreeWidget::noMenuOutsideRows()
{
    FakeRepository repository(QStringLiteral("Main"));
    MainWindow window;
    MvTreeWidget &tree = *window.treeWidget();
    tree.setRepositories({&repository});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const QPoint below(20, tree.viewport()->height() - 5);
    QVERIFY(!tree.itemAt(below));
    const QStringList entries = runContextMenu(tree, below, [](QMenu *menu) { menu->close(); });
    QCOMPARE(entries, QStringList{QStringLiteral("<no menu>")});
}

void TestMvTreeWidget::rebuildShowsModelTicksCollapsed()
{
    FakeRepository repository(QStringLiteral("Main"), SyncStatus::INACTIVE);
    MainWindow window;
    MvTreeWidget &tree = *window.treeWidget();
    tree.setTickGracePeriod(3600 * 1000);
    tree.setRepositories({&repository});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTreeWidgetItem *row = tree.topLevelItem(0);
    // Mod rows are the model's; a plain child is enough to open the row.
    new QTreeWidgetItem(row, QStringList{QString(), QStringLiteral("child")});

    // A single click on a row opens and closes it.
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, pointOf(tree, row));
    QVERIFY(row->isExpanded());
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, pointOf(tree, row));
    QVERIFY(!row->isExpanded());
    row->setExpanded(true);

    // A pending click is dropped with the rows; the new row shows the model's tick.
    clickTick(tickBoxOf(tree, row));
    repository.setTicked(true);
    tree.setRepositories({&repository});
    QCOMPARE(tree.rows().size(), 1);
    QTreeWidgetItem *rebuilt = tree.topLevelItem(0);
    QVERIFY(!rebuilt->isExpanded());
    auto *tick = qobject_cast<QCheckBox *>(tree.itemWidget(rebuilt, 0));
    QCOMPARE(tick->checkState(), Qt::Checked);
    QVERIFY(tick->isEnabled());
}

// The tree keeps every column and both buttons in view: beside a vertical scroll bar, with the
// settings page open, and in a larger window, where the Name column takes the room gained. The
// window grows by the page's width when the page opens and gives it back when it closes.
void TestMvTreeWidget::columnsStayInView_data()
{
    QTest::addColumn<int>("repositories");
    QTest::addColumn<bool>("settingsOpen");
    QTest::addColumn<QString>("window"); // "as built", "larger", "maximized", "smallest"

    QTest::newRow("two rows") << 2 << false << "as built";
    QTest::newRow("vertical scroll bar") << 20 << false << "as built";
    QTest::newRow("settings page") << 2 << true << "as built";
    QTest::newRow("settings page, scroll bar") << 40 << true << "as built";
    QTest::newRow("larger window") << 20 << false << "larger";
    QTest::newRow("maximized") << 20 << false << "maximized";
    QTest::newRow("maximized, settings page") << 20 << true << "maximized";
    QTest::newRow("smallest window, settings page") << 40 << true << "smallest";
}

void TestMvTreeWidget::columnsStayInView()
{
    QFETCH(int, repositories);
    QFETCH(bool, settingsOpen);
    QFETCH(QString, window);

    std::vector<std::unique_ptr<FakeRepository>> fakes;
    QList<IRepository *> list;
    for (int i = 0; i < repositories; ++i) {
        fakes.push_back(std::make_unique<FakeRepository>(QStringLiteral("Repository %1").arg(i), SyncStatus::READY));
        list << fakes.back().get();
    }
    // In the program's order: the window is shown, then it gets the rows.
    MainWindow main;
    MvTreeWidget &tree = *main.treeWidget();
    if (window == QLatin1String("maximized"))
        main.showMaximized();
    else
        main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    tree.setRepositories(list);
    if (window == QLatin1String("maximized")
        && !QTest::qWaitFor([&main] { return main.width() > 800; }, 2000))
        QSKIP("this platform does not maximize windows (an X server without a window manager)");
    if (window == QLatin1String("larger"))
        main.resize(1200, 760);
    settle();
    QTRY_COMPARE_WITH_TIMEOUT(outOfView(tree), QString(), 5000);
    const QSize before = main.size();
    const int treeBefore = tree.width();

    auto *settingsButton = main.findChild<QPushButton *>(QStringLiteral("settingsButton"));
    if (settingsOpen) {
        QTest::mousePress(settingsButton, Qt::LeftButton);
        QTest::mouseRelease(settingsButton, Qt::LeftButton);
        QVERIFY(main.settingsView()->isVisible());
    }
    if (window == QLatin1String("smallest"))
        main.resize(1, 1);
    settle();
    QTRY_COMPARE_WITH_TIMEOUT(outOfView(tree), QString(), 5000);

    const QString picture = QCoreApplication::applicationDirPath() + QStringLiteral("/tree-")
        + QString::fromLatin1(QTest::currentDataTag()).remove(QLatin1Char(',')).replace(QLatin1Char(' '), QLatin1Char('-'))
        + QStringLiteral(".png");
    QVERIFY(main.grab().save(picture));
    qInfo("%s: window %dx%d", qPrintable(picture), main.width(), main.height());

    const QHeaderView *head = tree.header();
    if (window == QLatin1String("larger") || window == QLatin1String("maximized")) {
        // The room the window gained went to the names.
        QVERIFY2(head->length() >= tree.viewport()->width(), qPrintable(QString::number(head->length())));
        for (int column = 0; column < tree.columnCount(); ++column) {
            if (column != 1)
                QVERIFY2(head->sectionSize(1) > head->sectionSize(column), qPrintable(QString::number(column)));
        }
    }
    if (settingsOpen && window == QLatin1String("as built")) {
        // The screen has room: the window grew and the tree kept its width; closing the page
        // gives the width back.
        QTRY_COMPARE_WITH_TIMEOUT(tree.width(), treeBefore, 5000);
        QVERIFY(main.settingsView()->width() >= main.settingsView()->minimumSizeHint().width());
        QTest::mousePress(settingsButton, Qt::LeftButton);
        QTest::mouseRelease(settingsButton, Qt::LeftButton);
        QVERIFY(main.settingsView()->isHidden());
        QTRY_COMPARE_WITH_TIMEOUT(main.width(), before.width(), 5000);
        settle();
        QTRY_COMPARE_WITH_TIMEOUT(outOfView(tree), QString(), 5000);
    }
    if (window == QLatin1String("maximized"))
        QCOMPARE(main.size(), before);
}

// The offscreen platform's own screen is 800 x 600, the window's own size: a screen of a small
// laptop gives the window room to grow, as a player's has.
int main(int argc, char *argv[])
{
    QTemporaryFile screens;
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && screens.open()) {
        screens.write(R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": 1366, "height": 768, "logicalDpi": 96}]})");
        screens.flush();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens.fileName()));
    }
    QApplication app(argc, argv);
    TestMvTreeWidget test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_mvtreewidget.moc"
