#include <memory>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "ContextMenu.h"
#include "FakeRows.h"
#include "model/SyncStatus.h"
#include "shell/gui/MainWindow.h"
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

QTEST_MAIN(TestMvTreeWidget)
#include "tst_mvtreewidget.moc"
