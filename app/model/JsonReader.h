#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "foundation/SyncNetworkAccessManager.h"
#include "model/RepositoryEntry.h"
#include "model/VersionCheckResult.h"

class LibTorrentApi;
class Repository;

// One download of the published document: its bytes as they came and what they parse into. Empty
// when the download failed or the document would not be taken over.
struct RemoteDocument
{
    QByteArray bytes;
    QVariantMap document;

    bool isValid() const { return !document.isEmpty(); }
};

// Owns the loaded repository document (repositories.json): reads the local copy at start, refreshes
// it from the address the document names, tells whether the remote copy differs, and gives the
// model the values it needs. The document is never edited: a refresh replaces it as a whole and
// writes the downloaded bytes over the local copy unchanged. Lives on the main thread.
//
// The document is outside input, the local copy as much as a download. It is taken over only when
// it parses into an object of the expected shape ("repositories" an array of objects, each "mods"
// an array of objects with a string "key" and "name"); a download of another shape (an error
// page, an empty object) leaves the loaded document and the local copy as they are, and a local
// copy of another shape ends the start (one without "repositories" has none). Mod entries whose
// folder name is not a plain folder name are skipped when the document is read for the model.
class JsonReader
{
public:
    JsonReader();
    virtual ~JsonReader();

    JsonReader(const JsonReader &) = delete;
    JsonReader &operator=(const JsonReader &) = delete;

    // Writes the bytes over the local copy, atomically: a failed write leaves the old copy whole.
    virtual bool writeRepositoriesFile(const QByteArray &bytes);
    // The whole local copy; empty when it cannot be read.
    virtual QByteArray readRepositoriesFile();

    // Makes the local copy the loaded document. A copy that is missing, empty, not JSON, or not of
    // the shape a download must have ends the process with exit code 2; one without
    // "repositories" is taken as a document with none.
    void readJson();

    // The bytes as a JSON object's members; empty when they are not a JSON document whose top
    // level is an object.
    static QVariantMap parseJson(const QByteArray &bytes);
    // Why a document would not be taken over from a download; empty when it has the expected
    // shape. The local copy may leave "repositories" out (repositoriesRequired false).
    static QString shapeProblem(const QVariantMap &document, bool repositoriesRequired = true);

    QString updateUrl() const;
    // Refreshes the loaded document from "updateUrl". True only when a downloaded document was
    // taken over and written to the local copy.
    bool update();
    // Downloads the document and tells whether it differs, in content, from the loaded one. A
    // download that would not be taken over is no difference.
    bool remoteDiffers();
    // update, then the "deltaUpdates2" list of the loaded document.
    QStringList deltaUpdateSources();
    VersionCheckResult versionCheckResult() const;

    // One download of "updateUrl", checked as update() checks it; nothing is taken over.
    RemoteDocument fetchRemote();
    // Whether the downloaded document differs, in content, from the loaded one.
    bool differsFromLoaded(const RemoteDocument &remote) const;
    // Takes a downloaded document over and writes its bytes over the local copy. True when the
    // local copy was written.
    bool adopt(const RemoteDocument &remote);

    // Rebuilds the list from the loaded document: repositories, mods and adapters that survive
    // are reused, new ones created, the others dropped. The engine receives the delta sources.
    void buildRepositories(LibTorrentApi *engine, QList<QSharedPointer<Repository>> &repositories);
    // The keys of the list's mods that no repository of the loaded document lists any more (keys
    // compared ignoring letter case, as the engine does).
    QSet<QString> removedModKeys(const QList<QSharedPointer<Repository>> &repositories) const;

    QVariantMap document() const { return m_document; }
    // The repositories of the loaded document in document order, each with its usable mod
    // entries. Entries that cannot be used are logged (an error line naming the repository and the
    // key) and left out.
    QList<RepositoryEntry> repositoryEntries() const;
    // The keys of the usable mod entries of every repository of the loaded document.
    QSet<QString> modKeys() const;

    // The local copy: repositories.json in the settings folder of the program folder.
    static QString repositoriesFilePath();

private:
    QVariantMap m_document;
    SyncNetworkAccessManager m_networkManager;
};
