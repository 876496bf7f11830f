#include "shell/gui/MvTreeWidget.h"

#include <cmath>
#include <functional>

#include <QCheckBox>
#include <QEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QUrl>

#include "model/IRepository.h"
#include "model/ModAdapter.h"
#include "model/SyncStatus.h"
#include "shell/gui/MvTreeItem.h"
#include "shell/gui/UrlOpener.h"

namespace {
enum Column { ActivateColumn = 0, NameColumn = 1, StatusColumn = 2, ProgressColumn = 3, SizeColumn = 4, StartColumn = 5, JoinColumn = 6 };

// Every status the model shows but a mod's error, which carries the engine's own text.
const QStringList &fixedStatuses()
{
    static const QStringList statuses = {
        SyncStatus::CHECKING, SyncStatus::CHECKING_PATCHES, SyncStatus::DOWNLOADING, SyncStatus::DOWNLOADING_PATCHES,
        SyncStatus::EXTRACTING_PATCH, SyncStatus::INACTIVE, SyncStatus::MOVING_FILES, SyncStatus::NO_PEERS,
        SyncStatus::NO_SYNC_CONNECTION, SyncStatus::PATCHING, SyncStatus::PAUSED, SyncStatus::QUEUED,
        SyncStatus::READY, SyncStatus::STARTING, SyncStatus::WAITING, SyncStatus::REPOSITORY_ERROR,
    };
    return statuses;
}

// Reports each change of the viewport's width: the columns are shared anew for it.
class WidthWatcher final : public QObject
{
public:
    WidthWatcher(QWidget *watched, std::function<void()> changed)
        : QObject(watched)
        , m_changed(std::move(changed))
    {
        watched->installEventFilter(this);
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize) {
            const auto *resize = static_cast<QResizeEvent *>(event);
            if (resize->size().width() != resize->oldSize().width())
                m_changed();
        }
        return false;
    }

private:
    std::function<void()> m_changed;
};
} // namespace

MvTreeWidget::MvTreeWidget(QWidget *parent)
    : QTreeWidget(parent)
    , m_metrics(font())
{
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &MvTreeWidget::showContextMenu);
    setExpandsOnDoubleClick(false);
    // Every refresh changes two texts in every row; with rows of one height the view need not
    // measure each row's cell widgets again to lay them out.
    setUniformRowHeights(true);
    header()->setStretchLastSection(false);
    connect(header(), &QHeaderView::sectionResized, this,
            [this](int column, int, int width) { onSectionResized(column, width); });
    new WidthWatcher(viewport(), [this] { fitColumns(); });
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
    // A status wider (or narrower) than any before moves the line between Status and Name.
    if (widestText(StatusColumn) != m_fittedStatusText)
        fitColumns();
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
    // The new rows measure their texts against it.
    measureCellMargin();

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
    // Sized to the contents once, then left to the user and the fitting below: a section kept in
    // the resize-to-contents mode measures every row again at each change of a text, which the
    // refresh makes for every row each second.
    QScopedValueRollback<bool> sizing(m_sizing, true);
    QHeaderView *head = header();
    head->setSectionResizeMode(QHeaderView::Interactive);
    for (int column = 0; column < columnCount(); ++column) {
        if (column != NameColumn)
            resizeColumnToContents(column);
    }
    head->resizeSection(ActivateColumn, head->sectionSize(ActivateColumn) + 15);
    head->resizeSection(StatusColumn, head->sectionSize(StatusColumn) + 80);
    head->resizeSection(SizeColumn, head->sectionSize(SizeColumn) + 25);
    m_statusGiven = head->sectionSize(StatusColumn);
    int fixedStatus = 0;
    for (const QString &status : fixedStatuses())
        fixedStatus = qMax(fixedStatus, cellWidthFor(textWidth(status)));
    m_statusKept = qMax(fixedStatus, head->sectionSizeHint(StatusColumn));
    // Stretched once, the name takes the width the others leave; reading its size applies the
    // stretch. Back in the interactive mode, the player can resize it.
    head->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    head->sectionSize(NameColumn);
    head->setSectionResizeMode(NameColumn, QHeaderView::Interactive);
    // New rows, new texts: the columns are the tree's to share again.
    m_nameByPlayer = false;
    m_statusByPlayer = false;
    fitColumns();

    // Never narrower than the other columns as first sized, a short name and a vertical scroll
    // bar: the layout then grows the window rather than push the buttons out of view.
    setMinimumWidth(otherColumnsWidth() + m_statusKept + minimumNameWidth() + scrollBarWidth() + 2 * frameWidth());
}

