/*
 * Polls the model once a second and logs only the statuses that differ from the last ones logged.
 * Each pass walks the repositories and their mods, compares every row with m_statuses, and finally
 * drops the entries it did not meet.
 */
#include "shell/StatusLog.h"

#include <QSet>

#include "foundation/LogStatement.h"
#include "model/IRepository.h"
#include "model/ModAdapter.h"
#include "model/ModName.h"
#include "model/TreeModel.h"

StatusLog::StatusLog(TreeModel *model, QObject *parent)
    : QObject(parent)
    , m_model(model)
{
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &StatusLog::logChanges);
    m_timer.start();
}

void StatusLog::logChanges()
{
    QSet<QString> seen;
    const auto note = [this, &seen](const QString &row, const QString &status, const QString &what) {
        // Recorded before the comparison, because a row with an unchanged status must also survive
        // the clean-up at the end of the pass.
        seen.insert(row);
        auto it = m_statuses.find(row);
        if (it != m_statuses.end() && it.value() == status)
            return;
        // Names and error texts come from the document and from libtorrent: one line each, whatever
        // they hold.
        LOG_INFO << "Status of " << ModName::printable(what) << ": " << ModName::printable(status);
        m_statuses.insert(row, status);
    };
    for (IRepository *repository : m_model->repositories()) {
        const QString repositoryName = repository->name();
        note(repositoryName, repository->status(), QStringLiteral("repository ") + repositoryName);
        for (const QSharedPointer<ModAdapter> &adapter : repository->modAdapters()) {
            const QString modName = adapter->name();
            // The line break joins both names into one key: mod "B" in repository "A" is kept as
            // "A\nB", apart from the repository's own key "A".
            note(repositoryName + QLatin1Char('\n') + modName, adapter->status(),
                 modName + QStringLiteral(" in ") + repositoryName);
        }
    }
    // Rows gone with a changed document are logged afresh if they come back.
    for (auto it = m_statuses.begin(); it != m_statuses.end();) {
        if (seen.contains(it.key()))
            ++it;
        else
            it = m_statuses.erase(it);
    }
}
