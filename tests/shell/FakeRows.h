/*
 * Gives widget tests a repository and a bandwidth meter that do no work: the getters return what
 * the test stored, and the actions only raise counters or flip the tick. Nothing here emits a
 * signal, so a changed value shows only when its getter is called again.
 */
#pragma once

#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include "model/IBandwidthMeter.h"
#include "model/IRepository.h"
#include "model/ModAdapter.h"
#include "model/SyncStatus.h"

// A repository row as the window sees it: every answer is set by the test, every call counted.
class FakeRepository final : public QObject, public virtual IRepository
{
    Q_OBJECT
    Q_INTERFACES(ISyncItem IRepository)

public:
    explicit FakeRepository(const QString &name, const QString &status = SyncStatus::INACTIVE)
        : m_name(name)
        , m_status(status)
    {
    }

    QString name() const override { return m_name; }
    QString status() const override { return m_status; }
    QString sizeText() const override { return m_size; }
    bool optional() const override { return true; }
    bool ticked() const override { return m_ticked; }
    // The click is counted even when takesClicks is false; the tick then stays as it was, as in a
    // row that refuses the click.
    void checkboxClicked() override
    {
        ++clicks;
        if (takesClicks)
            m_ticked = !m_ticked;
    }
    void check() override { ++checks; }
    // Derived from m_status by the model's own rule, so setStatus changes both answers together.
    bool isActiveState() const override { return SyncStatus::isActiveState(m_status); }
    QString progressText() override { return m_progress; }

    // Returns the public list itself, not a copy: adapters a test adds later show through a
    // reference taken earlier.
    const QList<QSharedPointer<ModAdapter>> &modAdapters() const override { return adapters; }
    void startGame() override { ++starts; }
    void joinServer() override { ++joins; }
    QString launchError() const override { return QString(); }

    void setStatus(const QString &status) { m_status = status; }
    // Changes the tick directly, leaving clicks untouched and ignoring takesClicks.
    void setTicked(bool ticked) { m_ticked = ticked; }
    void setProgress(const QString &progress) { m_progress = progress; }
    void setSize(const QString &size) { m_size = size; }

    QList<QSharedPointer<ModAdapter>> adapters;
    bool takesClicks = true;
    int clicks = 0;
    int checks = 0;
    int starts = 0;
    int joins = 0;

private:
    QString m_name;
    QString m_status;
    QString m_size = QStringLiteral("??.?? MB");
    QString m_progress;
    bool m_ticked = false;
};

class FakeMeter final : public IBandwidthMeter
{
public:
    QString uploadText() const override { return upload; }
    QString downloadText() const override { return download; }

    QString upload = QStringLiteral("0.00 kB/s");
    QString download = QStringLiteral("0.00 kB/s");
};
