#pragma once

#include <cstdint>

#include <QByteArray>

// One .bisign file as read. The signatures are most significant byte first.
struct BisignData
{
    // The authority name of the key that made the signature.
    QByteArray signerName;
    // Selects which entries the third signature covers (2 and 3 hash file contents).
    uint32_t version = 0;
    QByteArray signature1;
    QByteArray signature2;
    QByteArray signature3;
};
