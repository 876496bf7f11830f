/*
 * Loads the repository document, replaces it with a download, and turns it into plain entries for
 * the model. Bytes from disk or network take the same path: parseJson makes a map, shapeProblem
 * judges it, and only a map without a problem becomes m_document, which the query methods then
 * read. A bad local copy ends the process, while a bad download is dropped and the loaded document
 * stays. The shape check compares exact types; the readers behind it convert leniently, so missing
 * optional members become defaults.
 */
#include "model/JsonReader.h"

#include <cstdlib>

#include <QJsonDocument>
#include <QMetaType>
#include <QVariant>
#include <QVariantList>

#include "foundation/FileUtils.h"
#include "foundation/LogStatement.h"
#include "model/ModName.h"
#include "platform/ProgramFolder.h"

namespace {

const QString repositoriesKey = QStringLiteral("repositories");
const QString modsKey = QStringLiteral("mods");
const QString keyKey = QStringLiteral("key");
const QString nameKey = QStringLiteral("name");

bool isList(const QVariant &value)
{
    return value.metaType().id() == QMetaType::QVariantList;
}

bool isMap(const QVariant &value)
{
    return value.metaType().id() == QMetaType::QVariantMap;
}

bool isString(const QVariant &value)
{
    // A JSON number 5 would convert to the text "5"; comparing the stored type refuses it as a key
    // or name.
    return value.metaType().id() == QMetaType::QString;
}

// A list only when the document holds an array there: the variant conversions would also turn a
// single string into a one-element list.
QVariantList listValue(const QVariant &value)
{
    return isList(value) ? value.toList() : QVariantList();
}

// Returns the first problem found, or an empty string. Both indices count from zero: if the second
// mod of the first repository lacks "name", the text says "mod 1 of repository 0". An empty array
// passes.
QString modsProblem(const QVariant &mods, int repositoryIndex)
{
    if (!isList(mods))
        return QStringLiteral("\"mods\" of repository %1 is not an array").arg(repositoryIndex);
    const QVariantList entries = mods.toList();
    for (int i = 0; i < entries.size(); ++i) {
        const QVariant &entry = entries.at(i);
        if (!isMap(entry))
            return QStringLiteral("mod %1 of repository %2 is not an object").arg(i).arg(repositoryIndex);
        const QVariantMap mod = entry.toMap();
        if (!isString(mod.value(keyKey)) || !isString(mod.value(nameKey)))
            return QStringLiteral("mod %1 of repository %2 has no text \"key\" and \"name\"")
                .arg(i)
                .arg(repositoryIndex);
    }
    return {};
}

ModEntry modEntry(const QVariantMap &mod, int position)
{
    ModEntry entry;
    // The index in the document's array, not in the filtered list: when the middle one of three
    // mods is skipped, the others keep positions 0 and 2.
    entry.position = position;
    entry.key = mod.value(keyKey).toString();
    entry.name = mod.value(nameKey).toString();
    entry.fileSize = mod.value(QStringLiteral("fileSize")).toLongLong();
    entry.optional = mod.value(QStringLiteral("optional")).toBool();
    return entry;
}

RepositoryEntry repositoryEntry(const QVariantMap &repository)
{
    RepositoryEntry entry;
    entry.name = repository.value(nameKey).toString();
    entry.serverAddress = repository.value(QStringLiteral("serverAddress")).toString();
    entry.serverPort = repository.value(QStringLiteral("serverPort")).toUInt();
    entry.password = repository.value(QStringLiteral("password")).toString();
    const QVariant battlEye = repository.value(QStringLiteral("battlEyeEnabled"));
    // A missing flag means enabled; converting the invalid variant directly would give false.
    entry.battlEyeEnabled = battlEye.isValid() ? battlEye.toBool() : true;

    const QVariantList mods = listValue(repository.value(modsKey));
    for (int i = 0; i < mods.size(); ++i) {
        const QVariantMap mod = mods.at(i).toMap();
        ModEntry modValues = modEntry(mod, i);
        // The values are read before this test so that the log line can name the key. An entry
        // that is not an object has become an empty map by then, which is harmless to read.
        if (!isMap(mods.at(i)) || !ModName::isValid(modValues.name)) {
            LOG_ERROR << "Skipping mod " << ModName::printable(modValues.key) << " of repository "
                      << ModName::printable(entry.name) << ": invalid folder name \""
                      << ModName::printable(modValues.name) << "\"";
            continue;
        }
        entry.mods.append(modValues);
    }
    return entry;
}

} // namespace

JsonReader::JsonReader() = default;

JsonReader::~JsonReader() = default;

QString JsonReader::repositoriesFilePath()
{
    return ProgramFolder::settingsPath() + QStringLiteral("/repositories.json");
}

bool JsonReader::writeRepositoriesFile(const QByteArray &bytes)
{
    return FileUtils::writeFile(bytes, repositoriesFilePath());
}

QByteArray JsonReader::readRepositoriesFile()
{
    return FileUtils::readFile(repositoriesFilePath());
}

