// The window with the real model's rows: repositories, mods and their adapters over a real engine
// on loopback, a seeder and a tracker. Stands in for the tree model only in building the rows and
// re-evaluating the repositories each second.

#include <memory>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "ArgumentRecorder.h"

#include "FakeRows.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "TestWait.h"
#include "UiWait.h"
#include "foundation/Global.h"
#include "foundation/SettingsModel.h"
#include "model/Mod.h"
#include "model/ModAdapter.h"
#include "model/Repository.h"
#include "model/SyncStatus.h"
#include "ContextMenu.h"
#include "UrlRecorder.h"
#include "shell/gui/MainWindow.h"
#include "shell/gui/MvSettingsView.h"
#include "shell/gui/MvTreeItem.h"
#include "shell/gui/MvTreeWidget.h"
#include "sync/LibTorrentApi.h"

namespace {
// Opens the context menu at the middle of the row and returns its entries' texts, or the single
// text "<no menu>" when none appears. inMenu runs while the menu is open and has to close it.
QStringList menuEntries(MvTreeWidget &tree, QTreeWidgetItem *row, const std::function<void(QMenu *)> &inMenu)
{
    // Item views put their layout off, so without this the row's rectangle could be empty or out
    // of date and the menu would open in the wrong place.
    tree.doItemsLayout();
    return runContextMenu(tree, tree.visualItemRect(row).center(), inMenu);
}

// Does nothing when no entry has this text, so callers check the effect of the action rather than
// the call.
void trigger(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            action->trigger();
    }
}

// An empty mod name finds the repository's own row. Rows are rebuilt by setRepositories, so look a
// row up again after that call instead of keeping the pointer. Null means no such row.
MvTreeItem *rowNamed(MvTreeWidget &tree, const QString &repository, const QString &mod)
{
    for (MvTreeItem *row : tree.rows()) {
        const auto *parent = static_cast<MvTreeItem *>(row->parent());
        // The repository's name is needed for a mod as well: @ace has a row under "Main" and
        // another under "Other".
        if (mod.isEmpty() ? (!parent && row->item()->name() == repository)
                          : (parent && parent->item()->name() == repository && row->item()->name() == mod))
            return row;
    }
    return nullptr;
}
} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void windowBeforeAndAfterTheMeter();
    void modRowsShowTheirMods();
    void optionalModTickResolvesAtTheNextRefresh();
    void modsBecomeReadyWithTheirSize();
    void buttonsLaunchThroughSteam();
    void refusedLaunchIsShown_data();
    void refusedLaunchIsShown();
    void repositoryTicksResolve();
    void errorReasonShowsInItsToolTip();
    void modContextMenu();
    void modMenuActionsFindTheirModAgain_data();
    void modMenuActionsFindTheirModAgain();
    void downloadFolderInsideAModIsRefused();
    void screenshot();

private:
    QSharedPointer<Mod> addMod(Repository &repository, const QString &name, bool optional, int index);
    QList<IRepository *> repositoryList() const;
    // A repository whose one mod's torrent file the server does not have, started and shown.
    QSharedPointer<Repository> addUnservedRepository(const QString &name, const QString &modName, unsigned port);

    QTemporaryDir m_base;
    QString m_downloads;
    QThread m_worker;
    // Owned by this class but deleted on the worker thread, in cleanupTestCase.
    LibTorrentApi *m_engine = nullptr;
    // Declared before the tracker, which is built on it, so that it is destroyed after the
    // tracker.
    TestHttpServer m_http;
    std::unique_ptr<TestTracker> m_tracker;
    std::unique_ptr<TestSeeder> m_seeder;
    // Holds the repositories alive. The window is given plain pointers to them, so a repository
    // leaving this list must stay alive until the rows have been set anew.
    QList<QSharedPointer<Repository>> m_repositories;
    // The window keeps using this meter after it is handed over, so it is declared before the
    // window and outlives it.
    FakeMeter m_meter;
    std::unique_ptr<MainWindow> m_window;
    QTimer m_repositoryUpdate;
};

