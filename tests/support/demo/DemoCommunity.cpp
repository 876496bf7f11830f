/*
 * Builds a complete loopback community in one ordered run of start(). The HTTP server listens
 * first, the tracker and seeder are set up on it, and then the mods and the patch are written,
 * turned into torrents and seeded. Each of these steps leaves names, URLs and sizes in m_mods and
 * m_patchUrl, from which buildDocument() finally assembles the JSON. writeHome() copies that
 * finished document, so it belongs after a successful start(). Failing steps return false and
 * write their reason through the error pointer, which must not be null.
 */
#include "DemoCommunity.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSettings>
#include <QUrl>

#include "foundation/FileUtils.h"
#include "foundation/SettingsKeys.h"
#include "sync/DeltaPatcher.h"

const QString DemoCommunity::mainRepository = QStringLiteral("Demo Community");
const QString DemoCommunity::trainingRepository = QStringLiteral("Demo Training");

namespace {

// modPlans copies this string during static initialisation, so it has to stay defined above that
// table. writeMods() also compares against it to choose the mod that gets two versions.
const QString coreMod = QStringLiteral("@demo_core");

// One row per published mod. The seed, bytes and files go unchanged into a ModFolderLayout, so a
// fixed seed gives the same contents on every run.
struct ModPlan
{
    QString name;
    bool optional;
    quint32 seed;
    qint64 bytes;
    int files;
};

// Small enough to be seeded in seconds, large enough that pieces straddle files.
const ModPlan modPlans[] = {
    {coreMod, false, 11, 3 * 1024 * 1024, 4},
    {QStringLiteral("@demo_maps"), false, 23, 2 * 1024 * 1024, 3},
    {QStringLiteral("@demo_sounds"), true, 37, 1024 * 1024, 2},
};

// A dangling symbolic link does not count as missing: exists() is false for it but isSymLink() is
// true, so it falls through to isDir() and the answer is false. A plain file is refused the same
// way.
bool isEmptyOrMissing(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.exists() && !info.isSymLink())
        return true;
    // Hidden and system entries count as content, so a folder holding nothing but a dot file is
    // not empty.
    return info.isDir() && QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Copies the tree entry by entry, empty sub-folders included, and stops at the first failure,
// leaving what was copied so far. QFile::copy() does not overwrite, so a file already present at
// the destination makes the copy fail.
bool copyFolder(const QString &source, const QString &destination)
{
    if (!QDir().mkpath(destination))
        return false;
    QDirIterator it(source, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    const QDir root(source);
    while (it.hasNext()) {
        it.next();
        // The path below the source is kept: addons/data_0.bin under old/@demo_core lands at
        // addons/data_0.bin under mods/@demo_core.
        const QString target = destination + QLatin1Char('/') + root.relativeFilePath(it.filePath());
        if (it.fileInfo().isDir() ? !QDir().mkpath(target) : !QFile::copy(it.filePath(), target))
            return false;
    }
    return true;
}

// The newer version of the core mod: some bytes of one archive changed in place and a file added,
// so the patch carries one VCDIFF delta and one whole file, and the two versions' delta hashes
// differ.
bool makeNewerVersion(const QString &folder)
{
    QFile data(folder + QStringLiteral("/addons/data_0.bin"));
    // The 64 KiB written from offset 100000 end at 165536, below the required 200000, so the file
    // keeps its size and has unchanged data on both sides of the edit.
    if (!data.open(QIODevice::ReadWrite) || data.size() < 200000 || !data.seek(100000))
        return false;
    // A fixed seed makes the newer version the same on every run.
    QRandomGenerator generator(99);
    QByteArray changed(64 * 1024, Qt::Uninitialized);
    for (char &byte : changed)
        byte = char(generator.bounded(256));
    if (data.write(changed) != changed.size())
        return false;
    data.close();
    QFile changelog(folder + QStringLiteral("/addons/changelog.txt"));
    return changelog.open(QIODevice::WriteOnly) && changelog.write("Version 2 of @demo_core\n") > 0;
}

// Sums the sizes the torrent lists rather than the planned bytes, so the core mod's figure
// includes the added changelog.
qint64 torrentSize(const QByteArray &torrent)
{
    qint64 size = 0;
    const QHash<QString, qint64> files = TestSeeder::torrentFiles(torrent);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        size += it.value();
    return size;
}

} // namespace

// The path is made absolute and cleaned once, so later changes of the working directory have no
// effect and sub-paths can be appended with a plain slash.
DemoCommunity::DemoCommunity(const QString &folder)
    : m_folder(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()))
{
}

