#pragma once

#include <QString>
#include <QtGlobal>

// What TestSeeder::makeModFolder writes: a mod folder with sub-folders, one text file, an empty
// file and pseudo-random data files whose bytes follow from the seed alone.
struct ModFolderLayout
{
    quint32 seed = 1;
    // Spread over the data files in unequal parts, so pieces straddle file boundaries.
    qint64 dataBytes = 3 * 1024 * 1024;
    int dataFiles = 4;
    bool emptyFile = true;
    // Written into the torrent as its only tracker when not empty.
    QString trackerUrl;
};
