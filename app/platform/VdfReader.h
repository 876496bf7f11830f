#pragma once

#include <QByteArray>

#include "platform/VdfNode.h"

// Parses Valve's key-value text format. The input comes from other programs' files, so the reader
// stops at malformed text or at an absurd nesting depth instead of trusting it.
class VdfReader final
{
public:
    VdfReader() = delete;

    // The top-level block; ok (when given) tells whether the whole text was well formed. What was
    // read before an error is returned all the same.
    static VdfNode parse(const QByteArray &text, bool *ok = nullptr);

    static constexpr int maxDepth = 32;
};
