#include "shell/gui/MvTreeWidget.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QUrl>

#include "model/IRepository.h"
#include "model/ModAdapter.h"
#include "shell/gui/MvTreeItem.h"
#include "shell/gui/UrlOpener.h"

namespace {
enum Column { ActivateColumn = 0, NameColumn = 1, StatusColumn = 2, SizeColumn = 4, StartColumn = 5, JoinColumn = 6 };
} // namespace

MvTreeWidget::MvTreeWidget(QWidget *parent)
    : QTreeWidget(parent)
{
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &MvTreeWidget::showContextMenu);
    setExpandsOnDoubleClick(false);
    // Every refresh changes two texts in every row; with rows of one height the view need not
    // measure each row's cell widgets again to lay them out.
    setUniformRowHeights(true);
    header()->setStretchLastSection(false);
    connect(this, &QTreeWidget::itemClicked, this,
            [](QTreeWidgetItem *row) { row->setExpanded(!row->isExpanded()); }, Qt::DirectConnection);
}

MvTreeWidget::~MvTreeWidget() = default;

const QList<MvTreeItem *> &MvTreeWidget::rows() const
{
    return m_rows;
}

int MvTreeWidget::tickGracePeriod() const
{
    return m_tickGracePeriod;
}

void MvTreeWidget::setTickGracePeriod(int milliseconds)
{
    m_tickGracePeriod = milliseconds;
}

void MvTreeWidget::update()
{
    for (MvTreeItem *row : std::as_const(m_rows))
        row->refresh();
}

void MvTreeWidget::setRepositories(QList<IRepository *> repositories)
{
    // A shown view lays out all its rows again for each cell widget placed, which for hundreds
    // of rows takes seconds; hidden, it lays them out once when shown again. No event is handled
    // in between, so nothing of this is ever painted.
    const bool shown = isVisible();
    const bool hadFocus = hasFocus();
    if (shown)
        hide();

    m_rows.clear();
    clear();

    for (IRepository *repository : std::as_const(repositories)) {
        auto *tickBox = new QCheckBox(this);
        auto *startButton = new QPushButton(QStringLiteral("Start Game"), this);
        auto *joinButton = new QPushButton(QStringLiteral("Join Server"), this);
        auto *row = new MvTreeItem(this, repository, tickBox, startButton, joinButton);
        connect(startButton, &QPushButton::pressed, startButton, [this, repository] { launch(repository, false); });
        connect(joinButton, &QPushButton::pressed, joinButton, [this, repository] { launch(repository, true); });
        setItemWidget(row, ActivateColumn, tickBox);
        setItemWidget(row, StartColumn, startButton);
        setItemWidget(row, JoinColumn, joinButton);
        m_rows.append(row);

        for (const QSharedPointer<ModAdapter> &adapter : repository->modAdapters()) {
            auto *modTickBox = new QCheckBox(this);
            auto *modRow = new MvTreeItem(row, adapter.get(), modTickBox);
            setItemWidget(modRow, ActivateColumn, modTickBox);
            m_rows.append(modRow);
        }
    }
    if (shown) {
        show();
        if (hadFocus)
            setFocus();
    }
    sizeColumns();
}

void MvTreeWidget::sizeColumns()
{
    // Sized to the contents once, then left to the user: a section kept in the resize-to-contents
    // mode measures every row again at each change of a text, which the refresh makes for every
    // row each second.
    QHeaderView *head = header();
    head->setSectionResizeMode(QHeaderView::Interactive);
    for (int column = 0; column < columnCount(); ++column) {
        if (column != NameColumn)
            resizeColumnToContents(column);
    }
    head->resizeSection(ActivateColumn, head->sectionSize(ActivateColumn) + 15);
    head->resizeSection(StatusColumn, head->sectionSize(StatusColumn) + 80);
    head->resizeSection(SizeColumn, head->sectionSize(SizeColumn) + 25);
    // The name takes whatever the view has left, so the buttons stay in view beside a vertical
    // scroll bar and a wider window widens the names; the other columns stay the user's to
    // resize. Stretched once, the name would keep the width of the view at that moment.
    head->setSectionResizeMode(NameColumn, QHeaderView::Stretch);

    // Never narrower than the other columns, a short name and a vertical scroll bar: the layout
    // then grows the window rather than push the buttons out of view.
    int others = 0;
    for (int column = 0; column < columnCount(); ++column) {
        if (column != NameColumn)
            others += head->sectionSize(column);
    }
    const int name = qMax(head->sectionSizeHint(NameColumn), fontMetrics().averageCharWidth() * 12);
    int scrollBar = verticalScrollBar()->sizeHint().width();
    if (style()->styleHint(QStyle::SH_ScrollView_FrameOnlyAroundContents, nullptr, this))
        scrollBar += style()->pixelMetric(QStyle::PM_ScrollView_ScrollBarSpacing, nullptr, this);
    setMinimumWidth(others + name + scrollBar + 2 * frameWidth());
}

