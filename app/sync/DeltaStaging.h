#pragma once

#include <QList>
#include <QMap>
#include <QString>

// The working area of one patch run on one mod folder. Rebuilt and new files are collected in a
// store inside a fresh working folder beside the mod folder (so every move into the mod folder is
// a rename on the same file system); the mod folder is only read until commit(), which moves the
// staged files into place and, when any move fails, puts every file back as it was. The working
// folder is removed afterwards through the guarded deletion.
//
// The working folder is ".delta_work-<process id>-<random>": its name holds nothing of the mod's
// name, since 7-Zip reads a '*' in its output path as the archive's name, and the process id tells
// a folder of a run that was killed from one of a run still going on. The file "mod" in it names
// the mod folder it works for.
class DeltaStaging final
{
public:
    explicit DeltaStaging(const QString &targetFolder);
    ~DeltaStaging();

    DeltaStaging(const DeltaStaging &) = delete;
    DeltaStaging &operator=(const DeltaStaging &) = delete;

    // Creates the working folder. False, with the reason in error, when it cannot be made.
    bool create(QString *error);
    QString workFolder() const { return m_work; }
    // A fresh, empty folder inside the working folder (one per archive to unpack).
    QString newFolder(const QString &stem, QString *error);
    // A path in the store that does not exist yet, for the next version of a file.
    QString newStorePath();
    // An empty file in the working folder: the source of a delta for a file that the old version
    // lacks (a new file whose own name ends in ".vcdiff"). Empty when it cannot be made.
    QString emptyFile(QString *error);

    // Where the current version of the file at rel lives: the staged version when there is one,
    // else the mod folder's own file.
    QString currentPath(const QString &rel) const;
    // Records storePath as the new version of rel; a version of rel staged before is deleted.
    void stage(const QString &rel, const QString &storePath);
    qsizetype stagedCount() const { return m_staged.size(); }
    // The bytes of the staged versions together.
    qint64 stagedBytes() const { return m_stagedBytes; }

    // Moves every staged file into the mod folder. On failure every file moved so far is taken out
    // again and the originals are put back; false with the reason in error.
    bool commit(QString *error);

    // Removes the working folder, unless a failed roll-back left originals in it.
    void removeWorkFolder();

    // Removes the working folders in folder that runs of processes no longer alive left behind
    // (a killed program), and those of older versions, named ".<mod>.delta_work-<random>". A
    // folder that holds originals of a mod that is still there waits for removeLeftoversOf.
    static void removeLeftovers(const QString &folder);
    // Whether killed runs left working folders in folder for the mod folder modName: its files
    // can then be trusted only after a check of every piece.
    static bool hasLeftoversOf(const QString &folder, const QString &modName);
    // Removes the working folders in folder that killed runs left for the mod folder modName,
    // originals included. Called when the mod goes to the engine, whose check repairs any file
    // such a run left missing or half moved.
    static void removeLeftoversOf(const QString &folder, const QString &modName);

private:
    struct Moved
    {
        QString destination;
        QString staged;
        QString backup;
    };

    bool prepareParents(const QString &rel, QString *error);
    bool rollBack(const QList<Moved> &moved);

    QString m_target;
    QString m_work;
    QMap<QString, QString> m_staged;
    qint64 m_stagedBytes = 0;
    QStringList m_createdFolders;
    int m_counter = 0;
    bool m_keepWork = false;
};
