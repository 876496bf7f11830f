#pragma once

#include <QString>
#include <QStringList>

// Finding the archives, signatures and keys of a mod folder on disk, whatever the case of the
// folder and file names. File names are compared literally (never as wildcard patterns), so an
// archive such as "a[1].pbo" finds its signatures.

// The path as spelled on disk, or an empty string when a component is missing.
QString resolvePathCase(const QString &path);

// The .bikey files of a folder, ordered by name without regard to case; empty when the folder
// does not exist.
QStringList listBikeys(const QString &folder);

// The .pbo files of a folder, ordered by name without regard to case; empty when the folder
// does not exist.
QStringList listPbos(const QString &folder);

// The .bikey files of the mod that holds the archive (the "keys" folder beside "addons").
QStringList findModKeysForPbo(const QString &pboPath);

// Every signature file of the archive ("<archive name>.<signer>.bisign"), ordered by name
// without regard to case.
QStringList findBisigns(const QString &pboPath);

// The signature files of one folder, listed once: finding those of every archive of a mod costs
// one listing of its addons folder instead of one per archive.
class BisignIndex final
{
public:
    explicit BisignIndex(const QString &folder);

    // What findBisigns gives for the archive of that name in the folder.
    QStringList find(const QString &archiveName) const;

private:
    QString m_prefix;
    // Ordered by name without regard to case.
    QStringList m_names;
};

// The first of findBisigns, or an empty string.
QString findBisign(const QString &pboPath);

// "Key:  " or "Keys: " and the key file names, for the head of a report.
QString keysText(const QStringList &keyPaths);