void JsonReader::readJson()
{
    const QVariantMap document = parseJson(readRepositoriesFile());
    // The local copy is held to the shape a download must have: one of another shape would
    // otherwise start the program with no repositories at all, and a mirror would report every
    // mod downloaded. It may leave "repositories" out, though: a document that names only its
    // "updateUrl" is how a community hands out its address, and the start fetches the rest.
    const QString problem = shapeProblem(document, false);
    if (!problem.isEmpty()) {
        // An empty map has no shape worth describing, so it gets only the general line below.
        if (!document.isEmpty())
            LOG_ERROR << "The repository document " << repositoriesFilePath() << " is unusable: " << problem;
        LOG_ERROR << "Json file parse failure. Exiting...";
        std::exit(2);
    }
    m_document = document;
}

QVariantMap JsonReader::parseJson(const QByteArray &bytes)
{
    const QJsonDocument json = QJsonDocument::fromJson(bytes);
    if (json.isNull())
        return {};
    // A top-level array converts to an empty map, so "[1]", "{}" and broken JSON all look the same
    // to the caller: no members.
    return json.toVariant().toMap();
}

QString JsonReader::shapeProblem(const QVariantMap &document, bool repositoriesRequired)
{
    if (document.isEmpty())
        return QStringLiteral("it is not a JSON object with members");
    // Only absence is excused here. A "repositories" member of the wrong type is refused for the
    // local copy too.
    if (!repositoriesRequired && !document.contains(repositoriesKey))
        return {};
    const QVariant repositories = document.value(repositoriesKey);
    if (!isList(repositories))
        return QStringLiteral("\"repositories\" is not an array");
    const QVariantList entries = repositories.toList();
    for (int i = 0; i < entries.size(); ++i) {
        if (!isMap(entries.at(i)))
            return QStringLiteral("repository %1 is not an object").arg(i);
        const QVariantMap repository = entries.at(i).toMap();
        // A repository without mods is a repository with none.
        if (!repository.contains(modsKey))
            continue;
        // Reached for a "mods" member that is null as well, since the key is present; that is
        // refused, unlike a missing one.
        const QString problem = modsProblem(repository.value(modsKey), i);
        if (!problem.isEmpty())
            return problem;
    }
    return {};
}

QString JsonReader::updateUrl() const
{
    return m_document.value(QStringLiteral("updateUrl")).toString();
}

RemoteDocument JsonReader::fetchRemote()
{
    // The address comes from the loaded document, so after an adoption the next fetch goes where
    // the adopted document points.
    const QString url = updateUrl();
    if (url.isEmpty())
        return {};
    // An empty answer has been logged by the fetch.
    const QByteArray bytes = m_networkManager.fetchBytes(url);
    if (bytes.isEmpty())
        return {};
    const QVariantMap document = parseJson(bytes);
    const QString problem = shapeProblem(document);
    if (!problem.isEmpty()) {
        LOG_WARNING << "Ignoring the repository document from " << SyncNetworkAccessManager::maskedUrl(url)
                    << ": " << problem << ". Keeping the previous one.";
        return {};
    }
    return {bytes, document};
}

bool JsonReader::differsFromLoaded(const RemoteDocument &remote) const
{
    // Compares parsed content, so whitespace and the order of object members make no difference,
    // while the order of array elements does.
    return remote.isValid() && remote.document != m_document;
}

bool JsonReader::adopt(const RemoteDocument &remote)
{
    if (!remote.isValid())
        return false;
    // Memory changes before the disk: if the write fails, the result is false but the new document
    // stays loaded for this run.
    m_document = remote.document;
    return writeRepositoriesFile(remote.bytes);
}

bool JsonReader::update()
{
    return adopt(fetchRemote());
}

bool JsonReader::remoteDiffers()
{
    // Keeps nothing of the download, so a following update() fetches again. To compare and adopt
    // the same answer, call fetchRemote once and pass its result to differsFromLoaded and adopt.
    return differsFromLoaded(fetchRemote());
}

QStringList JsonReader::deltaUpdateSources()
{
    // The result is ignored on purpose of the fallback: after a failed refresh the list comes from
    // the document already loaded.
    update();
    return m_document.value(QStringLiteral("deltaUpdates2")).toStringList();
}

VersionCheckResult JsonReader::versionCheckResult() const
{
    return VersionCheckResult(m_document.value(QStringLiteral("latestVersion")).toString(),
                              m_document.value(QStringLiteral("versionUrl")).toString());
}

// Built anew on each call, so skipped entries are logged again each time, also through modKeys. A
// repository whose mods were all skipped still appears, with an empty list.
QList<RepositoryEntry> JsonReader::repositoryEntries() const
{
    QList<RepositoryEntry> entries;
    const QVariant repositories = m_document.value(repositoriesKey);
    const QVariantList list = listValue(repositories);
    for (const QVariant &repository : list) {
        if (!isMap(repository)) {
            LOG_ERROR << "Skipping a repository entry that is not an object";
            continue;
        }
        entries.append(repositoryEntry(repository.toMap()));
    }
    return entries;
}

// Keys keep the letter case of the document, so "AB" and "ab" are two members here; removedModKeys
// folds the case before it compares.
QSet<QString> JsonReader::modKeys() const
{
    QSet<QString> keys;
    for (const RepositoryEntry &repository : repositoryEntries()) {
        for (const ModEntry &mod : repository.mods)
            keys.insert(mod.key);
    }
    return keys;
}
