#pragma once

#include <QString>
#include <QStringList>

// What the settings store needs from the tree model when the mod download folder changes: have
// every mod move its folder there (or adopt the copy already there), and name the folders in a
// new place that would collide with known mods. The tree model implements it.
class IModFolderMover
{
public:
    virtual ~IModFolderMover() = default;

    virtual void moveFiles(bool moveFiles) = 0;
    virtual QStringList collidingModDirs(const QString &path) = 0;
};
