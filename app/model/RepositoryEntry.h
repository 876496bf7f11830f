#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include "model/ModEntry.h"

// One repository of the repository document, with the values the model works with and its
// usable mod entries.
struct RepositoryEntry
{
    QString name;
    QString serverAddress;
    quint32 serverPort = 0;
    QString password;
    bool battlEyeEnabled = true;
    QList<ModEntry> mods;
};