// Members are destroyed in reverse order of declaration: the seeder, then the tracker, then the
// HTTP server. The tracker holds a reference to the server, so m_http must stay declared before
// it.
DemoCommunity::~DemoCommunity() = default;

// The path has to match the route that start() registers for the document.
QString DemoCommunity::documentUrl() const
{
    return m_http.url(QStringLiteral("/repositories.json"));
}

// Joins the parts without encoding them: "torrents" and "@demo_core" give
// /torrents/@demo_core.torrent. Callers pass the plain name to register a route and the
// percent-encoded one to build a link.
QString DemoCommunity::route(const QString &folder, const QString &fileName) const
{
    return QLatin1Char('/') + folder + QLatin1Char('/') + fileName + QStringLiteral(".torrent");
}

// The emptiness check comes before anything is written. A start that fails later leaves its files
// behind, so another attempt needs an empty folder again.
bool DemoCommunity::start(QString *error)
{
    if (!isEmptyOrMissing(m_folder)) {
        *error = m_folder + QStringLiteral(" is not empty; the demo community writes a fresh folder");
        return false;
    }
    if (!m_http.listen()) {
        *error = QStringLiteral("the HTTP server cannot listen on 127.0.0.1");
        return false;
    }
    // Peers are told to announce again every 5 seconds.
    m_tracker = std::make_unique<TestTracker>(m_http, 5);
    m_seeder = std::make_unique<TestSeeder>();
    if (m_seeder->port() == 0) {
        *error = QStringLiteral("the seeder cannot listen on 127.0.0.1");
        return false;
    }
    m_tracker->addFixedPeer(m_seeder->port());
    if (!writeMods(error) || !writePatch(error))
        return false;
    // Comes after both write steps, because it reads the keys, sizes and patch URL they record.
    buildDocument();
    m_http.setRoute(QStringLiteral("/repositories.json"), m_document);
    return true;
}

bool DemoCommunity::writeMods(QString *error)
{
    const QString published = m_folder + QStringLiteral("/mods");
    for (const ModPlan &plan : modPlans) {
        ModFolderLayout layout;
        layout.seed = plan.seed;
        layout.dataBytes = plan.bytes;
        layout.dataFiles = plan.files;
        layout.trackerUrl = m_tracker->announceUrl();

        const QString folder = published + QLatin1Char('/') + plan.name;
        QByteArray torrent;
        if (plan.name == coreMod) {
            // The older version stays beside the published ones, as the start of the delta patch.
            const QString old = m_folder + QStringLiteral("/old");
            // The torrent returned here serves only as a success check. It describes the old
            // version, while the one to publish is made below from the changed copy.
            if (TestSeeder::makeModFolder(old, plan.name, layout).isEmpty()
                || !copyFolder(old + QLatin1Char('/') + plan.name, folder) || !makeNewerVersion(folder)) {
                *error = QStringLiteral("cannot write the two versions of ") + plan.name;
                return false;
            }
            torrent = TestSeeder::makeTorrent(folder, layout.trackerUrl);
        } else {
            torrent = TestSeeder::makeModFolder(published, plan.name, layout);
        }
        // The save path is the parent folder, since the paths in the torrent already begin with
        // the mod's name. seed() blocks until the files are verified and gives a zero hash if they
        // do not match in time.
        if (torrent.isEmpty() || m_seeder->seed(torrent, published).is_all_zeros()) {
            *error = QStringLiteral("cannot make and seed the torrent of ") + plan.name;
            return false;
        }
        // The link carries the encoded name, @demo_core becoming %40demo_core, while the route is
        // registered under the plain one. Both name the same path once decoded.
        const QString fileName = QString::fromLatin1(QUrl::toPercentEncoding(plan.name));
        m_http.setRoute(route(QStringLiteral("torrents"), plan.name), torrent);
        m_mods.append({plan.name, plan.optional, m_http.url(route(QStringLiteral("torrents"), fileName)), folder,
                       torrentSize(torrent)});
    }
    return true;
}