QSharedPointer<Mod> TestMainWindow::addMod(Repository &repository, const QString &name, bool optional, int index)
{
    ModFolderLayout layout;
    // Taking the seed from the name gives @ace and @maps different starting values instead of one
    // fixed seed for both.
    layout.seed = qHash(name);
    layout.dataBytes = 256 * 1024;
    layout.trackerUrl = m_tracker->announceUrl();
    const QString seedRoot = m_base.filePath(QStringLiteral("seed"));
    const QByteArray torrent = TestSeeder::makeModFolder(seedRoot, name, layout);
    // Seeding needs the folder that makeModFolder has just written below seedRoot, so the order of
    // these two calls matters.
    m_seeder->seed(torrent, seedRoot);
    const QString route = QStringLiteral("/mods/") + name + QStringLiteral(".torrent");
    // The torrent for @ace is served at /mods/@ace.torrent, the same route that the mod is given
    // as its address below.
    m_http.setRoute(route, torrent);
    // Deleted on its own thread once no adapter holds it, as the model does.
    QSharedPointer<Mod> mod(new Mod(name, m_http.url(route), m_engine), &QObject::deleteLater);
    // The pointer is not kept: the adapter belongs to the repository and goes away with it.
    new ModAdapter(mod, &repository, optional, index);
    return mod;
}

QList<IRepository *> TestMainWindow::repositoryList() const
{
    // The pointers carry no ownership and are good only while a shared pointer to each repository
    // exists.
    QList<IRepository *> list;
    for (const QSharedPointer<Repository> &repository : m_repositories)
        list << repository.get();
    return list;
}

QSharedPointer<Repository> TestMainWindow::addUnservedRepository(const QString &name, const QString &modName,
                                                                unsigned port)
{
    auto repository = QSharedPointer<Repository>::create(name, QStringLiteral("127.0.0.1"), port, QString());
    const QString key = m_http.url(QStringLiteral("/mods/") + modName + QStringLiteral(".torrent"));
    // Held by its adapter; deleted on its own thread once no adapter holds it, as the model does.
    QSharedPointer<Mod> mod(new Mod(modName, key, m_engine), &QObject::deleteLater);
    new ModAdapter(mod, repository.get(), false, 0);
    repository->startUpdates();
    m_repositories << repository;
    m_window->treeWidget()->setRepositories(repositoryList());
    return repository;
}