int MvTreeWidget::otherColumnsWidth() const
{
    const QHeaderView *head = header();
    int width = 0;
    for (int column = 0; column < columnCount(); ++column) {
        if (column != NameColumn && column != StatusColumn)
            width += head->sectionSize(column);
    }
    return width;
}

int MvTreeWidget::minimumNameWidth() const
{
    return qMax(header()->sectionSizeHint(NameColumn), fontMetrics().averageCharWidth() * 12);
}

int MvTreeWidget::scrollBarWidth() const
{
    int width = verticalScrollBar()->sizeHint().width();
    if (style()->styleHint(QStyle::SH_ScrollView_FrameOnlyAroundContents, nullptr, this))
        width += style()->pixelMetric(QStyle::PM_ScrollView_ScrollBarSpacing, nullptr, this);
    return width;
}

void MvTreeWidget::fitColumns()
{
    // A window that grows gives its width to the names, until the player resizes the Name column
    // by hand. What the names need comes first, then what the statuses need: the width the Status
    // column was given, or the whole of a longer text (an error with the engine's reason); a text
    // cut for want of room shows whole in its tool tip. Name takes the rest.
    if (m_statusGiven <= 0 || (m_nameByPlayer && m_statusByPlayer))
        return;
    measureCellMargin();
    QHeaderView *head = header();
    const int room = viewport()->width() - otherColumnsWidth();
    m_fittedStatusText = widestText(StatusColumn);

    int status = head->sectionSize(StatusColumn);
    if (!m_statusByPlayer) {
        const int title = head->sectionSizeHint(StatusColumn);
        const int need = qMax(cellWidthFor(m_fittedStatusText), title);
        const int names = m_nameByPlayer ? head->sectionSize(NameColumn)
                                         : qMax(cellWidthFor(widestText(NameColumn)), minimumNameWidth());
        status = room - names >= need ? qMin(qMax(need, m_statusGiven), room - names) : qMax(title, room - names);
    }
    QScopedValueRollback<bool> sizing(m_sizing, true);
    head->resizeSection(StatusColumn, status);
    if (!m_nameByPlayer)
        head->resizeSection(NameColumn, qMax(minimumNameWidth(), room - status));
}

void MvTreeWidget::onSectionResized(int column, int width)
{
    if (!m_sizing) {
        if (column == NameColumn)
            m_nameByPlayer = true;
        else if (column == StatusColumn)
            m_statusByPlayer = true;
    }
    // The header reports a stretch before it stores the new width.
    if (column >= NameColumn && column <= ProgressColumn) {
        for (MvTreeItem *row : std::as_const(m_rows))
            row->updateToolTip(column, width - m_cellMargin);
    }
}

void MvTreeWidget::measureCellMargin()
{
    // The margins a cell keeps around its text, as the style lays out and elides it.
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.features |= QStyleOptionViewItem::HasDisplay;
    option.rect = QRect(0, 0, 1000, 20);
    const QRect text = style()->subElementRect(QStyle::SE_ItemViewItemText, &option, this);
    const int textMargin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    m_cellMargin = option.rect.width() - text.width() + 2 * textMargin;
    const QFontMetricsF metrics(font());
    if (metrics != m_metrics) {
        m_metrics = metrics;
        m_textWidths.clear();
    }
}

int MvTreeWidget::textWidth(const QString &text) const
{
    // The statuses are a few texts shown again and again: each is measured once.
    const auto known = m_textWidths.constFind(text);
    if (known != m_textWidths.cend())
        return *known;
    if (m_textWidths.size() >= 4096)
        m_textWidths.clear();
    const int width = int(std::ceil(m_metrics.horizontalAdvance(text)));
    m_textWidths.insert(text, width);
    return width;
}

int MvTreeWidget::cellWidthFor(int textWidth) const
{
    return textWidth + m_cellMargin;
}

int MvTreeWidget::textRoom(int column) const
{
    return header()->sectionSize(column) - m_cellMargin;
}

int MvTreeWidget::widestText(int column) const
{
    int widest = 0;
    for (const MvTreeItem *row : m_rows)
        widest = qMax(widest, row->textWidth(column));
    return widest;
}

int MvTreeWidget::readableWidth() const
{
    const QHeaderView *head = header();
    int width = 2 * frameWidth() + scrollBarWidth() + otherColumnsWidth();
    width += qMax(cellWidthFor(widestText(NameColumn)), minimumNameWidth());
    const int status = qMax(cellWidthFor(widestText(StatusColumn)), head->sectionSizeHint(StatusColumn));
    return width + (m_statusKept > 0 ? qMin(status, m_statusKept) : status);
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