bool DemoCommunity::writePatch(QString *error)
{
    const QString patches = m_folder + QStringLiteral("/patches");
    if (!QDir().mkpath(patches)) {
        *error = QStringLiteral("cannot create ") + patches;
        return false;
    }
    // The generator clears its staging folder there through the guarded deletion.
    FileUtils::addSafeSubpath(patches);
    DeltaPatcher generator(patches);
    // The order of the arguments sets the direction of the patch: from the old version to the
    // published one. Both folders exist only after writeMods().
    if (!generator.delta(m_folder + QStringLiteral("/old/") + coreMod, m_folder + QStringLiteral("/mods/") + coreMod)) {
        *error = QStringLiteral("the delta patch of ") + coreMod + QStringLiteral(" was not generated (see the log)");
        return false;
    }
    // Exactly one archive is expected, as the document lists a single patch URL; none or several
    // is an error.
    const QStringList archives = QDir(patches).entryList({QStringLiteral("*.7z")}, QDir::Files);
    if (archives.size() != 1) {
        *error = QStringLiteral("expected one patch archive in ") + patches;
        return false;
    }
    const QString archive = archives.first();
    // This torrent lists the bare archive without a folder, so its save path is the patches folder
    // itself.
    const QByteArray torrent = TestSeeder::makeFileTorrent(patches + QLatin1Char('/') + archive, m_tracker->announceUrl());
    if (torrent.isEmpty() || m_seeder->seed(torrent, patches).is_all_zeros()) {
        *error = QStringLiteral("cannot make and seed the torrent of ") + archive;
        return false;
    }
    m_http.setRoute(route(QStringLiteral("patches"), archive), torrent);
    m_patchUrl = m_http.url(route(QStringLiteral("patches"), QString::fromLatin1(QUrl::toPercentEncoding(archive))));
    return true;
}

// Both repositories take their entries from m_mods, so the shared core mod has the same key and
// size in each and refers to one torrent.
void DemoCommunity::buildDocument()
{
    const auto modEntry = [this](const QString &name) {
        for (const Mod &mod : std::as_const(m_mods)) {
            if (mod.name == name)
                return QJsonObject{{"name", mod.name}, {"key", mod.key}, {"fileSize", mod.size},
                                   {"optional", mod.optional}};
        }
        // An unknown name yields an empty object, not an error, so names used below must match
        // those in modPlans.
        return QJsonObject();
    };
    const QJsonObject main{
        {"name", mainRepository},
        {"serverAddress", "127.0.0.1"},
        {"serverPort", 2302},
        {"password", "demo"},
        {"battlEyeEnabled", false},
        {"mods", QJsonArray{modEntry(coreMod), modEntry(QStringLiteral("@demo_maps"))}},
    };
    // Shares the core mod with the main repository and adds the optional one.
    const QJsonObject training{
        {"name", trainingRepository},
        {"serverAddress", "127.0.0.1"},
        {"serverPort", 2402},
        {"battlEyeEnabled", false},
        {"mods", QJsonArray{modEntry(coreMod), modEntry(QStringLiteral("@demo_sounds"))}},
    };
    // updateUrl is the document's own address, which lets a copy stored elsewhere find its way
    // back to this server.
    const QJsonObject document{
        {"updateUrl", documentUrl()},
        {"deltaUpdates2", QJsonArray{m_patchUrl}},
        {"repositories", QJsonArray{main, training}},
    };
    m_document = QJsonDocument(document).toJson(QJsonDocument::Indented);
}

// Copies m_document byte for byte, so before a successful start() it would write an empty file.
bool DemoCommunity::writeHome(const QString &home, QString *error) const
{
    const QString folder = QDir::cleanPath(QFileInfo(home).absoluteFilePath());
    if (!isEmptyOrMissing(folder)) {
        *error = folder + QStringLiteral(" is not empty; the demo writes a fresh program folder");
        return false;
    }
    const QString settings = folder + QStringLiteral("/settings");
    const QString mods = folder + QStringLiteral("/mods");
    QFile document(settings + QStringLiteral("/repositories.json"));
    // The conditions run left to right: the settings folder must exist before the document in it
    // can be opened.
    if (!QDir().mkpath(settings) || !QDir().mkpath(mods) || !document.open(QIODevice::WriteOnly)
        || document.write(m_document) != m_document.size()) {
        *error = QStringLiteral("cannot write the program folder ") + folder;
        return false;
    }
    document.close();

    // The settings file where the settings store looks for it below the program folder.
    QSettings ini(settings + QStringLiteral("/Morvane/Morvane.ini"), QSettings::IniFormat);
    ini.setValue(SettingsKeys::modDownloadPath, mods);
    // The suffix is appended directly to the repository's name, giving keys such as "Demo
    // Community/checked".
    ini.setValue(mainRepository + SettingsKeys::checkedSuffix, true);
    ini.setValue(trainingRepository + SettingsKeys::checkedSuffix, true);
    // Writes the file now, so that status() reports a failed write here and not after the object
    // is gone.
    ini.sync();
    if (ini.status() != QSettings::NoError) {
        *error = QStringLiteral("cannot write the settings file ") + ini.fileName();
        return false;
    }
    return true;
}
