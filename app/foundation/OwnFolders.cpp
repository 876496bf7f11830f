/*
 * Judges whether a folder may serve as a mod, download or mirror folder by placing it against the
 * program, settings and patches folders. conflict() resolves the folder once, walks the checks for
 * its use and stops at the first refused relation, so the order of the checks decides which
 * conflict is reported. Each relation comes from one containment test run in both directions, and
 * isInside() offers that same test for two paths. This code keeps nothing between calls.
 */
#include "foundation/OwnFolders.h"

#include <QList>

#include "foundation/FileUtils.h"
#include "foundation/SettingsModel.h"
#include "platform/FolderCase.h"
#include "platform/ProgramFolder.h"

namespace {

using OwnFolders::Place;
using OwnFolders::Relation;
using OwnFolders::Use;

struct Check
{
    Place place;
    // A relation missing from this list is allowed for the place.
    QList<Relation> refused;
};

// Each use's checks, in the order in which they are made; the first refused relation found is
// the answer.
QList<Check> checksFor(Use use)
{
    const QList<Relation> any{Relation::Is, Relation::Contains, Relation::LiesInside};
    switch (use) {
    case Use::ModFolder:
        // The widest first: a mod folder that is the program folder also holds the settings folder.
        return {{Place::ProgramFolder, {Relation::Is, Relation::Contains}},
                {Place::SettingsFolder, any},
                {Place::PatchesFolder, any}};
    // Holding the patches folder is not refused: patchesPath() puts it directly below the download
    // folder, so that is the normal case.
    case Use::DownloadFolder:
        return {{Place::PatchesFolder, {Relation::Is, Relation::LiesInside}},
                {Place::ProgramFolder, {Relation::Is}},
                {Place::SettingsFolder, {Relation::Is, Relation::LiesInside}},
                {Place::ProgramFolder, {Relation::Contains}}};
    case Use::MirrorFolder:
        return {{Place::ProgramFolder, {Relation::Is, Relation::LiesInside}},
                {Place::PatchesFolder, {Relation::Is, Relation::LiesInside}},
                {Place::ProgramFolder, {Relation::Contains}}};
    }
    return {};
}

// Both paths in their comparable form.
bool insideComparable(const QString &comparable, const QString &comparableFolder)
{
    if (FileUtils::isInsideComparable(comparable, comparableFolder))
        return true;
    // Splitting an empty text gives one empty component, which equals the one before the leading
    // "/" of an absolute path; without this test an empty folder would hold everything.
    if (comparableFolder.isEmpty() || comparable.isEmpty())
        return false;
    // Component by component: a component that differs only in letter case is the same entry
    // where the folder holding it ignores case.
    const QStringList folderParts = comparableFolder.split(QLatin1Char('/'));
    const QStringList parts = comparable.split(QLatin1Char('/'));
    if (parts.size() < folderParts.size())
        return false;
    // The part of the path already matched, in the path's own spelling; empty stands for the root.
    QString parent;
    for (qsizetype i = 0; i < folderParts.size(); ++i) {
        const QString &want = folderParts.at(i);
        const QString &have = parts.at(i);
        // The folder is asked about letter case only when the names differ in nothing else. For
        // /srv/Mods/a against /srv/mods, the answer for /srv decides.
        if (want != have
            && (want.compare(have, Qt::CaseInsensitive) != 0
                || !FolderCase::ignoresCase(parent.isEmpty() ? QStringLiteral("/") : parent)))
            return false;
        // Component 0 is the empty text before the leading "/"; adding it would make the parent of
        // the next level start with "//".
        if (i > 0)
            parent += QLatin1Char('/') + have;
    }
    return true;
}

// The folder in its comparable form: each place is resolved once, not once per direction.
Relation relationOf(const QString &comparableFolder, const QString &place)
{
    const QString comparablePlace = FileUtils::comparablePath(place);
    const bool inside = insideComparable(comparableFolder, comparablePlace);
    const bool contains = insideComparable(comparablePlace, comparableFolder);
    // Equal folders pass the test both ways, so this must come before the single directions.
    if (inside && contains)
        return Relation::Is;
    if (contains)
        return Relation::Contains;
    return inside ? Relation::LiesInside : Relation::None;
}

} // namespace

namespace OwnFolders {

QString Conflict::placeText() const
{
    switch (place) {
    case Place::ProgramFolder:
        return QStringLiteral("the program folder");
    case Place::SettingsFolder:
        return QStringLiteral("the settings folder");
    case Place::PatchesFolder:
        return QStringLiteral("the patches folder");
    }
    return {};
}

QString Conflict::text() const
{
    switch (relation) {
    case Relation::None:
        return {};
    case Relation::Is:
        return QStringLiteral("is ") + placeText();
    case Relation::Contains:
        return QStringLiteral("contains ") + placeText();
    case Relation::LiesInside:
        return QStringLiteral("lies inside ") + placeText();
    }
    return {};
}

Conflict conflict(const QString &folder, Use use, const QStringList &patchesFolders)
{
    if (folder.isEmpty())
        return {};
    // The settings are read only when the caller names no patches folders.
    const QStringList patches =
        patchesFolders.isEmpty() ? QStringList{SettingsModel::instance()->patchesPath()} : patchesFolders;
    const QString comparable = FileUtils::comparablePath(folder);
    for (const Check &check : checksFor(use)) {
        QStringList places;
        if (check.place == Place::ProgramFolder)
            places = {ProgramFolder::path()};
        else if (check.place == Place::SettingsFolder)
            places = {ProgramFolder::settingsPath()};
        else
            places = patches;
        for (const QString &place : std::as_const(places)) {
            if (place.isEmpty())
                continue;
            const Relation relation = relationOf(comparable, place);
            // A met but allowed relation does not end the search; a later check may still refuse
            // the folder.
            if (relation != Relation::None && check.refused.contains(relation))
                return {check.place, relation, place};
        }
    }
    return {};
}

bool isInside(const QString &path, const QString &folder)
{
    const QString comparableFolder = FileUtils::comparablePath(folder);
    return insideComparable(FileUtils::comparablePath(path), comparableFolder);
}

} // namespace OwnFolders
