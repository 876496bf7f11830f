#pragma once

#include <cstdint>

#include <QString>

// The delta hash names one version of a mod folder: the MD5 digest, as 32 lower-case hexadecimal
// digits, over every file's size and name and over the contents of its signature files (.bisign),
// in the order of DeltaFileWalk. Patch archives are named after the hash of the version they
// apply to. Stateless and safe to call from any thread.
QString computeDeltaHash(const QString &modPath);

// The older four-character hash (sizes only), kept for the command line's debugging option.
QString computeLegacyDeltaHash(const QString &modPath);

// n >= 0 in base 36 with the digits 0-9 and A-Z, most significant first.
QString toBase36(std::int64_t n);
