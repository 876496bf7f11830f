#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTreeWidgetItem>

class ISyncItem;
class IRepository;
class ModAdapter;
class MvTreeWidget;
class QCheckBox;
class QPushButton;

// One row of the repository tree: a repository (top level, with the two launch buttons) or one of
// its mods. The row reads its item through ISyncItem at every refresh; its tick box shows what
// the user asked for and is disabled until the model has taken the click.
class MvTreeItem final : public QTreeWidgetItem
{
public:
    // A repository row, added at the top level of the tree.
    MvTreeItem(MvTreeWidget *tree, ISyncItem *item, QCheckBox *tickBox, QPushButton *startButton,
               QPushButton *joinButton);
    // A mod row under its repository's row.
    MvTreeItem(MvTreeItem *parent, ModAdapter *adapter, QCheckBox *tickBox);
    ~MvTreeItem() override;

    ISyncItem *item() const;
    // The row's repository face; null on mod rows.
    IRepository *repository() const;
    // The row's mod; null on repository rows.
    ModAdapter *modAdapter() const;
    QCheckBox *tickBox() const;
    QPushButton *startButton() const;
    QPushButton *joinButton() const;

    void refresh();

    // The width of the text in that cell, in the tree's font (name, status and progress cells).
    int textWidth(int column) const;
    // Shows the cell's whole text as its tool tip while the column leaves it less room than it
    // needs.
    void updateToolTip(int column, int room);

private:
    Q_DISABLE_COPY_MOVE(MvTreeItem)

    void init();
    void onTickClicked(bool checked);
    bool tickPending() const;
    void resolveTick();
    void setTextIfChanged(int column, const QString &text);
    void setCellText(int column, const QString &text);

    ISyncItem *const m_item;
    QCheckBox *const m_tickBox;
    bool m_pendingTick = false;
    QPushButton *const m_startButton = nullptr;
    QPushButton *const m_joinButton = nullptr;
    ModAdapter *const m_adapter = nullptr;
    // Receiver of the row's connections: they end with the row.
    QObject m_connections;
    // Since the last click, for a repository that never reaches the state the click asked for.
    QElapsedTimer m_sinceClick;
    // Text widths of the name, status and progress cells, measured when their text is set.
    int m_textWidths[3] = {0, 0, 0};
};
