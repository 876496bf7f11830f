#pragma once

#include <QObject>
#include <QString>

// One row of the repository tree as the window and the tree model see it. The window polls these
// every second, so every operation is a cheap read.
class ISyncItem
{
public:
    virtual ~ISyncItem() = default;

    virtual QString name() const = 0;
    virtual QString status() const = 0;
    virtual QString sizeText() const = 0;
    virtual bool optional() const = 0;
    virtual bool ticked() const = 0;
    virtual void checkboxClicked() = 0;
    virtual void check() = 0;
    virtual bool isActiveState() const = 0;
    virtual QString progressText() = 0;
};

Q_DECLARE_INTERFACE(ISyncItem, "ISyncItem")
