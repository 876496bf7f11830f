#pragma once

#include <cstdint>

#include <QElapsedTimer>
#include <QString>

#include "foundation/FileUtils.h"

// One running move of a mod folder's files, as the engine registered it before it asked
// libtorrent to move the storage.
struct StorageMove
{
    StorageMove() = default;
    // A negative total takes the size of the source folder now.
    StorageMove(const QString &source, const QString &destination, const QString &key, std::int64_t total)
        : source(source)
        , destination(destination)
        , total(total < 0 ? FileUtils::dirSize(source) : total)
        , key(key)
    {
        sinceProgress.start();
    }

    QString source;
    QString destination;
    // Bytes found below the destination at the last walk.
    std::int64_t moved = 0;
    std::int64_t total = 0;
    QString key;
    // Moves asked of libtorrent for this key whose alert has not come yet; libtorrent answers
    // each move, in order, with one moved or one failed alert.
    int outstanding = 1;
    // Since the move began or its moved bytes last changed.
    QElapsedTimer sinceProgress;
};
