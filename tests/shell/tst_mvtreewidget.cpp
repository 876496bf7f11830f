#include <memory>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#include "ContextMenu.h"
#include "DesktopScreen.h"
#include "FakeRows.h"
#include "foundation/SettingsModel.h"
#include "model/SyncStatus.h"
#include "shell/gui/MainWindow.h"
#include "shell/gui/MvSettingsView.h"
#include "shell/gui/MvTreeItem.h"
#include "shell/gui/OptionalSetting.h"
#include "shell/gui/MvTreeWidget.h"

namespace {
// Why the desktop asked for by MORVANE_TEST_SCREEN could not be had; the tests are then skipped.
QString desktopMissing;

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
// Whether the style cuts that text in a cell of that column: it draws the text inside the cell's
// margins and elides it where it is wider.
bool cutInCell(const MvTreeWidget &tree, int column, const QString &text)
{
    const int margin = tree.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &tree) + 1;
    const int room = tree.header()->sectionSize(column) - 2 * margin;
    return QFontMetrics(tree.font()).elidedText(text, Qt::ElideRight, room) != text;
}

bool isFixedStatus(const QString &status)
{
    return allStatuses.contains(status) && !status.startsWith(SyncStatus::ERRORED);
}

// What the player cannot read in the rows: a name cut (unless long names are allowed), a fixed
// status cut while the names or the window elsewhere leave room, a text cut without the whole of
// it in its tool tip, or a tool tip on a text that shows whole.
QString unreadable(MvTreeWidget &tree, bool longNames = false, bool roomElsewhere = false)
{
    const int margins = 2 * (tree.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &tree) + 1);
    int widestName = 0;
    for (const MvTreeItem *row : tree.rows())
        widestName = qMax(widestName, tree.fontMetrics().horizontalAdvance(row->text(1)));
    const bool namesLeaveRoom = tree.header()->sectionSize(1) - margins - widestName > 2;

    QStringList faults;
    for (const MvTreeItem *row : tree.rows()) {
        for (int column : {1, 2, 3}) {
            const QString text = row->text(column);
            const bool cut = cutInCell(tree, column, text);
            if (cut && ((column == 1 && !longNames) || (isFixedStatus(text) && (namesLeaveRoom || roomElsewhere))))
                faults << QStringLiteral("\"%1\" cut to %2 px").arg(text).arg(tree.header()->sectionSize(column));
            else if (cut && row->toolTip(column) != text)
                faults << QStringLiteral("\"%1\" cut without its tool tip").arg(text);
            else if (!cut && !row->toolTip(column).isEmpty())
                faults << QStringLiteral("\"%1\" whole with a tool tip").arg(text);
        }
        if (faults.size() > 3)
            break;
    }
    return faults.join(QStringLiteral(", "));
}

// The number fields of the settings page whose number does not show whole.
QString numbersCut(MainWindow &main)
{
    QStringList faults;
    const QList<QLineEdit *> fields = {
        main.findChild<OptionalSetting *>(QStringLiteral("uploadSetting"))->lineEdit(),
        main.findChild<OptionalSetting *>(QStringLiteral("downloadSetting"))->lineEdit(),
        main.findChild<QLineEdit *>(QStringLiteral("portLineEdit")),
    };
    for (QLineEdit *field : fields) {
        QStyleOptionFrame option;
        option.initFrom(field);
        option.rect = field->rect();
        option.lineWidth = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field);
        const QRect contents = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field);
        // A line edit keeps 2 px on either side of its text.
        const int room = contents.width() - 4 - field->textMargins().left() - field->textMargins().right();
        if (field->fontMetrics().horizontalAdvance(field->text()) > room)
            faults << QStringLiteral("%1 \"%2\" in %3 px").arg(field->parentWidget()->objectName(), field->text()).arg(room);
    }
    return faults.join(QStringLiteral(", "));
}

// Where a test keeps its pictures: beside the test, named for the desktop when it has one, since
// the runs on each desktop may draw at the same time.
QString picturePath(const QString &name)
{
    const QByteArray screen = qgetenv("MORVANE_TEST_SCREEN");
    return QCoreApplication::applicationDirPath() + QLatin1Char('/')
        + (screen.isEmpty() ? QString() : QStringLiteral("desktop-%1-").arg(QString::fromLatin1(screen))) + name
        + QStringLiteral(".png");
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
    void windowRoom_data();
    void windowRoom();
    void nameColumnFollowsTheWindowUntilDragged();
    void cutTextsShowWholeInToolTips_data();
    void cutTextsShowWholeInToolTips();

private:
    QTemporaryDir m_home;
};