void TestMainWindow::initTestCase()
{
    QVERIFY(m_base.isValid());
    // Both variables point into the temporary folder before the settings are first asked for here,
    // so code reading them from now on does not get the user's own folders.
    qputenv("MORVANE_HOME", m_base.filePath(QStringLiteral("program")).toLocal8Bit());
    qputenv("HOME", m_base.filePath(QStringLiteral("home")).toLocal8Bit());
    QVERIFY(QDir().mkpath(m_base.filePath(QStringLiteral("home"))));
    m_downloads = m_base.filePath(QStringLiteral("downloads"));
    QVERIFY(QDir().mkpath(m_downloads));
    SettingsModel *settings = SettingsModel::instance();
    settings->setModDownloadPath(m_downloads, false);
    // An empty mod name stands for the repository itself. It is ticked before the repository is
    // created, so its row starts with a ticked box.
    settings->setTicked(QString(), QStringLiteral("Main"), true);

    m_worker.setObjectName(QStringLiteral("Morvane worker thread"));
    m_worker.start();
    workerThread.store(&m_worker);
    // The options have to be in place before the engine is constructed on the next line. They keep
    // its traffic on this machine.
    LibTorrentApi::setSessionOptions(SessionOptions::loopbackOnly());
    m_engine = new LibTorrentApi();
    syncInstance.store(m_engine);
    // The engine gets ready some time after its constructor has returned, so the set-up waits
    // before giving it mods.
    QVERIFY(TestWait::waitUntil([this] { return m_engine->ready(); }, 20000));

    // The server listens first because the tracker and the mods' addresses below are built on it.
    QVERIFY(m_http.listen());
    m_tracker = std::make_unique<TestTracker>(m_http);
    m_seeder = std::make_unique<TestSeeder>();
    // Registering the seeder's port with the tracker beforehand lets the engine find a source
    // through the torrent's announce address.
    m_tracker->addFixedPeer(m_seeder->port());

    // "Main" is ticked: its required mod downloads, its optional ones only once ticked. "Other",
    // unticked, lists the same required mod.
    auto main = QSharedPointer<Repository>::create(QStringLiteral("Main"), QStringLiteral("127.0.0.1"), 2302u,
                                                   QString());
    auto other = QSharedPointer<Repository>::create(QStringLiteral("Other"), QStringLiteral("127.0.0.1"), 2402u,
                                                    QString());
    const QSharedPointer<Mod> ace = addMod(*main, QStringLiteral("@ace"), false, 0);
    addMod(*main, QStringLiteral("@maps"), true, 1);
    // A second adapter on the same mod object: "Other" lists @ace without another download, and
    // removing one adapter leaves the mod to the other.
    new ModAdapter(ace, other.get(), false, 0);
    m_repositories << main << other;
    // Matched by stopUpdates in cleanupTestCase.
    for (const QSharedPointer<Repository> &repository : std::as_const(m_repositories))
        repository->startUpdates();

    m_window = std::make_unique<MainWindow>();
    m_window->treeWidget()->setRepositories(repositoryList());
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

    // What the tree model does each second besides the window's own refresh.
    m_repositoryUpdate.setInterval(200);
    // Runs every 200 ms, five times as often as the model would, to shorten the waits. The list is
    // read afresh at each tick, so a repository appended later, such as "Broken", is covered as
    // well.
    connect(&m_repositoryUpdate, &QTimer::timeout, this, [this] {
        for (const QSharedPointer<Repository> &repository : std::as_const(m_repositories))
            repository->updateStatus();
    });
    m_repositoryUpdate.start();
}

void TestMainWindow::cleanupTestCase()
{
    // Stopped first so that no tick re-evaluates a repository that has been told to stop its
    // updates.
    m_repositoryUpdate.stop();
    for (const QSharedPointer<Repository> &repository : std::as_const(m_repositories))
        repository->stopUpdates();
    // The rows go first, then the repositories with their adapters, then the mods on their
    // thread, then the engine there: the program's own shutdown order.
    m_window.reset();
    m_repositories.clear();
    // Lets this thread handle the events still pending from the deletions above before the
    // worker's turn comes.
    QTest::qWait(0);
    // Releasing the last reference to a mod only posts its deletion. Delivering those events on
    // the worker thread destroys the mods there, while the engine they point to still exists.
    QVERIFY(TestWait::runOn(&m_worker, [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }));
    LibTorrentApi *engine = m_engine;
    // Cleared before the deletion, so that a reader of the shared pointer finds null instead of an
    // engine that is going away.
    syncInstance.store(nullptr);
    QVERIFY(TestWait::runOn(&m_worker, [engine] { delete engine; }, 90000));
    // Comes after the last runOn call, which needs the worker's event loop. The wait that follows
    // is required because a QThread must not be destroyed while it is running.
    m_worker.quit();
    QVERIFY(m_worker.wait(30000));
    workerThread.store(nullptr);
}

