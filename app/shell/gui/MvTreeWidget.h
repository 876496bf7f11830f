#pragma once

#include <QFontMetricsF>
#include <QHash>
#include <QList>
#include <QPoint>
#include <QString>
#include <QTreeWidget>

#include "model/IRepository.h"

class ModAdapter;
class MvTreeItem;

// The repository tree: a row per repository, under it a row per mod it lists. Rows are rebuilt
// only when the model replaces its repositories and refreshed from the model every second.
class MvTreeWidget final : public QTreeWidget
{
    Q_OBJECT

public:
    explicit MvTreeWidget(QWidget *parent = nullptr);
    ~MvTreeWidget() override;

    // Every row, repositories and mods, in creation order.
    const QList<MvTreeItem *> &rows() const;

    // The repository of that name, the mod of that key under that repository: looked up anew,
    // since the rows may have been rebuilt since a caller last saw them. Null when gone.
    IRepository *repositoryNamed(const QString &name) const;
    ModAdapter *modAdapter(const QString &repositoryName, const QString &key) const;

    // How long a repository may take, after a tick-box click, before its tick box shows the
    // model's tick whatever the status: the repository's own start-up grace.
    int tickGracePeriod() const;
    void setTickGracePeriod(int milliseconds);

    // The width a cell of that column leaves for its text; a longer text is cut, and the cell's
    // tool tip then shows it whole.
    int textRoom(int column) const;
    // The width of a text in the cells' font.
    int textWidth(const QString &text) const;
    // The tree's width at which every name and every status shows whole (a status no wider than
    // its column is first given): what the settings page leaves the tree when the screen is short.
    int readableWidth() const;

public slots:
    void update();
    void setRepositories(QList<IRepository *> repositories);

private slots:
    void showContextMenu(QPoint point);

private:
    Q_DISABLE_COPY_MOVE(MvTreeWidget)

    void sizeColumns();
    // Shares the width that the other columns leave between Status and Name (Status to its texts,
    // Name the rest), for each of the two that the player has not resized by hand.
    void fitColumns();
    void onSectionResized(int column, int width);
    void measureCellMargin();
    // The width a text needs in its cell, the cell's margins included.
    int cellWidthFor(int textWidth) const;
    int widestText(int column) const;
    // The width of every column but Name and Status.
    int otherColumnsWidth() const;
    int minimumNameWidth() const;
    int scrollBarWidth() const;
    // Starts the game (or joins the server) and shows the player why it did not start.
    void launch(IRepository *repository, bool join);

    QList<MvTreeItem *> m_rows;
    int m_tickGracePeriod = 2000;
    // The Status column's width as the sizing gave it (its contents and a margin for statuses to
    // come); the width of the widest fixed status, which the tree's minimum and readable widths
    // hold for the column; the widest status text when last fitted.
    int m_statusGiven = 0;
    int m_statusKept = 0;
    int m_fittedStatusText = -1;
    // Set while the tree sizes its own columns: a resize outside is the player's.
    bool m_sizing = false;
    bool m_nameByPlayer = false;
    bool m_statusByPlayer = false;
    int m_cellMargin = 0;
    QFontMetricsF m_metrics;
    mutable QHash<QString, int> m_textWidths;
};