void TestMvTreeWidget::initTestCase()
{
    if (!desktopMissing.isEmpty())
        QSKIP(qPrintable(desktopMissing));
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

    const QString picture = picturePath(QStringLiteral("tree-")
        + QString::fromLatin1(QTest::currentDataTag()).remove(QLatin1Char(',')).replace(QLatin1Char(' '), QLatin1Char('-')));
    QVERIFY(main.grab().save(picture));
    qInfo("%s: window %dx%d", qPrintable(picture), main.width(), main.height());

    const QHeaderView *head = tree.header();
    // A screen of 1024 px has no room for the page beside a tree of the form's own width.
    const bool roomForThePage = main.screen()->availableGeometry().width() >= 1366;
    if ((window == QLatin1String("larger") || window == QLatin1String("maximized")) && (!settingsOpen || roomForThePage)) {
        // The room the window gained went to the names.
        QVERIFY2(head->length() >= tree.viewport()->width(), qPrintable(QString::number(head->length())));
        for (int column = 0; column < tree.columnCount(); ++column) {
            if (column != 1)
                QVERIFY2(head->sectionSize(1) > head->sectionSize(column), qPrintable(QString::number(column)));
        }
    }
    if (settingsOpen && window == QLatin1String("as built")) {
        // Where the screen has room the window grew and the tree kept its width; closing the page
        // gives the width back.
        if (roomForThePage)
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

// The settings page takes its room from the window when it opens and gives exactly that room
// back when it closes, also when the window is maximized and restored in between; while it is
// open, the names, the fixed statuses and the page's numbers show whole, and a longer text shows
// whole in its tool tip. On the offscreen platform and on desktops of a window manager
// (MORVANE_TEST_SCREEN): a screen of 1024 x 768 has no room for the page's own width.
void TestMvTreeWidget::windowRoom_data()
{
    QTest::addColumn<int>("repositories");
    QTest::addColumn<bool>("allReady");
    QTest::addColumn<QString>("steps");

    // Every fixed status, an error with its reason and progress texts; or every repository
    // "Ready", where the Status column needs little.
    for (int repositories : {2, 200}) {
        QTest::addRow("%d, open, close", repositories) << repositories << false << "open close";
        QTest::addRow("%d, maximize, open, restore, close", repositories) << repositories << false << "maximize open restore close";
        QTest::addRow("%d, open, maximize, close, restore", repositories) << repositories << false << "open maximize close restore";
        QTest::addRow("%d, open, maximize, restore, close", repositories) << repositories << false << "open maximize restore close";
        QTest::addRow("%d ready, open, close", repositories) << repositories << true << "open close";
    }
}

void TestMvTreeWidget::windowRoom()
{
    QFETCH(int, repositories);
    QFETCH(bool, allReady);
    QFETCH(QString, steps);

    // The reason of a failed torrent download as the engine gives it.
    const QString longError = SyncStatus::ERRORED
        + QStringLiteral("Torrent download failed: Error transferring http://127.0.0.1:41234/mods/@demo_core.torrent"
                         " - server replied: Not Found");
    QStringList statuses;
    for (const QString &status : allStatuses) {
        if (isFixedStatus(status))
            statuses << status;
    }
    std::vector<std::unique_ptr<FakeRepository>> fakes;
    QList<IRepository *> list;
    for (int i = 0; i < repositories; ++i) {
        const QString status = allReady ? SyncStatus::READY : i == 0 ? longError : statuses.at(i % statuses.size());
        fakes.push_back(std::make_unique<FakeRepository>(QStringLiteral("Demo Community %1").arg(i), status));
        fakes.back()->setProgress(i % 2 && !allReady ? QStringLiteral("1536.00 / 20480.00") : QStringLiteral("???"));
        list << fakes.back().get();
    }
    MainWindow main;
    main.settingsView()->loadSettings();
    for (const QString &name : {QStringLiteral("uploadSetting"), QStringLiteral("downloadSetting")})
        main.findChild<OptionalSetting *>(name)->lineEdit()->setText(QString::number(SettingsModel::maxLimitKiBs));
    main.findChild<QLineEdit *>(QStringLiteral("portLineEdit"))->setText(QString::number(SettingsModel::maxPort));
    MvTreeWidget &tree = *main.treeWidget();
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    tree.setRepositories(list);
    const auto faults = [&] {
        // The page takes no more than the tree leaves it, down to what its own fields need.
        const MvSettingsView *page = main.settingsView();
        const bool pageGivesWay = page->isVisible() && page->width() > page->minimumSizeHint().width();
        QStringList all = {outOfView(tree), unreadable(tree, false, pageGivesWay),
                           page->isVisible() ? numbersCut(main) : QString()};
        all.removeAll(QString());
        return all.join(QStringLiteral("; "));
    };
    const auto roomForTheError = [&] {
        const QHeaderView *head = tree.header();
        int others = 0;
        for (int column : {0, 3, 4, 5, 6})
            others += head->sectionSize(column);
        int names = 0;
        for (const MvTreeItem *row : tree.rows())
            names = qMax(names, tree.fontMetrics().horizontalAdvance(row->text(1)));
        const int margins = 4 * (tree.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &tree) + 1);
        return tree.viewport()->width() - others - names - margins >= tree.fontMetrics().horizontalAdvance(longError);
    };
    settle();
    QTRY_COMPARE_WITH_TIMEOUT(faults(), QString(), 5000);
    if (!allReady && roomForTheError())
        QVERIFY(!cutInCell(tree, 2, longError));

    const QSize normal = main.size();
    QSize maximized;
    QSize grown;
    auto *settingsButton = main.findChild<QPushButton *>(QStringLiteral("settingsButton"));
    for (const QString &step : steps.split(QLatin1Char(' '))) {
        if (step == QLatin1String("open") || step == QLatin1String("close")) {
            QTest::mousePress(settingsButton, Qt::LeftButton);
            QTest::mouseRelease(settingsButton, Qt::LeftButton);
            QCOMPARE(main.settingsView()->isVisible(), step == QLatin1String("open"));
        } else if (step == QLatin1String("maximize")) {
            const QSize before = main.size();
            main.showMaximized();
            if (!QTest::qWaitFor([&] { return main.isMaximized() && main.size() != before; }, 5000))
                QSKIP("this platform does not maximize windows (an X server without a window manager)");
            maximized = main.size();
        } else {
            main.showNormal();
            QTRY_VERIFY(!main.isMaximized());
        }
        settle();
        const bool open = main.settingsView()->isVisible();
        if (main.isMaximized()) {
            // A maximized window keeps its size.
            QTRY_COMPARE_WITH_TIMEOUT(main.size(), maximized, 5000);
        } else if (!open) {
            QTRY_COMPARE_WITH_TIMEOUT(main.size(), normal, 5000);
        } else if (grown.isValid()) {
            QTRY_COMPARE_WITH_TIMEOUT(main.size(), grown, 5000);
        } else {
            // The page's room, as far as the screen allows.
            QTRY_VERIFY_WITH_TIMEOUT(main.width() > normal.width() && main.size() != maximized, 5000);
            grown = main.size();
            // As the player sees it, kept beside the test.
            QTRY_COMPARE_WITH_TIMEOUT(faults(), QString(), 5000);
            const QString picture = picturePath(QStringLiteral("room-%1%2").arg(repositories).arg(allReady ? "-ready" : ""));
            QVERIFY(main.grab().save(picture));
        }
        QTRY_COMPARE_WITH_TIMEOUT(faults(), QString(), 5000);
        // Where the names leave room for it, the whole error shows.
        if (!allReady && roomForTheError())
            QVERIFY(!cutInCell(tree, 2, longError));
    }
}

// The Name column is stretched once to the width the others leave, then back in the interactive
// mode: a window that grows gives it the new width until the player drags its edge; from then on it
// keeps the player's width, until the rows are rebuilt.
void TestMvTreeWidget::nameColumnFollowsTheWindowUntilDragged()
{
    FakeRepository main(QStringLiteral("Main"), SyncStatus::READY);
    FakeRepository other(QStringLiteral("Other"), SyncStatus::DOWNLOADING);
    MainWindow window;
    MvTreeWidget &tree = *window.treeWidget();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    tree.setRepositories({&main, &other});
    settle();
    QHeaderView *head = tree.header();
    QCOMPARE(head->sectionResizeMode(1), QHeaderView::Interactive);
    QTRY_COMPARE(outOfView(tree), QString());
    QCOMPARE(head->length(), tree.viewport()->width());

    const int name = head->sectionSize(1);
    window.resize(window.width() + 200, window.height());
    QTRY_COMPARE(head->sectionSize(1), name + 200);
    QCOMPARE(head->length(), tree.viewport()->width());

    // The player drags the edge between Name and Status 60 px to the left.
    const int edge = head->sectionViewportPosition(2);
    const int y = head->height() / 2;
    QTest::mousePress(head->viewport(), Qt::LeftButton, {}, QPoint(edge - 1, y));
    QTest::mouseMove(head->viewport(), QPoint(edge - 31, y));
    QTest::mouseMove(head->viewport(), QPoint(edge - 61, y));
    QTest::mouseRelease(head->viewport(), Qt::LeftButton, {}, QPoint(edge - 61, y));
    const int dragged = head->sectionSize(1);
    QCOMPARE(dragged, name + 200 - 60);

    window.resize(window.width() + 100, window.height());
    QTRY_VERIFY(tree.viewport()->width() > head->sectionViewportPosition(6) + head->sectionSize(6) + 80);
    QCOMPARE(head->sectionSize(1), dragged);
    window.resize(window.width() - 300, window.height());
    QTRY_COMPARE(outOfView(tree).contains(QStringLiteral("column 6")), true);
    QCOMPARE(head->sectionSize(1), dragged);

    // Rebuilt rows are sized anew.
    tree.setRepositories({&main, &other});
    settle();
    QTRY_COMPARE(outOfView(tree), QString());
    QCOMPARE(head->length(), tree.viewport()->width());
    QCOMPARE(head->sectionResizeMode(1), QHeaderView::Interactive);
}

// A name, status or progress text that its column cuts shows whole in the cell's tool tip, on
// repository rows as on mod rows (the mods' rows come with the real model, tst_mainwindow); a
// text that shows whole has none, also once its column has been widened.
void TestMvTreeWidget::cutTextsShowWholeInToolTips_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("cut");

    const QString reason = SyncStatus::ERRORED
        + QStringLiteral("Torrent download failed: Error transferring http://127.0.0.1:41234/mods/@demo_core.torrent"
                         " - server replied: Not Found");
    QTest::newRow("long name") << 1 << QStringLiteral("Demo Community: Altis Life, Tanoa and the long weekend operations server") << true;
    QTest::newRow("short name") << 1 << QStringLiteral("Demo Community") << false;
    QTest::newRow("error with its reason") << 2 << reason << true;
    QTest::newRow("repository error") << 2 << SyncStatus::REPOSITORY_ERROR << false;
    QTest::newRow("fixed status") << 2 << SyncStatus::CHECKING_PATCHES << false;
    QTest::newRow("long progress") << 3 << QStringLiteral("1048576.00 / 2097152.00") << true;
    QTest::newRow("short progress") << 3 << QStringLiteral("???") << false;
}