// Uses a window of its own, without repositories or a meter, because the shared one could not show
// the initial state again.
void TestMainWindow::windowBeforeAndAfterTheMeter()
{
    MainWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Morvane v0.49"));
    QCOMPARE(window.size(), QSize(800, 600));
    auto *banner = window.findChild<QLabel *>(QStringLiteral("bannerLabel"));
    QVERIFY(banner);
    QCOMPARE(banner->pixmap().size(), QSize(459, 71));
    QVERIFY(banner->pixmap().hasAlphaChannel());
    // With collapsing off, dragging the splitter cannot shrink a pane to nothing.
    QVERIFY(!window.findChild<QSplitter *>(QStringLiteral("splitter"))->childrenCollapsible());

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *download = window.findChild<QLabel *>(QStringLiteral("dlValueLabel"));
    auto *upload = window.findChild<QLabel *>(QStringLiteral("ulValueLabel"));
    QCOMPARE(download->text(), QStringLiteral("0 kB/s"));
    QCOMPARE(download->font().family(), QStringLiteral("DejaVu Sans Mono"));

    // The settings page is hidden until the banner's button is pressed, and each press toggles it.
    MvSettingsView *settings = window.settingsView();
    QVERIFY(settings->isHidden());
    auto *settingsButton = window.findChild<QPushButton *>(QStringLiteral("settingsButton"));
    QTest::mousePress(settingsButton, Qt::LeftButton);
    // Checked between press and release: the page reacts to the press itself, and a handler
    // waiting for the full click would fail here.
    QVERIFY(settings->isVisible());
    QTest::mouseRelease(settingsButton, Qt::LeftButton);
    QTest::mousePress(settingsButton, Qt::LeftButton);
    QVERIFY(settings->isHidden());
    QTest::mouseRelease(settingsButton, Qt::LeftButton);

    FakeMeter meter;
    meter.download = QStringLiteral("12.50 kB/s");
    meter.upload = QStringLiteral("3.00 kB/s");
    window.setBandwidthMeter(&meter);
    // The rates change only with the refresh, once a second.
    QCOMPARE(download->text(), QStringLiteral("0 kB/s"));
    QTRY_COMPARE_WITH_TIMEOUT(download->text(), meter.download, 5000);
    // Needs no wait of its own, as both labels are expected to change in the same refresh.
    QCOMPARE(upload->text(), meter.upload);
}

void TestMainWindow::modRowsShowTheirMods()
{
    MvTreeWidget &tree = *m_window->treeWidget();
    QCOMPARE(tree.topLevelItemCount(), 2);
    // Two repository rows plus three mod rows: @ace and @maps under "Main", and @ace again under
    // "Other".
    QCOMPARE(tree.rows().size(), 5);
    QTreeWidgetItem *main = tree.topLevelItem(0);
    QCOMPARE(main->childCount(), 2);
    // Column 1 holds the name. The children follow the index given to their adapters, 0 for @ace
    // and 1 for @maps.
    QCOMPARE(main->child(0)->text(1), QStringLiteral("@ace"));
    QCOMPARE(main->child(1)->text(1), QStringLiteral("@maps"));
    QCOMPARE(tree.topLevelItem(1)->childCount(), 1);
    // Rows start collapsed, which is why later slots expand the tree before they use a mod's tick
    // box.
    QVERIFY(!main->isExpanded());

    // A required mod's box is ticked and can never be changed; an optional one shows its tick.
    auto *aceTick = qobject_cast<QCheckBox *>(tree.itemWidget(main->child(0), 0));
    QVERIFY(aceTick->isChecked());
    QVERIFY(!aceTick->isEnabled());
    auto *mapsTick = qobject_cast<QCheckBox *>(tree.itemWidget(main->child(1), 0));
    QVERIFY(!mapsTick->isChecked());
    QVERIFY(mapsTick->isEnabled());
    auto *mainTick = qobject_cast<QCheckBox *>(tree.itemWidget(main, 0));
    QVERIFY(mainTick->isChecked());
    auto *otherTick = qobject_cast<QCheckBox *>(tree.itemWidget(tree.topLevelItem(1), 0));
    QVERIFY(!otherTick->isChecked());
}

void TestMainWindow::optionalModTickResolvesAtTheNextRefresh()
{
    MvTreeWidget &tree = *m_window->treeWidget();
    MvTreeItem *maps = rowNamed(tree, QStringLiteral("Main"), QStringLiteral("@maps"));
    tree.expandAll();
    tree.doItemsLayout();
    QCheckBox *tick = maps->tickBox();
    // The box becomes visible only once its parent row is open and laid out.
    QTRY_VERIFY(tick->isVisible());
    tick->click();
    // The setting is stored at once, while the box waits half ticked and disabled. Nothing here
    // returns to the event loop between the click and these checks, so the window's timed refresh
    // cannot resolve the box early.
    QCOMPARE(tick->checkState(), Qt::PartiallyChecked);
    QVERIFY(!tick->isEnabled());
    QVERIFY(SettingsModel::instance()->isTicked(QStringLiteral("@maps"), QStringLiteral("Main")));
    // Calling the refresh directly makes the result available on the next line, without waiting
    // for the timer.
    tree.update();
    QCOMPARE(tick->checkState(), Qt::Checked);
    QVERIFY(tick->isEnabled());

    // A required mod's box stays as it is through every refresh.
    QCheckBox *ace = rowNamed(tree, QStringLiteral("Main"), QStringLiteral("@ace"))->tickBox();
    tree.update();
    QVERIFY(ace->isChecked());
    QVERIFY(!ace->isEnabled());
}

