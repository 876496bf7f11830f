#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

class TreeModel;

// Writes every change of a repository's or a mod's status to the log, once a second, so the log
// tells what the window showed: when each mod became "Ready", which one stopped at an error. A mod
// listed by two repositories is logged once per repository, as the window shows it twice. Lives
// on the main thread beside the model; reads only the rows' status texts.
class StatusLog final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusLog)

public:
    explicit StatusLog(TreeModel *model, QObject *parent = nullptr);

    // Logs what changed since the last call; also runs every 1000 ms.
    void logChanges();

private:
    TreeModel *m_model;
    QTimer m_timer;
    // Last status logged, by repository name and mod name.
    QHash<QString, QString> m_statuses;
};
