#pragma once

#include <cstdint>

#include <QFileInfo>
#include <QList>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "model/Deletable.h"

class IRepository;
class Repository;

// The mod folders ("@" names) of the download folder that no repository uses actively, measured
// once when the detector is built. The program reports them and deletes nothing.
class DeletableDetector
{
public:
    DeletableDetector(const QString &modDownloadPath, const QList<IRepository *> &repositories);

    QStringList names() const;
    std::int64_t totalSize() const;
    // The folders' absolute paths, in the same order as names().
    QStringList paths() const { return m_paths; }

private:
    QList<Deletable> m_deletables;
    QStringList m_paths;
};

namespace Morvane {
// The two report lines: the space taken, and a command the user can run to delete the folders.
void printDeletables(const DeletableDetector &detector);
} // namespace Morvane

// The names of all mods active in at least one repository, each once.
QStringList collectModNames(const QList<IRepository *> &repositories);
// The names of the repository's active mods.
QSet<QString> repositoryModNames(IRepository *repository);
// The "@" folders of the download folder whose names no active mod carries (exact comparison:
// folder names on Linux are case-sensitive).
QList<QFileInfo> inactiveModFolders(const QStringList &activeNames, const QString &modDownloadPath);
// The entries that no container names as a substring.
QStringList removeContained(const QStringList &entries, const QStringList &containers);
// The first repository whose name equals the name exactly; empty when none does.
QSharedPointer<Repository> findRepositoryByName(const QString &name,
                                                const QList<QSharedPointer<Repository>> &repositories);
// A path as one shell word: single-quoted, with control characters in ANSI-C quoting, so a name
// holding blanks, quotes or a newline stays one argument.
QString shellQuoted(const QString &path);