void TestMainWindow::modsBecomeReadyWithTheirSize()
{
    MvTreeWidget &tree = *m_window->treeWidget();
    m_window->setBandwidthMeter(&m_meter);
    MvTreeItem *ace = rowNamed(tree, QStringLiteral("Main"), QStringLiteral("@ace"));
    MvTreeItem *maps = rowNamed(tree, QStringLiteral("Main"), QStringLiteral("@maps"));
    MvTreeItem *main = rowNamed(tree, QStringLiteral("Main"), QString());
    // The mods are awaited before their repository, whose status depends on theirs. The long
    // limits cover fetching the torrent, finding the seeder and the transfer itself.
    QTRY_COMPARE_WITH_TIMEOUT(ace->text(2), SyncStatus::READY, 90000);
    QTRY_COMPARE_WITH_TIMEOUT(maps->text(2), SyncStatus::READY, 90000);
    QTRY_COMPARE_WITH_TIMEOUT(main->text(2), SyncStatus::READY, 30000);
    // The size arrives with the engine's torrent; the repository's is the sum of its mods'.
    QCOMPARE(ace->text(4), ace->item()->sizeText());
    // The comparison above would also hold while the size is unknown, with the placeholder on both
    // sides. This line demands a real size.
    QVERIFY(ace->text(4) != QStringLiteral("??.?? MB"));
    QCOMPARE(main->text(4), main->item()->sizeText());
    QTRY_VERIFY(main->startButton()->isEnabled());
    QVERIFY(main->joinButton()->isEnabled());
    // The unticked repository's buttons stay off.
    QVERIFY(!rowNamed(tree, QStringLiteral("Other"), QString())->startButton()->isEnabled());
}

// "Start Game" and "Join Server" hand the repository's mods to Steam: a stub "steam" on PATH
// records its arguments; the parameter file it is given lists the mod folders.
void TestMainWindow::buttonsLaunchThroughSteam()
{
    const QString bin = m_base.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    const QString record = m_base.filePath(QStringLiteral("steam-arguments"));
    QVERIFY(ArgumentRecorder::writeStub(bin + QStringLiteral("/steam"), record));
    // Kept so that the last line of this slot can put it back, as the stub should serve this slot
    // only.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.toLocal8Bit() + ':' + path);

    MvTreeItem *main = rowNamed(*m_window->treeWidget(), QStringLiteral("Main"), QString());
    QTRY_VERIFY(main->startButton()->isEnabled());
    // Presses the button and returns the arguments the stub recorded, or an empty list if nothing
    // was launched within 20 seconds. The comparisons that follow then fail on the empty list.
    const auto launched = [&record](QPushButton *button) {
        // Without this, the record of the "Start Game" launch would still be there for "Join
        // Server" and pass for a new one.
        QFile::remove(record);
        QTest::mousePress(button, Qt::LeftButton);
        QTest::mouseRelease(button, Qt::LeftButton);
        if (!QTest::qWaitFor([&record] { return QFile::exists(record); }, 20000))
            return QStringList();
        return ArgumentRecorder::recorded(record);
    };

    const QStringList start = launched(main->startButton());
    QCOMPARE(start.mid(0, 2), (QStringList{QStringLiteral("-applaunch"), QStringLiteral("107410")}));
    QVERIFY(start.value(2).startsWith(QStringLiteral("-par=")));
    QVERIFY(!start.join(QLatin1Char(' ')).contains(QStringLiteral("-connect=")));
    const QString parameters = QString::fromUtf8(
        [&] {
            // mid(5) cuts off "-par=", five characters, so "-par=list.txt" leaves "list.txt",
            // which is looked up in the game's folder. If the file cannot be opened the text is
            // empty and the check below fails.
            QFile file(SettingsModel::instance()->arma3Path() + QLatin1Char('/') + start.value(2).mid(5));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }());
    QVERIFY2(parameters.contains(QStringLiteral("@ace")) && parameters.contains(QStringLiteral("@maps")),
             qPrintable(parameters));

    const QStringList join = launched(main->joinButton());
    QVERIFY2(join.contains(QStringLiteral("-connect=127.0.0.1")), qPrintable(join.join(QLatin1Char(' '))));
    QVERIFY(join.contains(QStringLiteral("-port=2302")));
    qputenv("PATH", path);
}

