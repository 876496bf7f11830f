#pragma once

#include <QString>

// A mod's folder name comes from the downloaded repository document and becomes a folder below the
// download folder, a settings key, a deletion root and one entry of the game's "-mod=" list. Only a
// single plain path component is accepted: not empty, not "." or "..", no "/" or "\", no control
// characters, and no ";", which would split the "-mod=" list into two mods.
namespace ModName {

bool isValid(const QString &name);

// The text with every control character written as an escape ("\n", "\x1b"), for log lines about
// values that come from outside.
QString printable(const QString &text);

} // namespace ModName
