#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include "pbo/PboEntry.h"

// One archive under check: its header as read and the hashes computed from it.
struct PboInfo
{
    QString path;
    // Key/value pairs of the header extension; a repeated key keeps its later value.
    QMap<QByteArray, QByteArray> properties;
    QList<PboEntry> entries;
    // The archive's last 20 bytes, used as stored.
    QByteArray checksum;
    QByteArray nameHash;
    QByteArray fileHash;
};
