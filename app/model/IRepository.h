#pragma once

#include <QList>
#include <QSharedPointer>

#include "model/ISyncItem.h"

class ModAdapter;

// A repository row: its mods in document order, and the game launch with them.
class IRepository : public virtual ISyncItem
{
public:
    virtual const QList<QSharedPointer<ModAdapter>> &modAdapters() const = 0;
    virtual void startGame() = 0;
    virtual void joinServer() = 0;
    // Why the latest start or join did not start the game; empty when it did.
    virtual QString launchError() const = 0;
};

Q_DECLARE_INTERFACE(IRepository, "IRepository")