// A launch the repository refuses tells the player why in a message box, whether it was asked
// for by a button or by the row's menu.
void TestMainWindow::refusedLaunchIsShown_data()
{
    QTest::addColumn<QString>("missing"); // "game folder", or "Steam and wine"
    QTest::addColumn<QString>("through"); // a button's text, or a menu entry's

    QTest::newRow("no game folder, Start Game") << "game folder" << "Start Game";
    QTest::newRow("no Steam nor wine, Join Server") << "Steam and wine" << "Join Server";
    QTest::newRow("no Steam nor wine, Force start") << "Steam and wine" << "Force start";
}

void TestMainWindow::refusedLaunchIsShown()
{
    QFETCH(QString, missing);
    QFETCH(QString, through);

    SettingsModel *settings = SettingsModel::instance();
    const QString gameFolder = settings->arma3Path();
    const QByteArray path = qgetenv("PATH");
    const QString gone = m_base.filePath(QStringLiteral("gone-game"));
    QString reason;
    if (missing == QLatin1String("game folder")) {
        QVERIFY(QDir().mkpath(gone));
        settings->setArma3Path(gone);
        QVERIFY(QDir(gone).removeRecursively());
        reason = QStringLiteral("Game folder \"") + gone + QStringLiteral("\" does not exist. Launch refused.");
    } else {
        // A search path with neither, and no Steam folder of the player's.
        const QString empty = m_base.filePath(QStringLiteral("empty-bin"));
        QVERIFY(QDir().mkpath(empty));
        qputenv("PATH", empty.toLocal8Bit());
        reason = QStringLiteral("Neither Steam nor wine was found. Launch refused.");
    }

    MvTreeWidget &tree = *m_window->treeWidget();
    MvTreeItem *main = rowNamed(tree, QStringLiteral("Main"), QString());
    QTRY_VERIFY(main->startButton()->isEnabled());
    ModalAnswer dialogs(clickButton(QStringLiteral("OK")));
    if (through == QLatin1String("Force start")) {
        menuEntries(tree, main, [](QMenu *menu) {
            trigger(menu, QStringLiteral("Force start"));
            menu->close();
        });
    } else {
        QPushButton *button = through == QLatin1String("Start Game") ? main->startButton() : main->joinButton();
        QTest::mousePress(button, Qt::LeftButton);
        QTest::mouseRelease(button, Qt::LeftButton);
    }
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(), 1, 10000);
    QCOMPARE(dialogs.titles, QStringList{QStringLiteral("Game Not Started")});
    QCOMPARE(dialogs.texts, QStringList{reason});

    qputenv("PATH", path);
    if (missing == QLatin1String("game folder"))
        settings->setArma3Path(gameFolder);
    QCOMPARE(settings->arma3Path(), gameFolder);
}