void MvTreeWidget::launch(IRepository *repository, bool join)
{
    if (join)
        repository->joinServer();
    else
        repository->startGame();
    const QString reason = repository->launchError();
    if (reason.isEmpty())
        return;
    // Shown once the button's press (or the menu) has been handled: the box runs an event loop
    // of its own, in which the model may rebuild the rows and delete the button still pressed.
    QMetaObject::invokeMethod(this, [this, reason] {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Game Not Started"), reason, QMessageBox::Ok, window());
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }, Qt::QueuedConnection);
}

IRepository *MvTreeWidget::repositoryNamed(const QString &name) const
{
    for (MvTreeItem *row : m_rows) {
        IRepository *repository = row->repository();
        if (repository && repository->name() == name)
            return repository;
    }
    return nullptr;
}

ModAdapter *MvTreeWidget::modAdapter(const QString &repositoryName, const QString &key) const
{
    for (MvTreeItem *row : m_rows) {
        ModAdapter *adapter = row->modAdapter();
        if (!adapter || adapter->key() != key)
            continue;
        const auto *parentRow = static_cast<const MvTreeItem *>(row->parent());
        if (parentRow && parentRow->item()->name() == repositoryName)
            return adapter;
    }
    return nullptr;
}

void MvTreeWidget::showContextMenu(QPoint point)
{
    auto *row = dynamic_cast<MvTreeItem *>(itemAt(point));
    if (!row)
        return;

    // The menu runs its own event loop, during which the model may replace its repositories and
    // the rows with them: the actions hold names and keys only, and find their object again
    // when they fire.
    QMenu menu(this);
    if (IRepository *repository = row->repository()) {
        const QString name = repository->name();
        connect(menu.addAction(QStringLiteral("Force join")), &QAction::triggered, this, [this, name] {
            if (IRepository *current = repositoryNamed(name))
                launch(current, true);
        });
        connect(menu.addAction(QStringLiteral("Force start")), &QAction::triggered, this, [this, name] {
            if (IRepository *current = repositoryNamed(name))
                launch(current, false);
        });
        connect(menu.addAction(QStringLiteral("Recheck")), &QAction::triggered, this, [this, name] {
            if (IRepository *current = repositoryNamed(name))
                current->check();
        });
    } else if (ModAdapter *adapter = row->modAdapter()) {
        if (adapter->path().isEmpty())
            return;
        const auto *parentRow = static_cast<const MvTreeItem *>(row->parent());
        const QString repositoryName = parentRow ? parentRow->item()->name() : QString();
        const QString key = adapter->key();
        connect(menu.addAction(QStringLiteral("Recheck")), &QAction::triggered, this, [this, repositoryName, key] {
            if (ModAdapter *current = modAdapter(repositoryName, key))
                current->forceCheck();
        });
        connect(menu.addAction(QStringLiteral("Show in file explorer")), &QAction::triggered, this,
                [this, repositoryName, key] {
                    ModAdapter *current = modAdapter(repositoryName, key);
                    const QString path = current ? current->path() : QString();
                    if (!path.isEmpty())
                        UrlOpener::open(QUrl::fromLocalFile(path));
                });
    }
    if (menu.isEmpty())
        return;
    // Where the request was made: the mouse position for a click, the row for the menu key. The
    // cursor's own global position is not known to clients under Wayland.
    menu.exec(viewport()->mapToGlobal(point));
}