void TestMvTreeWidget::cutTextsShowWholeInToolTips()
{
    QFETCH(int, column);
    QFETCH(QString, text);
    QFETCH(bool, cut);

    FakeRepository other(QStringLiteral("Other"), SyncStatus::READY);
    FakeRepository repository(column == 1 ? text : QStringLiteral("Main"), SyncStatus::READY);
    repository.setProgress(QStringLiteral("???"));
    MainWindow window;
    MvTreeWidget &tree = *window.treeWidget();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    tree.setRepositories({&other, &repository});
    settle();
    // The texts come with the refresh.
    if (column == 2)
        repository.setStatus(text);
    else if (column == 3)
        repository.setProgress(text);
    tree.update();
    settle();
    MvTreeItem *row = tree.rows().at(1);
    QCOMPARE(row->text(column), text);
    QCOMPARE(cutInCell(tree, column, text), cut);
    QCOMPARE(row->toolTip(column), cut ? text : QString());
    QTRY_COMPARE(unreadable(tree, true), QString());

    // What the player sees when the mouse rests on the cell.
    tree.doItemsLayout();
    const QRect cell = tree.visualRect(tree.model()->index(1, column));
    QHelpEvent hover(QEvent::ToolTip, cell.center(), tree.viewport()->mapToGlobal(cell.center()));
    QCoreApplication::sendEvent(tree.viewport(), &hover);
    if (cut)
        QTRY_COMPARE(QToolTip::text(), text);
    else
        QVERIFY(!QToolTip::isVisible() || QToolTip::text() != text);
    QToolTip::hideText();

    // Widened by the player, the column shows it whole, and the tool tip goes.
    tree.header()->resizeSection(column, tree.header()->sectionSize(column) + QFontMetrics(tree.font()).horizontalAdvance(text));
    QVERIFY(!cutInCell(tree, column, text));
    QCOMPARE(row->toolTip(column), QString());
}

// The offscreen platform's own screen is 800 x 600, the window's own size: a screen of a small
// laptop gives the window room to grow, as a player's has. MORVANE_TEST_SCREEN ("1024x768") runs
// the tests on a desktop of that size instead: an X server with a window manager.
int main(int argc, char *argv[])
{
    QTemporaryFile screens;
    DesktopScreen desktop;
    const QByteArray screenSize = qgetenv("MORVANE_TEST_SCREEN");
    if (!screenSize.isEmpty()) {
        std::string why;
        if (!desktop.start(screenSize.toStdString(), &why))
            desktopMissing = QString::fromStdString(why);
    } else if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && screens.open()) {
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
