/*
 * Feeds one tree row from its model item and carries the user's ticks back to the model. Both
 * constructors end in init(), which fills the cells, connects the tick box and runs the first
 * refresh(). After that the tree calls refresh() repeatedly, and each call reads the item anew. A
 * click is passed to the model at once, but the box stays partially checked and disabled until a
 * later refresh() settles it.
 */
#include "shell/gui/MvTreeItem.h"

#include <QCheckBox>
#include <QPushButton>

#include "model/IRepository.h"
#include "model/ModAdapter.h"
#include "model/SyncStatus.h"
#include "shell/gui/MvTreeWidget.h"

namespace {
// MvTreeWidget.cpp declares the same numbers for itself, so a moved column must change in both.
// Name, Status and Progress must stay adjacent, because the width array is indexed by their offset
// from Name.
enum Column { ActivateColumn = 0, NameColumn = 1, StatusColumn = 2, ProgressColumn = 3, SizeColumn = 4 };
}

MvTreeItem::MvTreeItem(MvTreeWidget *tree, ISyncItem *item, QCheckBox *tickBox, QPushButton *startButton,
                       QPushButton *joinButton)
    : QTreeWidgetItem(tree)
    , m_item(item)
    , m_tickBox(tickBox)
    , m_startButton(startButton)
    , m_joinButton(joinButton)
{
    m_startButton->setEnabled(false);
    m_joinButton->setEnabled(false);
    init();
}

MvTreeItem::MvTreeItem(MvTreeItem *parent, ModAdapter *adapter, QCheckBox *tickBox)
    : QTreeWidgetItem(parent)
    , m_item(adapter)
    , m_tickBox(tickBox)
    , m_adapter(adapter)
{
    // The size becomes known once the engine has the torrent; the repository's is the sum.
    QObject::connect(adapter, &ModAdapter::fileSizeInitialized, &m_connections, [this] {
        setText(SizeColumn, m_item->sizeText());
        if (auto *parentRow = dynamic_cast<MvTreeItem *>(QTreeWidgetItem::parent()))
            parentRow->setText(SizeColumn, parentRow->item()->sizeText());
    });
    init();
}

MvTreeItem::~MvTreeItem() = default;

ISyncItem *MvTreeItem::item() const
{
    return m_item;
}

IRepository *MvTreeItem::repository() const
{
    return m_adapter ? nullptr : dynamic_cast<IRepository *>(m_item);
}

ModAdapter *MvTreeItem::modAdapter() const
{
    return m_adapter;
}

QCheckBox *MvTreeItem::tickBox() const
{
    return m_tickBox;
}

QPushButton *MvTreeItem::startButton() const
{
    return m_startButton;
}

QPushButton *MvTreeItem::joinButton() const
{
    return m_joinButton;
}

void MvTreeItem::init()
{
    setCellText(NameColumn, m_item->name());
    setText(SizeColumn, m_item->sizeText());
    // The tick box is a cell widget; the toolkit's own selection, editing and ticking stay off.
    setFlags(Qt::ItemIsEnabled);
    m_tickBox->setEnabled(m_item->optional());
    m_tickBox->setChecked(m_item->ticked());
    // Uses clicked, not toggled: clicked is not emitted by setChecked() or setCheckState(), so the
    // row's own changes to the box never reach the model as user clicks.
    QObject::connect(m_tickBox, &QCheckBox::clicked, &m_connections, [this](bool checked) { onTickClicked(checked); });
    refresh();
}

void MvTreeItem::onTickClicked(bool checked)
{
    m_item->checkboxClicked();
    m_pendingTick = checked;
    m_sinceClick.start();
    m_tickBox->setTristate(true);
    // The partial state is itself the pending flag that tickPending() reads.
    m_tickBox->setCheckState(Qt::PartiallyChecked);
    m_tickBox->setEnabled(false);
}

bool MvTreeItem::tickPending() const
{
    return m_tickBox->checkState() == Qt::PartiallyChecked;
}

void MvTreeItem::resolveTick()
{
    // Back to two states, or the next click would land on "partially checked".
    m_tickBox->setTristate(false);
    m_tickBox->setCheckState(m_pendingTick ? Qt::Checked : Qt::Unchecked);
    m_tickBox->setEnabled(true);
}

void MvTreeItem::setTextIfChanged(int column, const QString &text)
{
    if (this->text(column) != text)
        setCellText(column, text);
}

void MvTreeItem::setCellText(int column, const QString &text)
{
    setText(column, text);
    if (column < NameColumn || column > ProgressColumn)
        return;
    const auto *tree = static_cast<const MvTreeWidget *>(treeWidget());
    if (!tree)
        return;
    // Status (2) lands in slot 1, for example; Size (4) has returned above, as it has no slot.
    m_textWidths[column - NameColumn] = tree->textWidth(text);
    updateToolTip(column, tree->textRoom(column));
}

int MvTreeItem::textWidth(int column) const
{
    return column >= NameColumn && column <= ProgressColumn ? m_textWidths[column - NameColumn] : 0;
}

void MvTreeItem::updateToolTip(int column, int room)
{
    const QString toolTip = textWidth(column) > room ? text(column) : QString();
    if (this->toolTip(column) != toolTip)
        setToolTip(column, toolTip);
}

void MvTreeItem::refresh()
{
    const QString status = m_item->status();
    setTextIfChanged(StatusColumn, status);
    setTextIfChanged(ProgressColumn, m_item->progressText());

    if (tickPending()) {
        // Mod rows have no start button, so their tick settles at the first refresh after the
        // click.
        if (!m_startButton) {
            resolveTick();
        } else {
            const bool active = m_item->isActiveState();
            // A repository can stay in a state outside the active set for good ("Error",
            // "Waiting..." while a mod waits): once its start-up grace has passed, the model's
            // tick is the answer.
            const auto *tree = static_cast<const MvTreeWidget *>(treeWidget());
            const bool graceOver = tree && m_sinceClick.isValid() && m_sinceClick.elapsed() >= tree->tickGracePeriod();
            // Settles when the activity matches the click, or after the grace period when the
            // model's tick does. Ticked on while "Waiting...", active stays false, so the box
            // waits out the grace period and then becomes checked if ticked() is true. If neither
            // matches, it stays pending.
            if (m_pendingTick == active || (graceOver && m_item->ticked() == m_pendingTick))
                resolveTick();
        }
    }

    if (m_startButton) {
        const bool ready = status == SyncStatus::READY;
        m_startButton->setEnabled(ready);
        m_joinButton->setEnabled(ready);
    }
}
