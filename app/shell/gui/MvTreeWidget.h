#pragma once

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

public slots:
    void update();
    void setRepositories(QList<IRepository *> repositories);

private slots:
    void showContextMenu(QPoint point);

private:
    Q_DISABLE_COPY_MOVE(MvTreeWidget)

    void sizeColumns();
    // Starts the game (or joins the server) and shows the player why it did not start.
    void launch(IRepository *repository, bool join);

    QList<MvTreeItem *> m_rows;
    int m_tickGracePeriod = 2000;
};
