#pragma once

#include <QObject>
#include <QString>

// The current transfer rates as the window shows them.
class IBandwidthMeter
{
public:
    virtual ~IBandwidthMeter() = default;

    virtual QString uploadText() const = 0;
    virtual QString downloadText() const = 0;
};

Q_DECLARE_INTERFACE(IBandwidthMeter, "IBandwidthMeter")