// A repository's tick box waits for the repository: ticking one whose mods are in step resolves
// once it is active; ticking one whose mod cannot be fetched ("Error", never active) resolves once
// the start-up grace has passed and the repository reports the tick.
void TestMainWindow::repositoryTicksResolve()
{
    MvTreeWidget &tree = *m_window->treeWidget();
    const QSharedPointer<Repository> broken = addUnservedRepository(QStringLiteral("Broken"), QStringLiteral("@gone"), 2502u);

    for (const QString &name : {QStringLiteral("Other"), QStringLiteral("Broken")}) {
        MvTreeItem *row = rowNamed(tree, name, QString());
        QCheckBox *tick = row->tickBox();
        tree.doItemsLayout();
        QTRY_VERIFY(tick->isVisible());
        QVERIFY(!tick->isChecked());
        tick->click();
        QCOMPARE(tick->checkState(), Qt::PartiallyChecked);
        QVERIFY(!tick->isEnabled());
        // The window's own refresh, once a second, resolves it.
        QTRY_COMPARE_WITH_TIMEOUT(tick->checkState(), Qt::Checked, 60000);
        QVERIFY(tick->isEnabled());
        QCOMPARE(row->item()->status(),
                 name == QLatin1String("Broken") ? SyncStatus::REPOSITORY_ERROR : SyncStatus::READY);

        tick->click();
        QCOMPARE(tick->checkState(), Qt::PartiallyChecked);
        QTRY_COMPARE_WITH_TIMEOUT(tick->checkState(), Qt::Unchecked, 30000);
        QVERIFY(tick->isEnabled());
    }

    m_repositories.removeOne(broken);
    tree.setRepositories(repositoryList());
    broken->stopUpdates();
}

