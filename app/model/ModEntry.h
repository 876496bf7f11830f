#pragma once

#include <QString>
#include <QtGlobal>

// One mod entry of a repository in the repository document, with the values the model works with.
struct ModEntry
{
    // The entry's place in the repository's "mods" array, counting every element, also those
    // skipped.
    int position = 0;
    QString key;
    QString name;
    qint64 fileSize = 0;
    bool optional = false;
};
