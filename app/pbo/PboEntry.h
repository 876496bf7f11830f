#pragma once

#include <cstdint>

#include <QByteArray>

// One entry of a PBO header.
struct PboEntry
{
    // Exactly as stored, without its terminating zero; never decoded.
    QByteArray name;
    // Absolute offset of the data in the archive; -1 until the whole header has been read.
    int64_t dataOffset = -1;
    uint32_t dataSize = 0;
};