// A mod whose torrent file the server does not have shows the engine's reason in its status; the
// Status column is too narrow for the whole of it in a window of 800 px, so the row's tool tip
// shows it whole, and a window wide enough shows it whole in the cell. The repository says
// "Error", which needs no tool tip.
void TestMainWindow::errorReasonShowsInItsToolTip()
{
    MvTreeWidget &tree = *m_window->treeWidget();
    SettingsModel::instance()->setTicked(QString(), QStringLiteral("Missing"), true);
    const QSharedPointer<Repository> broken =
        addUnservedRepository(QStringLiteral("Missing"), QStringLiteral("@missing"), 2602u);
    m_window->settingsView()->hide();
    m_window->resize(800, 600);
    tree.expandAll();

    MvTreeItem *mod = rowNamed(tree, QStringLiteral("Missing"), QStringLiteral("@missing"));
    MvTreeItem *repository = rowNamed(tree, QStringLiteral("Missing"), QString());
    QTRY_VERIFY_WITH_TIMEOUT((tree.update(), repository->text(2) == SyncStatus::REPOSITORY_ERROR), 60000);
    const QString status = mod->text(2);
    QVERIFY2(status.startsWith(SyncStatus::ERRORED) && status.contains(QStringLiteral("Not Found")), qPrintable(status));
    const int room = tree.header()->sectionSize(2) - 2 * (tree.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
    QVERIFY2(tree.fontMetrics().horizontalAdvance(status) > room, qPrintable(status));
    QCOMPARE(mod->toolTip(2), status);
    QCOMPARE(repository->toolTip(2), QString());
    QCOMPARE(mod->toolTip(1), QString());

    m_window->resize(2400, 600);
    QTRY_COMPARE(mod->toolTip(2), QString());
    QVERIFY(tree.fontMetrics().horizontalAdvance(status)
            <= tree.header()->sectionSize(2) - 2 * (tree.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1));
    QCOMPARE(mod->text(2), status);

    m_window->resize(800, 600);
    m_repositories.removeOne(broken);
    tree.setRepositories(repositoryList());
    broken->stopUpdates();
}

void TestMainWindow::modContextMenu()
{
    MvTreeWidget &tree = *m_window->treeWidget();
    tree.expandAll();
    UrlRecorder recorder;

    MvTreeItem *ace = rowNamed(tree, QStringLiteral("Main"), QStringLiteral("@ace"));
    QTRY_VERIFY_WITH_TIMEOUT(!ace->modAdapter()->path().isEmpty(), 90000);
    const QStringList entries = menuEntries(tree, ace, [](QMenu *menu) {
        trigger(menu, QStringLiteral("Show in file explorer"));
        menu->close();
    });
    QCOMPARE(entries, (QStringList{QStringLiteral("Recheck"), QStringLiteral("Show in file explorer")}));
    // The file manager gets the folder's address, and not the engine's listen socket.
    QVERIFY(recorder.waitForRuns(1));
    const UrlRecorder::Run run = recorder.runs().value(0);
    QCOMPARE(run.arguments, QStringList{QUrl::fromLocalFile(m_downloads + QStringLiteral("/@ace")).toString(QUrl::FullyEncoded)});
    QCOMPARE(run.descriptors, UrlRecorder::standardDescriptors());

    // A mod whose folder is missing offers nothing.
    QDir(m_downloads + QStringLiteral("/@maps")).removeRecursively();
    MvTreeItem *maps = rowNamed(tree, QStringLiteral("Main"), QStringLiteral("@maps"));
    QCOMPARE(menuEntries(tree, maps, [](QMenu *menu) { menu->close(); }), QStringList{QStringLiteral("<no menu>")});
}

// The menu's own event loop may outlast the rows and the adapter it was opened on.
void TestMainWindow::modMenuActionsFindTheirModAgain_data()
{
    QTest::addColumn<bool>("adapterRemoved");
    QTest::newRow("rows rebuilt") << false;
    QTest::newRow("adapter gone") << true;
}

void TestMainWindow::modMenuActionsFindTheirModAgain()
{
    QFETCH(bool, adapterRemoved);
    MvTreeWidget &tree = *m_window->treeWidget();
    tree.expandAll();
    UrlRecorder recorder;
    Repository &other = *m_repositories.at(1);
    const QSharedPointer<Mod> ace = other.mods().value(0);
    QVERIFY(ace);

    MvTreeItem *row = rowNamed(tree, QStringLiteral("Other"), QStringLiteral("@ace"));
    QVERIFY(row);
    menuEntries(tree, row, [&](QMenu *menu) {
        if (adapterRemoved)
            other.removeAdaptersWithKey(ace->key());
        tree.setRepositories(repositoryList());
        trigger(menu, QStringLiteral("Show in file explorer"));
        menu->close();
    });
    if (!adapterRemoved)
        QVERIFY(recorder.waitForRuns(1));
    QCOMPARE(recorder.opened().size(), adapterRemoved ? 0 : 1);

    if (adapterRemoved) {
        new ModAdapter(ace, &other, false, 0);
        tree.setRepositories(repositoryList());
    }
}

void TestMainWindow::downloadFolderInsideAModIsRefused()
{
    MvSettingsView *settings = m_window->settingsView();
    const QString inside = m_downloads + QStringLiteral("/@ace/addons");
    // The folder really exists, so the refusal comes from its place inside @ace and not from a
    // missing path.
    QVERIFY(QDir().mkpath(inside));
    // Has to exist before the call below, which does not return until its message box has been
    // answered.
    ModalAnswer dialogs(clickButton(QStringLiteral("OK")));
    settings->onModPathEdited(inside);
    // Comparing the whole list also proves that one message appeared, not several.
    QCOMPARE(dialogs.texts, QStringList{QStringLiteral("Mod download directory cannot be set inside a mod directory!")});
    QCOMPARE(SettingsModel::instance()->modDownloadPath(), m_downloads);
}

void TestMainWindow::screenshot()
{
    // As the player first sees it, then with the settings page open; both kept beside the test.
    MvTreeWidget &tree = *m_window->treeWidget();
    tree.expandAll();
    m_window->settingsView()->hide();
    // Earlier slots and the hidden page may have changed the layout, so the window goes back to
    // its opening size for the first picture.
    m_window->resize(800, 600);
    // Gives the event loop 50 ms to carry out the resize and the new layout before the window is
    // grabbed.
    QTest::qWait(50);
    const QString folder = QCoreApplication::applicationDirPath();
    QVERIFY(m_window->grab().save(folder + QStringLiteral("/mainwindow.png")));
    m_window->settingsView()->show();
    m_window->resize(1280, 640);
    QTest::qWait(50);
    QVERIFY(m_window->grab().save(folder + QStringLiteral("/mainwindow-settings.png")));
    qInfo("screenshots: %s/mainwindow.png, mainwindow-settings.png", qPrintable(folder));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
