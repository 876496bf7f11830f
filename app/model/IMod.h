#pragma once

#include "model/ISyncItem.h"

// A mod row: a mod folder, or a mod as one repository lists it.
class IMod : public virtual ISyncItem
{
public:
    // The mod is wanted and its folder is kept in step with its torrent.
    virtual bool isActive() const = 0;
};

Q_DECLARE_INTERFACE(IMod, "IMod")
