#pragma once

#include <cstdint>

#include <QByteArray>

// One .bikey file as read.
struct PublicKey
{
    // The authority name the file starts with; a signature names the key it was made with.
    QByteArray name;
    uint32_t bitLength = 0;
    // bitLength / 8: the length of the modulus and of every signature made with this key.
    int32_t byteLength = 0;
    uint32_t exponent = 0;
    // Most significant byte first (the file stores it the other way round).
    QByteArray modulus;
};
