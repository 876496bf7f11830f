#pragma once

#include <QString>

// The game runs under Proton (Wine), where drive Z: is the Linux root: a path handed to the game
// (a mod folder in its -mod parameter) must be written in that form.
namespace ProtonPath {

// "Z:" and the absolute, cleaned path with backslashes: /home/me/Mods/@ace gives
// Z:\home\me\Mods\@ace. A relative path is taken against the working directory. Empty for an empty
// path and for one that holds a backslash, which the game would read as a folder separator and so
// reach another folder. (A caller that joins paths into the game's -mod list, where ';' ends an
// entry, must refuse a path holding ';' as well.)
QString fromLinux(const QString &path);

} // namespace ProtonPath
