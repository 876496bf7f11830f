#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// One queued mod check. Its completion reaches the caller through a queued connection to the
// caller's context object, which Qt cuts when the context is destroyed, so a completion that
// arrives after its caller is gone is dropped instead of run.
class PboCheckJob final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PboCheckJob)

public:
    explicit PboCheckJob(const QString &modPath)
        : m_modPath(modPath)
    { }

    const QString &modPath() const { return m_modPath; }

signals:
    void finished(bool ok, const QStringList &failedPaths);

private:
    const QString m_modPath;
};
