#pragma once

#include <QString>
#include <QStringList>

// The folders that hold the program's own files (the program folder, its settings folder with the
// documents, the settings and the torrent state, and the delta patches folder) and how another
// folder meets them. Mod folders have whatever the torrent does not list deleted after each
// download, and the download or mirror folder holds the mod folders: where one of these meets a
// folder of the program's own, that deletion would take the program's files for a mod's
// leftovers. Folders are compared on whole components in their comparable form (links resolved),
// each component as the folder that holds it compares names: letter case is ignored where that
// folder's file system ignores it.
namespace OwnFolders {

enum class Place { ProgramFolder, SettingsFolder, PatchesFolder };

enum class Relation {
    None,
    Is,         // the same folder
    Contains,   // the folder holds the program's folder
    LiesInside, // the folder lies below the program's folder
};

// What the judged folder is for; each use meets the program's folders in its own ways.
enum class Use {
    // A mod's folder: may lie in the program folder, where the download folder is when no game is
    // found, but may neither be it nor hold it, nor meet the settings or the patches folder.
    ModFolder,
    // The download folder chosen on the settings page: may lie in the program folder beside the
    // settings folder, and may hold a patches folder it is leaving; may not be the program folder
    // nor hold it, nor be or lie in the settings or the patches folder.
    DownloadFolder,
    // The command line's mirror folder: may neither be, lie in nor hold the program folder, nor
    // be or lie in the patches folder.
    MirrorFolder,
};

struct Conflict
{
    Place place = Place::ProgramFolder;
    Relation relation = Relation::None;
    // The program's folder that is met, as its provider gives it.
    QString placeFolder;

    bool isNone() const { return relation == Relation::None; }
    // "the program folder", "the settings folder", "the patches folder".
    QString placeText() const;
    // "is the patches folder", "contains the program folder", "lies inside the settings folder".
    QString text() const;
};

// The first way in which the folder meets a folder of the program's own that its use forbids;
// none when the folder may be used so. The patches folders to keep clear of are given; when none
// are, the current download folder's.
Conflict conflict(const QString &folder, Use use, const QStringList &patchesFolders = {});

// Whether the path is the folder or lies below it, compared as described above. An empty folder
// holds nothing; "/" holds every absolute path.
bool isInside(const QString &path, const QString &folder);

} // namespace OwnFolders
