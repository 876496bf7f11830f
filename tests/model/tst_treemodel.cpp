// The whole model against a loopback community: a served repository document, mods seeded on
// 127.0.0.1, the real engine on the worker thread. Builds and rebuilds, the periodic repository
// update with its skips and its one download, vanished and moved keys, mirror mode, the inactive
// folder report and an orderly shutdown.

#include <QtTest>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <memory>

#include <sched.h>
#include <sys/mount.h>

#include "../sync/tst_libtorrentapi_rig.h"
#include "LogCapture.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "TestWait.h"
#include "foundation/Global.h"
#include "foundation/OwnFolders.h"
#include "foundation/SettingsModel.h"
#include "model/DeletableDetector.h"
#include "model/Mod.h"
#include "model/ModAdapter.h"
#include "model/Repository.h"
#include "model/SyncStatus.h"
#include "model/TreeModel.h"
#include "platform/FolderCase.h"
#include "platform/ProgramFolder.h"
#include "sync/LibTorrentApi.h"
#include "sync/SessionOptions.h"

namespace {

// A mount namespace entered before the first thread starts (unshare() would move the calling
// thread alone), so that what a test mounts stays inside this process.
const QString ownMountsError = [] {
    if (unshare(CLONE_NEWNS) != 0)
        return QStringLiteral("unshare(CLONE_NEWNS): %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("making / private: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return QString();
}();

// Runs a tool to its end; its standard output, or empty with the reason in error.
QByteArray runTool(const QString &program, const QStringList &arguments, QString *error)
{
    QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(program, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (path.isEmpty()) {
        *error = program + QStringLiteral(" not found");
        return {};
    }
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(path, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(5000);
        *error = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        return {};
    }
    return process.readAllStandardOutput();
}

// An exFAT file system (case-insensitive, as on a removable drive) in an image on a loop device,
// mounted through FUSE at a folder of the test's own in this process's mount namespace. Loop
// devices are not namespaced: the destructor always detaches it.
class ExfatMount final
{
public:
    explicit ExfatMount(const QString &folder)
        : m_image(folder + QStringLiteral("/exfat.img"))
        , m_point(folder + QStringLiteral("/mnt"))
    {
        if (!ownMountsError.isEmpty()) {
            m_error = QStringLiteral("no mount namespace of its own (needs root): ") + ownMountsError;
            return;
        }
        if (!QFileInfo::exists(QStringLiteral("/dev/fuse"))) {
            m_error = QStringLiteral("no /dev/fuse");
            return;
        }
        QFile image(m_image);
        if (!image.open(QIODevice::WriteOnly) || !image.resize(32 * 1024 * 1024) || !QDir().mkpath(m_point)) {
            m_error = QStringLiteral("cannot make the image");
            return;
        }
        image.close();
        runTool(QStringLiteral("mkfs.exfat"), {m_image}, &m_error);
        if (!m_error.isEmpty())
            return;
        m_loop = QString::fromLocal8Bit(
                     runTool(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), m_image}, &m_error))
                     .trimmed();
        if (m_loop.isEmpty())
            return;
        runTool(QStringLiteral("mount.exfat-fuse"), {m_loop, m_point}, &m_error);
        m_mounted = m_error.isEmpty();
    }

    ~ExfatMount()
    {
        QString ignored;
        if (m_mounted && umount(QFile::encodeName(m_point).constData()) != 0)
            umount2(QFile::encodeName(m_point).constData(), MNT_DETACH);
        if (!m_loop.isEmpty())
            runTool(QStringLiteral("losetup"), {QStringLiteral("-d"), m_loop}, &ignored);
    }

    ExfatMount(const ExfatMount &) = delete;
    ExfatMount &operator=(const ExfatMount &) = delete;

    // Why it could not be mounted; empty once it is.
    QString error() const { return m_mounted ? QString() : m_error; }
    QString point() const { return m_point; }

private:
    QString m_image;
    QString m_point;
    QString m_loop;
    QString m_error;
    bool m_mounted = false;
};

// A mod as the served document lists it. The constructor allows the short form {name, key}, which
// makes the mod mandatory.
struct ModSpec
{
    ModSpec(const QString &name, const QString &key, bool optional = false)
        : name(name), key(key), optional(optional)
    {
    }
    QString name;
    QString key;
    bool optional;
};

// A repository as the served document lists it, with its mods in document order. Without a third
// value it has no password.
struct RepoSpec
{
    RepoSpec(const QString &name, const QList<ModSpec> &mods, const QString &password = {})
        : name(name), mods(mods), password(password)
    {
    }
    QString name;
    QList<ModSpec> mods;
    QString password;
};

// The served side: the document at /repositories.json, the mods' torrent files and a seeder.
class Community
{
public:
    // The members already exist when this body runs, so the seeder's port is known. The server has
    // to listen before the tracker is built on it, and the seeder is the peer that the tracker is
    // told to hand out.
    Community()
    {
        server.listen();
        tracker = std::make_unique<TestTracker>(server);
        tracker->addFixedPeer(seeder.port());
    }

    // A seeded mod; its key is the URL of its torrent file. Unseeded, nobody has its files.
    QString seededMod(const QString &name, quint32 seed, qint64 bytes = 256 * 1024, bool seeded = true)
    {
        ModFolderLayout layout;
        layout.seed = seed;
        layout.dataBytes = bytes;
        layout.dataFiles = 2;
        layout.trackerUrl = tracker->announceUrl();
        const QByteArray torrent = TestSeeder::makeModFolder(seedDir.path(), name, layout);
        if (seeded)
            seeder.seed(torrent, seedDir.path());
        const QString path = QStringLiteral("/mods/") + name + QStringLiteral(".torrent");
        server.setRoute(path, torrent);
        torrents.insert(name, torrent);
        return server.url(path);
    }

    // One build of a mod, seeded from a seed folder of the caller's and served at a route of its
    // own: builds of other torrents may carry the same folder name.
    QString seededBuild(const QString &root, const QString &name, quint32 seed, const QString &route, int dataFiles)
    {
        ModFolderLayout layout;
        layout.seed = seed;
        layout.dataBytes = 256 * 1024;
        layout.dataFiles = dataFiles;
        layout.trackerUrl = tracker->announceUrl();
        const QByteArray torrent = TestSeeder::makeModFolder(root, name, layout);
        seeder.seed(torrent, root);
        server.setRoute(route, torrent);
        return server.url(route);
    }

    // A key that no torrent answers: enough for mods that are never downloaded.
    QString unservedKey(const QString &name) const
    {
        return server.url(QStringLiteral("/none/") + name + QStringLiteral(".torrent"));
    }

    QString documentUrl() const { return server.url(QStringLiteral("/repositories.json")); }

    // The size is a fixed 1000 and unrelated to the real files. updateUrl points back at the
    // served document, which is how the model learns where to look for updates.
    QByteArray document(const QList<RepoSpec> &repositories) const
    {
        QJsonArray repos;
        for (const RepoSpec &repo : repositories) {
            QJsonArray mods;
            for (const ModSpec &mod : repo.mods) {
                mods.append(QJsonObject{{QStringLiteral("key"), mod.key},
                                        {QStringLiteral("name"), mod.name},
                                        {QStringLiteral("optional"), mod.optional},
                                        {QStringLiteral("fileSize"), 1000}});
            }
            repos.append(QJsonObject{{QStringLiteral("name"), repo.name},
                                     {QStringLiteral("serverAddress"), QStringLiteral("127.0.0.1")},
                                     {QStringLiteral("serverPort"), 2302},
                                     {QStringLiteral("password"), repo.password},
                                     {QStringLiteral("mods"), mods}});
        }
        QJsonObject top{{QStringLiteral("repositories"), repos},
                        {QStringLiteral("updateUrl"), documentUrl()}};
        return QJsonDocument(top).toJson();
    }

    // Changes the served document only. The local copy keeps its old content until the model
    // applies an update, and the tests compare the two.
    void publish(const QList<RepoSpec> &repositories)
    {
        server.setRoute(QStringLiteral("/repositories.json"), document(repositories));
    }

    // Lets a test prove that a skipped update made no request, and that an update which ran made
    // exactly one.
    int documentRequests() const { return server.requestCount(QStringLiteral("/repositories.json")); }

    TestHttpServer server;
    std::unique_ptr<TestTracker> tracker;
    TestSeeder seeder;
    QTemporaryDir seedDir;
    // The torrent file of each seeded mod, by name.
    QHash<QString, QByteArray> torrents;
};


// A TCP port nobody listens on at the moment.
quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

QString localCopyPath()
{
    return ProgramFolder::settingsPath() + QStringLiteral("/repositories.json");
}

// A failed check in here records the failure and leaves this helper, but the calling test goes on.
void writeLocalCopy(const QByteArray &bytes)
{
    QDir().mkpath(ProgramFolder::settingsPath());
    QFile file(localCopyPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray localCopy()
{
    QFile file(localCopyPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The result is null when no repository has that exact name. The model keeps ownership, so tests
// that hold it across an update wrap it in a QPointer.
Repository *repositoryNamed(TreeModel &model, const QString &name)
{
    for (IRepository *repository : model.repositories()) {
        if (repository->name() == name)
            return dynamic_cast<Repository *>(repository);
    }
    return nullptr;
}

// Accepts null so that it can be nested around repositoryNamed. The pointer returned does not keep
// the adapter alive.
ModAdapter *adapterNamed(Repository *repository, const QString &name)
{
    if (!repository)
        return nullptr;
    for (const QSharedPointer<ModAdapter> &adapter : repository->modAdapters()) {
        if (adapter->name() == name)
            return adapter.data();
    }
    return nullptr;
}

// Keeps the repository's order, which the tests compare as well.
QStringList adapterNames(Repository *repository)
{
    QStringList names;
    if (repository) {
        for (const QSharedPointer<ModAdapter> &adapter : repository->modAdapters())
            names.append(adapter->name());
    }
    return names;
}

// The method is invoked by name, and the direct connection runs it on the calling thread. The
// update call has therefore returned before the next check runs. The check here covers the
// invocation only, not what the update did.
void runPeriodicUpdate(TreeModel &model)
{
    QVERIFY(QMetaObject::invokeMethod(&model, "periodicRepoUpdate", Qt::DirectConnection));
}

// Runs the function on the worker thread, where the engine lives, and hands back its result,
// waiting up to 20 seconds.
template <typename F>
auto onEngine(F &&function)
{
    return TestWait::runOn(workerThread.load(), std::forward<F>(function), 20000);
}

// True for a model without repositories too. A repository still in its grace period is not ready,
// so waiting on this also waits for that to end.
bool allRepositoriesReady(TreeModel &model)
{
    for (IRepository *repository : model.repositories()) {
        if (repository->status() != SyncStatus::READY)
            return false;
    }
    return true;
}

// Every row's status, for failure messages.
QString rowStatuses(TreeModel &model)
{
    QStringList rows;
    for (IRepository *repository : model.repositories()) {
        rows.append(repository->name() + QStringLiteral(": ") + repository->status());
        for (const QSharedPointer<ModAdapter> &adapter : repository->modAdapters())
            rows.append(QStringLiteral("  ") + adapter->name() + QStringLiteral(": ") + adapter->status());
    }
    return rows.join(QLatin1Char('\n'));
}

// Runs what the worker thread has been asked to do so far, then has every mod evaluate itself
// twice, as its ticks would: whatever the build or an update posted has had its effect.
void evaluateMods(TreeModel &model)
{
    QList<QPointer<Mod>> mods;
    for (IRepository *repository : model.repositories()) {
        for (const QSharedPointer<Mod> &mod : dynamic_cast<Repository *>(repository)->mods())
            mods.append(mod.data());
    }
    QVERIFY(onEngine([&] {
        for (int evaluation = 0; evaluation < 2; ++evaluation) {
            for (const QPointer<Mod> &mod : std::as_const(mods)) {
                if (!mod || !QMetaObject::invokeMethod(mod.data(), "update", Qt::DirectConnection))
                    return false;
            }
        }
        return true;
    }));
}

// Has the model evaluate its repositories, as its tick would.
void evaluateModel(TreeModel &model)
{
    QVERIFY(QMetaObject::invokeMethod(&model, "update", Qt::DirectConnection));
}

} // namespace

class TestTreeModel : public QObject
{
    Q_OBJECT

private:
    // One worker thread serves all tests. It is started in initTestCase and stopped in
    // cleanupTestCase, while each test creates and destroys its own model and engine on top of it.
    QThread m_worker;
    QTemporaryDir m_downloads;
    int m_folder = 0;

    // Each test gets a download folder of its own.
    QString freshDownloadFolder()
    {
        const QString path = m_downloads.filePath(QString::number(++m_folder));
        QDir().mkpath(path);
        SettingsModel::instance()->setModDownloadPath(path, false);
        // Returns the path as the settings give it, so that comparisons with paths built by the
        // model use the same spelling.
        return SettingsModel::instance()->modDownloadPath();
    }

    // Has to be called before startModel, because a repository takes its tick from the settings
    // when it is constructed.
    void tick(const QString &repository, bool ticked)
    {
        SettingsModel::instance()->setTicked(QString(), repository, ticked);
    }

    std::unique_ptr<TreeModel> startModel(Community &community, const QList<RepoSpec> &repositories)
    {
        // The same document is served and stored locally. The model starts from the local copy,
        // and an update finds nothing new until a test publishes something else.
        community.publish(repositories);
        writeLocalCopy(community.document(repositories));
        auto model = std::make_unique<TreeModel>();
        // QVERIFY contains a plain return, which does not compile in a function with a return
        // value, so it sits in a lambda called on the spot. A failure is recorded, but startModel
        // still returns the model.
        [&] { QVERIFY(TestWait::waitUntil([] { return syncInstance.load() && syncInstance.load()->ready(); }, 20000)); }();
        return model;
    }

    // The desktop's shutdown order: stop the mods, delete the model, let the engine finish on the
    // worker thread. False when something was left behind.
    // The mods are watched as plain objects: each is destroyed on the worker thread, and a guard
    // of the derived type read meanwhile would cast an object that is no longer a Mod.
    bool destroy(std::unique_ptr<TreeModel> &model, QList<QPointer<QObject>> *mods = nullptr)
    {
        QPointer<QObject> engine = dynamic_cast<QObject *>(syncInstance.load());
        QList<QPointer<QObject>> tracked;
        for (IRepository *repository : model->repositories()) {
            for (const QSharedPointer<Mod> &mod : dynamic_cast<Repository *>(repository)->mods())
                tracked.append(mod.data());
        }
        model->stopAll();
        model.reset();
        if (syncInstance.load() != nullptr)
            return false;
        if (mods)
            *mods = tracked;
        return TestWait::waitUntil([&] {
            if (engine)
                return false;
            for (const QPointer<QObject> &mod : std::as_const(tracked)) {
                if (mod)
                    return false;
            }
            return true;
        }, 60000);
    }

private slots:
    // The thread must run and be published before a model is built. The session options are set
    // here as well, before the first engine exists, and keep its traffic on the loopback
    // interface.
    void initTestCase()
    {
        QVERIFY(m_downloads.isValid());
        m_worker.setObjectName(QStringLiteral("Morvane worker thread"));
        m_worker.start();
        workerThread.store(&m_worker);
        LibTorrentApi::setSessionOptions(SessionOptions::loopbackOnly());
    }

    // The pointer is cleared after the thread has been told to quit and waited for. A QThread
    // destroyed while still running would abort the program.
    void cleanupTestCase()
    {
        m_worker.quit();
        m_worker.wait(30000);
        workerThread.store(nullptr);
    }

    void cleanup()
    {
        mirrorMode.store(false);
        Mod::setStallLimit(5 * 60 * 1000);
    }

    // The units are decimal. In kB the fraction is dropped, so 999 bytes read as 0, and the unit
    // changes only above a million. MB values have two significant digits: 1.5, 12, and from 100
    // on the exponent form.
    void rateTexts_data()
    {
        QTest::addColumn<qint64>("rate");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 kB/s";
        QTest::newRow("999") << qint64(999) << "0 kB/s";
        QTest::newRow("one MB stays in kB") << qint64(1000000) << "1000 kB/s";
        QTest::newRow("just above") << qint64(1000001) << "1 MB/s";
        QTest::newRow("1.5 MB") << qint64(1500000) << "1.5 MB/s";
        QTest::newRow("12 MB") << qint64(12345678) << "12 MB/s";
        QTest::newRow("exponent from 100 MB") << qint64(123456789) << "1.2e+02 MB/s";
    }
    void rateTexts()
    {
        QFETCH(qint64, rate);
        QFETCH(QString, text);
        QCOMPARE(TreeModel::rateText(rate), text);
    }

    // Objects survive a rebuild that keeps them; changes under an unchanged key make what they
    // must; shared mods stay one object.
    void buildAndRebuild()
    {
        Community community;
        freshDownloadFolder();
        tick(QStringLiteral("Alpha"), false);
        tick(QStringLiteral("Beta"), false);
        const ModSpec a{QStringLiteral("@a"), community.unservedKey(QStringLiteral("a"))};
        const ModSpec b{QStringLiteral("@b"), community.unservedKey(QStringLiteral("b")), true};
        const ModSpec c{QStringLiteral("@c"), community.unservedKey(QStringLiteral("c"))};
        QList<RepoSpec> doc{{QStringLiteral("Alpha"), {a, b}}, {QStringLiteral("Beta"), {b, c}}};
        std::unique_ptr<TreeModel> model = startModel(community, doc);
        QSignalSpy changed(model.get(), &TreeModel::repositoriesChanged);

        QPointer<Repository> alpha = repositoryNamed(*model, QStringLiteral("Alpha"));
        QPointer<Repository> beta = repositoryNamed(*model, QStringLiteral("Beta"));
        QVERIFY(alpha && beta);
        QCOMPARE(adapterNames(alpha), (QStringList{QStringLiteral("@a"), QStringLiteral("@b")}));
        QPointer<ModAdapter> alphaA = adapterNamed(alpha, QStringLiteral("@a"));
        QPointer<ModAdapter> alphaB = adapterNamed(alpha, QStringLiteral("@b"));
        QPointer<ModAdapter> betaB = adapterNamed(beta, QStringLiteral("@b"));
        QVERIFY(alphaA && alphaB && betaB);
        QCOMPARE(alphaB->mod(), betaB->mod());
        QPointer<QObject> modA = alphaA->mod().data();
        QPointer<QObject> modB = alphaB->mod().data();

        // The same content, formatted otherwise: nothing to apply.
        const int before = community.documentRequests();
        community.server.setRoute(QStringLiteral("/repositories.json"),
                                  QJsonDocument::fromJson(community.document(doc)).toJson(QJsonDocument::Compact));
        {
            LogCapture log;
            runPeriodicUpdate(*model);
            QVERIFY(log.contains(QStringLiteral("No repo updates")));
        }
        QCOMPARE(community.documentRequests(), before + 1);
        QCOMPARE(changed.count(), 0);

        // A new password is applied to the same objects.
        doc[0].password = QStringLiteral("secret");
        community.publish(doc);
        {
            LogCapture log;
            runPeriodicUpdate(*model);
            QVERIFY(log.contains(QStringLiteral("Updating repositories")));
        }
        QCOMPARE(community.documentRequests(), before + 2);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(repositoryNamed(*model, QStringLiteral("Alpha")), alpha.data());
        QCOMPARE(adapterNamed(alpha, QStringLiteral("@a")), alphaA.data());
        QCOMPARE(adapterNamed(alpha, QStringLiteral("@b")), alphaB.data());
        QVERIFY(alpha->joinParameters().contains(QStringLiteral("-password=secret")));
        QVERIFY(QJsonDocument::fromJson(localCopy()).object().value(QStringLiteral("repositories"))
                    .toArray().at(0).toObject().value(QStringLiteral("password")).toString() == QStringLiteral("secret"));

        // @a moves from Alpha to Beta and keeps its mod; @b made mandatory in Alpha gets a new
        // adapter on the same mod; a key spelt in another letter case is the same mod.
        ModSpec bMandatory = b;
        bMandatory.optional = false;
        ModSpec cUpper = c;
        cUpper.key = c.key.toUpper().replace(QStringLiteral("HTTP://"), QStringLiteral("http://"));
        doc = {{QStringLiteral("Alpha"), {bMandatory}, QStringLiteral("secret")},
               {QStringLiteral("Beta"), {b, cUpper, a}}};
        QPointer<ModAdapter> betaC = adapterNamed(beta, QStringLiteral("@c"));
        QPointer<QObject> modC = betaC->mod().data();
        community.publish(doc);
        runPeriodicUpdate(*model);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(adapterNames(alpha), QStringList{QStringLiteral("@b")});
        QCOMPARE(adapterNames(beta), (QStringList{QStringLiteral("@b"), QStringLiteral("@c"), QStringLiteral("@a")}));
        QVERIFY(!alphaA);
        QCOMPARE(adapterNamed(beta, QStringLiteral("@a"))->mod().data(), modA.data());
        QVERIFY(adapterNamed(alpha, QStringLiteral("@b")) != nullptr);
        QVERIFY(!alphaB);
        QVERIFY(!adapterNamed(alpha, QStringLiteral("@b"))->optional());
        QVERIFY(adapterNamed(alpha, QStringLiteral("@b"))->ticked());
        QCOMPARE(adapterNamed(alpha, QStringLiteral("@b"))->mod().data(), modB.data());
        QCOMPARE(adapterNamed(beta, QStringLiteral("@c")), betaC.data());
        QCOMPARE(betaC->mod().data(), modC.data());

        // Two repositories of one name: the first is kept.
        QList<RepoSpec> twice = doc;
        twice.append({QStringLiteral("Alpha"), {c}});
        community.publish(twice);
        {
            LogCapture log;
            runPeriodicUpdate(*model);
            QVERIFY(log.contains(QStringLiteral("Ignoring a second repository named Alpha")));
        }
        QCOMPARE(model->repositories().size(), 2);
        QCOMPARE(adapterNames(alpha), QStringList{QStringLiteral("@b")});

        // A repository that goes takes its adapters along; a mod nobody lists goes too.
        community.publish({doc.at(0)});
        runPeriodicUpdate(*model);
        QCOMPARE(model->repositories().size(), 1);
        QVERIFY(!beta);
        QVERIFY(TestWait::waitUntil([&] { return !modA && !modC; }, 10000));
        QVERIFY(modB);

        QVERIFY(destroy(model));
    }

    // The periodic update stays away while a repository is busy or the game runs, and a
    // download that is not a usable document changes nothing.
    void periodicUpdateSkips()
    {
        Community community;
        freshDownloadFolder();
        tick(QStringLiteral("Busy"), true);
        const QString key = community.seededMod(QStringLiteral("@busy"), 11);
        QList<RepoSpec> doc{{QStringLiteral("Busy"), {{QStringLiteral("@busy"), key}}}};
        std::unique_ptr<TreeModel> model = startModel(community, doc);
        const int requests = community.documentRequests();

        // Just ticked: the repository waits out its grace period.
        {
            LogCapture log;
            // Has to follow startModel directly, while the repository is still in its grace
            // period.
            runPeriodicUpdate(*model);
            QVERIFY(log.contains(QStringLiteral("Periodic update disabled, Busy ")));
        }
        QCOMPARE(community.documentRequests(), requests);

        // Everything must be ready first; otherwise the next update would be skipped for the busy
        // repository and not for the game.
        QVERIFY(TestWait::waitUntil([&] { return allRepositoriesReady(*model); }, 60000));

        // The game is running: a process whose image is the game's.
        QTemporaryDir bin;
        const QString fakeGame = bin.filePath(QStringLiteral("arma3_x64.exe"));
        // A copy of the sleep program under the game's file name gives a harmless process that
        // looks like the game. QFile::copy takes the permissions along, so the copy can be
        // executed.
        QVERIFY(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), fakeGame));
        QProcess game;
        game.start(fakeGame, {QStringLiteral("60")});
        QVERIFY(game.waitForStarted());
        {
            LogCapture log;
            runPeriodicUpdate(*model);
            QVERIFY(log.contains(QStringLiteral("Repositories update ignored because Arma 3 is running")));
        }
        // The process must have ended before the next updates, or they would be skipped as well.
        game.kill();
        game.waitForFinished();
        QCOMPARE(community.documentRequests(), requests);

        // An error page, then a document of the wrong shape: nothing is applied or written.
        const QByteArray copy = localCopy();
        QSignalSpy changed(model.get(), &TreeModel::repositoriesChanged);
        community.server.setBehaviour(QStringLiteral("/repositories.json"), TestHttpServer::Behaviour::NotFound);
        {
            LogCapture log;
            runPeriodicUpdate(*model);
            QVERIFY(log.contains(QStringLiteral("No repo updates")));
        }
        community.server.setBehaviour(QStringLiteral("/repositories.json"), TestHttpServer::Behaviour::Normal);
        // Valid JSON, but "repositories" is an object where an array is expected.
        community.server.setRoute(QStringLiteral("/repositories.json"), "{\"repositories\": {\"mods\": 1}}");
        runPeriodicUpdate(*model);
        // Two more requests show that both documents were fetched and then rejected, rather than
        // the updates being skipped.
        QCOMPARE(community.documentRequests(), requests + 2);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(localCopy(), copy);
        QCOMPARE(model->repositories().size(), 1);

        QVERIFY(destroy(model));
    }

    // A repository in error is no busy repository: the corrected document gets in and mends it.
    void errorDoesNotHoldBackTheUpdate()
    {
        Community community;
        freshDownloadFolder();
        tick(QStringLiteral("Broken"), true);
        // No torrent file behind the key: the mod shows the engine's error.
        const ModSpec missing{QStringLiteral("@missing"), community.unservedKey(QStringLiteral("missing"))};
        std::unique_ptr<TreeModel> model = startModel(community, {{QStringLiteral("Broken"), {missing}}});
        Repository *repository = repositoryNamed(*model, QStringLiteral("Broken"));
        QVERIFY2(TestWait::waitUntil([&] { return repository->status() == SyncStatus::REPOSITORY_ERROR; }, 30000),
                 qPrintable(rowStatuses(*model)));

        const ModSpec fixed{QStringLiteral("@fixed"), community.seededMod(QStringLiteral("@fixed"), 51)};
        community.publish({{QStringLiteral("Broken"), {fixed}}});
        const int requests = community.documentRequests();
        {
            LogCapture log;
            runPeriodicUpdate(*model);
            QVERIFY2(log.contains(QStringLiteral("Updating repositories")), qPrintable(log.records().join(QLatin1Char('\n'))));
        }
        QCOMPARE(community.documentRequests(), requests + 1);
        QCOMPARE(adapterNames(repository), QStringList{QStringLiteral("@fixed")});
        QVERIFY2(TestWait::waitUntil([&] { return allRepositoriesReady(*model); }, 60000), qPrintable(rowStatuses(*model)));
        QVERIFY(destroy(model));
    }

    void failedTorrentFileIsFetchedAgain_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("trigger");
        QTest::newRow("404, next periodic update") << "404" << "periodic";
        QTest::newRow("nothing listens, next periodic update") << "refused" << "periodic";
        QTest::newRow("404, recheck of the mod") << "404" << "mod recheck";
        QTest::newRow("time-out, recheck of the repository") << "time-out" << "repository recheck";
        QTest::newRow("torrent named otherwise, next periodic update") << "named otherwise" << "periodic";
    }
    // The community's server could not give a mod's torrent file (restarting): the mod shows the
    // reason, and once the server is back the next periodic update or a recheck fetches it again,
    // without unticking, whatever the document says. A torrent the engine refused for good (named
    // otherwise than its mod) is not fetched again by the update.
    void failedTorrentFileIsFetchedAgain()
    {
        QFETCH(QString, failure);
        QFETCH(QString, trigger);
        Community community;
        const QString downloads = freshDownloadFolder();
        tick(QStringLiteral("Retry"), false);
        const QString name = QStringLiteral("@late");
        QString key = community.seededMod(name, 71);
        const QString route = QUrl(key).path();
        // Where nothing listens yet: the server that comes up later on that port.
        TestHttpServer late;
        const quint16 latePort = freePort();
        QVERIFY(latePort != 0);
        if (failure == QLatin1String("refused"))
            key = QStringLiteral("http://127.0.0.1:%1%2").arg(latePort).arg(route);
        else if (failure == QLatin1String("404"))
            community.server.setBehaviour(route, TestHttpServer::Behaviour::NotFound);
        else if (failure == QLatin1String("time-out"))
            community.server.setBehaviour(route, TestHttpServer::Behaviour::Stall);

        const bool lasting = failure == QLatin1String("named otherwise");
        const QString listedName = lasting ? QStringLiteral("@other") : name;

        std::unique_ptr<TreeModel> model = startModel(community, {{QStringLiteral("Retry"), {{listedName, key}}}});
        onEngine([] { dynamic_cast<LibTorrentApi *>(syncInstance.load())->setFetchTimeout(2000); });
        Repository *repository = repositoryNamed(*model, QStringLiteral("Retry"));
        ModAdapter *adapter = adapterNamed(repository, listedName);
        QVERIFY(repository && adapter);
        repository->checkboxClicked();
        const QString failed = SyncStatus::ERRORED
            + (lasting ? QStringLiteral("Torrent is named @late, not @other") : QStringLiteral("Torrent download failed: "));
        QVERIFY2(TestWait::waitUntil([&] { return adapter->status().startsWith(failed); }, 30000),
                 qPrintable(rowStatuses(*model)));

        if (lasting) {
            LogCapture log;
            const int fetches = community.server.requestCount(route);
            runPeriodicUpdate(*model);
            // The retries the update posted have run once this has.
            onEngine([] {});
            QVERIFY2(!log.contains(QStringLiteral("Downloading torrent ") + key),
                     qPrintable(log.records().join(QLatin1Char('\n'))));
            QVERIFY(!log.contains(QStringLiteral("again after")));
            QCOMPARE(community.server.requestCount(route), fetches);
            QCOMPARE(adapter->status(), failed);
            QVERIFY(destroy(model));
            return;
        }

        // The server is back.
        if (failure == QLatin1String("refused")) {
            QVERIFY(late.listen(latePort));
            late.setRoute(route, community.torrents.value(name));
        } else {
            community.server.setBehaviour(route, TestHttpServer::Behaviour::Normal);
        }
        LogCapture log;
        if (trigger == QLatin1String("periodic"))
            runPeriodicUpdate(*model);
        else if (trigger == QLatin1String("mod recheck"))
            adapter->forceCheck();
        else
            repository->check();
        const QString published = community.seedDir.path() + QLatin1Char('/') + name;
        QVERIFY2(TestWait::waitUntil([&] {
                     return adapter->status() == SyncStatus::READY
                         && folderSnapshot(downloads + QLatin1Char('/') + name) == folderSnapshot(published);
                 }, 30000),
                 qPrintable(rowStatuses(*model) + QLatin1Char('\n') + log.records().join(QLatin1Char('\n'))));
        QVERIFY(repository->ticked());
        QVERIFY(!log.contains(QStringLiteral("Key ") + key + QStringLiteral(" not found")));
        QVERIFY(destroy(model));
    }

    // A download nobody seeds holds the update back only while it is fresh: once it has had no
    // byte for the stall limit, the corrected document gets in, on the desktop and in a mirror.
    void stalledDownloadDoesNotHoldBackTheUpdate_data()
    {
        QTest::addColumn<bool>("mirror");
        QTest::newRow("desktop") << false;
        QTest::newRow("mirror") << true;
    }
    void stalledDownloadDoesNotHoldBackTheUpdate()
    {
        QFETCH(bool, mirror);
        Community community;
        freshDownloadFolder();
        tick(QStringLiteral("Stalled"), true);
        mirrorMode.store(mirror);
        const ModSpec stalled{QStringLiteral("@stalled"),
                              community.seededMod(QStringLiteral("@stalled"), 81, 1024 * 1024, false)};
        std::unique_ptr<TreeModel> model = startModel(community, {{QStringLiteral("Stalled"), {stalled}}});
        if (mirror)
            model->tickAllRepositories();
        Repository *repository = repositoryNamed(*model, QStringLiteral("Stalled"));
        ModAdapter *adapter = adapterNamed(repository, QStringLiteral("@stalled"));
        QVERIFY(adapter);
        QPointer<Mod> mod = adapter->mod().data();
        QVERIFY2(TestWait::waitUntil([&] { return adapter->status() == SyncStatus::DOWNLOADING; }, 30000),
                 qPrintable(rowStatuses(*model)));

        const ModSpec fixed{QStringLiteral("@fixed"), community.seededMod(QStringLiteral("@fixed"), 82)};
        community.publish({{QStringLiteral("Stalled"), {fixed}}});
        Mod::setStallLimit(120000);
        {
            LogCapture log;
            runPeriodicUpdate(*model);
            QVERIFY2(log.contains(QStringLiteral("Periodic update disabled, Stalled ")),
                     qPrintable(log.records().join(QLatin1Char('\n'))));
        }
        Mod::setStallLimit(500);
        QVERIFY(TestWait::waitUntil([&] { return mod && !mod->holdsBackUpdates(); }, 10000));
        QCOMPARE(adapter->status(), SyncStatus::DOWNLOADING);
        {
            LogCapture log;
            runPeriodicUpdate(*model);
            QVERIFY2(log.contains(QStringLiteral("Updating repositories")), qPrintable(log.records().join(QLatin1Char('\n'))));
        }
        QCOMPARE(adapterNames(repository), QStringList{QStringLiteral("@fixed")});
        QVERIFY2(TestWait::waitUntil([&] { return allRepositoriesReady(*model); }, 60000), qPrintable(rowStatuses(*model)));
        QVERIFY(destroy(model));
    }

    // One key is one mod, whatever name a repository gives it, in one document or a later one:
    // unticking one repository leaves the torrent running for the other, the files land in one
    // folder, and the completion work runs once.
    void oneKeyUnderTwoNamesIsOneMod()
    {
        Community community;
        const QString downloads = freshDownloadFolder();
        tick(QStringLiteral("First"), true);
        tick(QStringLiteral("Second"), true);
        const QString key = community.seededMod(QStringLiteral("@one"), 61);
        LogCapture log;
        std::unique_ptr<TreeModel> model = startModel(
            community, {{QStringLiteral("First"), {{QStringLiteral("@one"), key}}},
                        {QStringLiteral("Second"), {{QStringLiteral("@two"), key}}}});
        Repository *first = repositoryNamed(*model, QStringLiteral("First"));
        Repository *second = repositoryNamed(*model, QStringLiteral("Second"));
        QVERIFY(first && second);
        QCOMPARE(first->mods().size(), 1);
        QCOMPARE(second->mods(), first->mods());
        QPointer<Mod> mod = first->mods().first().data();
        QCOMPARE(adapterNames(second), QStringList{QStringLiteral("@one")});
        QVERIFY(log.contains(QStringLiteral(" of repository Second keeps its name @one in this run; the document names it @two")));

        QVERIFY2(TestWait::waitUntil([&] { return allRepositoriesReady(*model); }, 60000), qPrintable(rowStatuses(*model)));
        QVERIFY(QFileInfo(downloads + QStringLiteral("/@one")).isDir());
        QVERIFY(!QFileInfo::exists(downloads + QStringLiteral("/@two")));
        QCOMPARE(log.matching(QStringLiteral(" synced")).size(), 1);

        first->checkboxClicked();
        QVERIFY(!first->ticked());
        // Run after the mods' re-evaluation that the click posted.
        QVERIFY(!onEngine([&] { return syncInstance.load()->folderPaused(key); }));
        QCOMPARE(adapterNamed(second, QStringLiteral("@one"))->status(), SyncStatus::READY);

        // A later document renames the mod under its key: the mod and its name stay.
        community.publish({{QStringLiteral("First"), {{QStringLiteral("@renamed"), key}}},
                           {QStringLiteral("Second"), {{QStringLiteral("@renamed"), key}}}});
        {
            LogCapture update;
            runPeriodicUpdate(*model);
            QVERIFY(update.contains(QStringLiteral("Updating repositories")));
        }
        QVERIFY(mod);
        QCOMPARE(first->mods().first().data(), mod.data());
        QCOMPARE(second->mods().first().data(), mod.data());
        QCOMPARE(adapterNames(first), QStringList{QStringLiteral("@one")});
        QCOMPARE(adapterNames(second), QStringList{QStringLiteral("@one")});
        QVERIFY(!onEngine([&] { return syncInstance.load()->folderPaused(key); }));
        QVERIFY(destroy(model));
    }

    // Two repositories list different torrents (of equal file sizes) under one folder name. The
    // first in document order keeps the folder for the run: the other shows who holds it, never
    // reaches the engine and is never "Ready", and the holder ends byte-identical and stays so,
    // across a restart and a document that lists it later. The state an earlier run left for the
    // other is dropped, so once the holder leaves the document the other takes the folder afresh.
    void oneFolderOneKey()
    {
        Community community;
        const QString downloads = freshDownloadFolder();
        tick(QStringLiteral("Main"), true);
        tick(QStringLiteral("Test"), true);
        QTemporaryDir mainSeed;
        QTemporaryDir testSeed;
        const QString core = QStringLiteral("@core");
        const QString mainRoute = QStringLiteral("/main/@core.torrent");
        const QString testRoute = QStringLiteral("/test/@core.torrent");
        const QString mainKey = community.seededBuild(mainSeed.path(), core, 71, mainRoute, 2);
        const QString testKey = community.seededBuild(testSeed.path(), core, 72, testRoute, 2);
        const QList<RepoSpec> doc{{QStringLiteral("Main"), {{core, mainKey}}}, {QStringLiteral("Test"), {{core, testKey}}}};
        const QString heldBy = QStringLiteral("Error: Folder held by mod @core of repository Main");

        // An earlier run in which only Test listed it: its torrent filled the folder and left its state.
        std::unique_ptr<TreeModel> model = startModel(community, {doc.at(1)});
        QVERIFY2(TestWait::waitUntil([&] { return allRepositoriesReady(*model); }, 60000), qPrintable(rowStatuses(*model)));
        QVERIFY(destroy(model));
        const int testFetches = community.server.requestCount(testRoute);

        LogCapture log;
        model = startModel(community, doc);
        QPointer<ModAdapter> mainRow;
        QPointer<ModAdapter> testRow;
        bool testReady = false;
        const auto settled = [&] {
            if (!mainRow || !testRow)
                return false;
            testReady = testReady || testRow->status() == SyncStatus::READY;
            return mainRow->status() == SyncStatus::READY && testRow->status() == heldBy;
        };
        // Settled, and still so once everything posted has run and the mods have evaluated
        // themselves again: the other torrent never comes.
        const auto staysSettled = [&] {
            mainRow = adapterNamed(repositoryNamed(*model, QStringLiteral("Main")), core);
            testRow = adapterNamed(repositoryNamed(*model, QStringLiteral("Test")), core);
            QVERIFY(mainRow && testRow && mainRow->mod() != testRow->mod());
            QVERIFY2(TestWait::waitUntil(settled, 60000), qPrintable(rowStatuses(*model)));
            evaluateMods(*model);
            QVERIFY2(settled(), qPrintable(rowStatuses(*model)));
            QVERIFY(!testReady);
            QCOMPARE(community.server.requestCount(testRoute), testFetches);
            QVERIFY(!onEngine([&] { return syncInstance.load()->folderExists(testKey); }));
            QCOMPARE(RigFiles::treeDifference(mainSeed.path() + QLatin1Char('/') + core, downloads + QLatin1Char('/') + core),
                     QString());
        };
        staysSettled();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(log.contains(QStringLiteral("Mod @core of repository Test with key ") + testKey
                             + QStringLiteral(" is not synchronised: its folder ") + downloads
                             + QStringLiteral("/@core is the folder of mod @core of repository Main with key ") + mainKey));
        QVERIFY(log.contains(QStringLiteral("Removing the saved state of ") + testKey.toLower()));
        QVERIFY(destroy(model));

        // The next start: the holder from its saved state, the other as before.
        log.clear();
        model = startModel(community, doc);
        staysSettled();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(community.server.requestCount(mainRoute), 1);
        QVERIFY(!log.contains(QStringLiteral("Removing conflicting")));

        // Listed later, the holder keeps the folder for the run.
        community.publish({doc.at(1), doc.at(0)});
        {
            LogCapture update;
            runPeriodicUpdate(*model);
            QVERIFY2(update.contains(QStringLiteral("Updating repositories")), qPrintable(rowStatuses(*model)));
        }
        staysSettled();
        if (QTest::currentTestFailed())
            return;

        // Gone from the document, it leaves the folder to the other.
        community.publish({doc.at(1), {QStringLiteral("Main"), {}}});
        runPeriodicUpdate(*model);
        QVERIFY(testRow);
        QVERIFY2(TestWait::waitUntil([&] { return testRow->status() == SyncStatus::READY; }, 60000),
                 qPrintable(rowStatuses(*model)));
        QCOMPARE(RigFiles::treeDifference(testSeed.path() + QLatin1Char('/') + core, downloads + QLatin1Char('/') + core),
                 QString());
        QCOMPARE(community.server.requestCount(testRoute), testFetches + 1);
        QVERIFY(destroy(model));
    }

    // On a download folder whose file system ignores letter case (exFAT), a mod named like the
    // patches folder in other letters is the patches folder, and two mods whose names differ only
    // in case share one folder: the first keeps it. Nothing reaches the patches. The same for a
    // download folder there that does not exist yet.
    void caseInsensitiveDownloadFolder()
    {
        QTemporaryDir place;
        QVERIFY(place.isValid());
        ExfatMount exfat(place.path());
        if (!exfat.error().isEmpty())
            QSKIP(qPrintable(QStringLiteral("no exFAT file system to test on: ") + exfat.error()));
        QVERIFY(FolderCase::ignoresCase(exfat.point()));
        QVERIFY(!FolderCase::ignoresCase(place.path()));

        Community community;
        SettingsModel::instance()->setModDownloadPath(exfat.point(), false);
        const QString downloads = SettingsModel::instance()->modDownloadPath();
        QCOMPARE(downloads, exfat.point());
        const QString patch = SettingsModel::instance()->patchesPath() + QStringLiteral("/@core.0.0123abcd.7z");
        QVERIFY(RigFiles::write(patch, "a delta patch"));
        tick(QStringLiteral("Main"), true);
        tick(QStringLiteral("Test"), true);
        QTemporaryDir mainSeed;
        QTemporaryDir testSeed;
        const QString upperRoute = QStringLiteral("/test/@Core.torrent");
        const QString patchesRoute = QStringLiteral("/main/Morvane_Patches.torrent");
        const ModSpec core{QStringLiteral("@core"),
                           community.seededBuild(mainSeed.path(), QStringLiteral("@core"), 81, QStringLiteral("/main/@core.torrent"), 2)};
        const ModSpec upper{QStringLiteral("@Core"), community.seededBuild(testSeed.path(), QStringLiteral("@Core"), 82, upperRoute, 3)};
        const ModSpec patches{QStringLiteral("Morvane_Patches"),
                              community.seededBuild(mainSeed.path(), QStringLiteral("Morvane_Patches"), 83, patchesRoute, 2)};

        LogCapture log;
        std::unique_ptr<TreeModel> model =
            startModel(community, {{QStringLiteral("Main"), {core, patches}}, {QStringLiteral("Test"), {upper}}});
        ModAdapter *coreRow = adapterNamed(repositoryNamed(*model, QStringLiteral("Main")), core.name);
        ModAdapter *patchesRow = adapterNamed(repositoryNamed(*model, QStringLiteral("Main")), patches.name);
        ModAdapter *upperRow = adapterNamed(repositoryNamed(*model, QStringLiteral("Test")), upper.name);
        QVERIFY(coreRow && patchesRow && upperRow);
        const auto settled = [&] {
            return coreRow->status() == SyncStatus::READY
                && upperRow->status() == QStringLiteral("Error: Folder held by mod @core of repository Main")
                && patchesRow->status() == QStringLiteral("Error: Mod folder is the patches folder");
        };
        QVERIFY2(TestWait::waitUntil(settled, 60000), qPrintable(rowStatuses(*model) + QLatin1Char('\n') + logProblems(log)));
        evaluateMods(*model);
        QVERIFY2(settled(), qPrintable(rowStatuses(*model)));
        QVERIFY(!onEngine([&] {
            return syncInstance.load()->folderExists(upper.key) || syncInstance.load()->folderExists(patches.key);
        }));
        QCOMPARE(community.server.requestCount(upperRoute), 0);
        QCOMPARE(community.server.requestCount(patchesRoute), 0);
        QCOMPARE(RigFiles::read(patch), QByteArray("a delta patch"));
        QCOMPARE(RigFiles::treeDifference(mainSeed.path() + QStringLiteral("/@core"), downloads + QStringLiteral("/@core")),
                 QString());
        // The download and mirror folders are judged by the same rule.
        QCOMPARE(OwnFolders::conflict(downloads + QStringLiteral("/MORVANE_PATCHES/old"), OwnFolders::Use::DownloadFolder).text(),
                 QStringLiteral("lies inside the patches folder"));
        QCOMPARE(OwnFolders::conflict(downloads + QStringLiteral("/Morvane_Patches"), OwnFolders::Use::MirrorFolder).text(),
                 QStringLiteral("is the patches folder"));
        QVERIFY(destroy(model));

        // A download folder on that file system that is not made yet (the engine makes it for its
        // first mod) compares names as the file system will, from the first build on.
        const QString later = exfat.point() + QStringLiteral("/later/mods");
        QVERIFY(QDir().mkpath(later));
        SettingsModel::instance()->setModDownloadPath(later, false);
        QCOMPARE(SettingsModel::instance()->modDownloadPath(), later);
        QVERIFY(QDir(exfat.point() + QStringLiteral("/later")).removeRecursively());
        const QString upperBaseRoute = QStringLiteral("/test/@BASE.torrent");
        const ModSpec base{QStringLiteral("@base"),
                           community.seededBuild(mainSeed.path(), QStringLiteral("@base"), 84, QStringLiteral("/main/@base.torrent"), 2)};
        const ModSpec upperBase{QStringLiteral("@BASE"),
                                community.seededBuild(testSeed.path(), QStringLiteral("@BASE"), 85, upperBaseRoute, 3)};
        model = startModel(community, {{QStringLiteral("Main"), {base}}, {QStringLiteral("Test"), {upperBase}}});
        ModAdapter *baseRow = adapterNamed(repositoryNamed(*model, QStringLiteral("Main")), base.name);
        ModAdapter *upperBaseRow = adapterNamed(repositoryNamed(*model, QStringLiteral("Test")), upperBase.name);
        QVERIFY(baseRow && upperBaseRow);
        QVERIFY2(TestWait::waitUntil([&] {
                     return baseRow->status() == SyncStatus::READY
                         && upperBaseRow->status() == QStringLiteral("Error: Folder held by mod @base of repository Main");
                 }, 60000),
                 qPrintable(rowStatuses(*model) + QLatin1Char('\n') + logProblems(log)));
        QCOMPARE(community.server.requestCount(upperBaseRoute), 0);
        QCOMPARE(RigFiles::treeDifference(mainSeed.path() + QStringLiteral("/@base"), later + QStringLiteral("/@base")),
                 QString());
        QVERIFY(destroy(model));
    }

    // The published document changes with every request. One update downloads once and applies
    // that one snapshot whole: its vanished keys and its rebuild agree.
    void oneSnapshotPerUpdate()
    {
        Community community;
        freshDownloadFolder();
        tick(QStringLiteral("R"), false);
        const ModSpec a{QStringLiteral("@a"), community.unservedKey(QStringLiteral("a"))};
        const ModSpec b{QStringLiteral("@b"), community.unservedKey(QStringLiteral("b"))};
        std::unique_ptr<TreeModel> model = startModel(community, {{QStringLiteral("R"), {a, b}}});

        const QByteArray withoutB = community.document({{QStringLiteral("R"), {a}}});
        const QByteArray withB = community.document({{QStringLiteral("R"), {a, b}}});
        // The handler captures by value, so the counter is shared through a pointer that keeps it
        // alive as long as the handler. It is atomic so that the handler may run on another
        // thread.
        auto served = std::make_shared<std::atomic<int>>(0);
        community.server.setHandler(QStringLiteral("/repositories.json"),
                                    [=](const TestHttpServer::Request &) {
                                        TestHttpServer::Response response;
                                        // The first request gets the document without @b, the
                                        // second the one with it, and so on. A second download
                                        // within one update would bring @b back.
                                        response.body = (served->fetch_add(1) % 2 == 0) ? withoutB : withB;
                                        response.contentType = "application/json";
                                        return response;
                                    });
        LogCapture log;
        runPeriodicUpdate(*model);
        QCOMPARE(served->load(), 1);
        QCOMPARE(adapterNames(repositoryNamed(*model, QStringLiteral("R"))), QStringList{QStringLiteral("@a")});
        // The local copy must hold the very bytes of the one snapshot that was applied.
        QCOMPARE(localCopy(), withoutB);
        QVERIFY(destroy(model));
    }

    // A key the new document no longer lists leaves the engine with its saved state; its files
    // stay on disk. A key that only moved to another repository keeps its torrent.
    void vanishedAndMovedKeys()
    {
        Community community;
        const QString downloads = freshDownloadFolder();
        // Both are ticked so that the mods are really downloaded and the engine has torrents to
        // keep or drop.
        tick(QStringLiteral("One"), true);
        tick(QStringLiteral("Two"), true);
        const ModSpec stays{QStringLiteral("@stays"), community.seededMod(QStringLiteral("@stays"), 21)};
        const ModSpec moves{QStringLiteral("@moves"), community.seededMod(QStringLiteral("@moves"), 22)};
        const ModSpec goes{QStringLiteral("@goes"), community.seededMod(QStringLiteral("@goes"), 23)};
        std::unique_ptr<TreeModel> model =
            startModel(community, {{QStringLiteral("One"), {stays, moves, goes}}, {QStringLiteral("Two"), {}}});
        QVERIFY(TestWait::waitUntil([&] { return allRepositoriesReady(*model); }, 60000));
        QPointer<Mod> moved = adapterNamed(repositoryNamed(*model, QStringLiteral("One")), QStringLiteral("@moves"))->mod().data();

        QDir goneFolder(downloads + QStringLiteral("/@goes"));
        const QStringList goneFiles = goneFolder.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        // An empty list would make the later comparison pass without proving anything.
        QVERIFY(!goneFiles.isEmpty());

        // The key moves to the other repository and changes its letter case at the same time, and
        // must still count as the same torrent.
        ModSpec movedUpper = moves;
        movedUpper.key.replace(QStringLiteral("@moves"), QStringLiteral("@MOVES"));
        community.publish({{QStringLiteral("One"), {stays}}, {QStringLiteral("Two"), {movedUpper}}});
        runPeriodicUpdate(*model);

        // The engine drops the torrent on its own thread after the update has returned, so its
        // keys are polled. They are compared in lower case because either spelling of the moved
        // key is acceptable.
        QVERIFY(TestWait::waitUntil([&] {
            const QList<QString> keys = onEngine([] { return syncInstance.load()->folderKeys(); });
            QSet<QString> lower;
            for (const QString &key : keys)
                lower.insert(key.toLower());
            return !lower.contains(goes.key.toLower()) && lower.contains(moves.key.toLower())
                && lower.contains(stays.key.toLower());
        }, 20000));
        QVERIFY(moved);
        // The adapter in the new repository must use the Mod object that existed before the move.
        QCOMPARE(adapterNamed(repositoryNamed(*model, QStringLiteral("Two")), QStringLiteral("@moves"))->mod().data(),
                 moved.data());
        QCOMPARE(goneFolder.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot), goneFiles);

        QVERIFY(destroy(model));
        // The state files of the vanished key went with it; the others were written at shutdown.
        const QStringList state = QDir(SettingsModel::syncDataPath()).entryList(QDir::Files);
        // At least two are expected, for the keys that stayed and moved. The check is not for an
        // exact number because this test does not empty the folder beforehand.
        int fastresume = 0;
        for (const QString &file : state)
            fastresume += file.endsWith(QStringLiteral(".fastresume")) ? 1 : 0;
        QVERIFY2(fastresume >= 2, qPrintable(state.join(QLatin1Char(' '))));
    }

    // A mirror serves every mod, optional ones of unticked repositories too, and mirrors the
    // delta patches once everything is ready, and again after an applied change.
    void mirrorTrigger()
    {
        Community community;
        freshDownloadFolder();
        tick(QStringLiteral("Mirrored"), false);
        const ModSpec plain{QStringLiteral("@plain"), community.seededMod(QStringLiteral("@plain"), 31)};
        const ModSpec extra{QStringLiteral("@extra"), community.seededMod(QStringLiteral("@extra"), 32), true};
        QList<RepoSpec> doc{{QStringLiteral("Mirrored"), {plain, extra}}};
        mirrorMode.store(true);
        std::unique_ptr<TreeModel> model = startModel(community, doc);
        LogCapture log;
        model->tickAllRepositories();
        const QString line = QStringLiteral("All mods downloaded. Mirroring delta patches ...");
        const bool mirrored = TestWait::waitUntil([&] { return log.matching(line).size() == 1; }, 60000);
        QVERIFY2(mirrored, qPrintable(rowStatuses(*model) + QLatin1Char('\n')
                                      + log.records().mid(qMax(0, int(log.records().size()) - 40)).join(QLatin1Char('\n'))));
        QCOMPARE(adapterNamed(repositoryNamed(*model, QStringLiteral("Mirrored")), QStringLiteral("@extra"))->status(),
                 SyncStatus::READY);
        // Later evaluations with everything ready mirror nothing more.
        evaluateModel(*model);
        evaluateModel(*model);
        QCOMPARE(log.matching(line).size(), 1);

        doc[0].password = QStringLiteral("changed");
        community.publish(doc);
        runPeriodicUpdate(*model);
        QVERIFY(TestWait::waitUntil([&] { return log.matching(line).size() == 2; }, 30000));
        QVERIFY(destroy(model));

        // Outside mirror mode nothing is mirrored, and the unticked optional mod stays inactive.
        mirrorMode.store(false);
        log.clear();
        freshDownloadFolder();
        tick(QStringLiteral("Mirrored"), true);
        model = startModel(community, doc);
        QVERIFY(TestWait::waitUntil([&] { return allRepositoriesReady(*model); }, 60000));
        evaluateMods(*model);
        evaluateModel(*model);
        evaluateModel(*model);
        QVERIFY(log.matching(line).isEmpty());
        QCOMPARE(adapterNamed(repositoryNamed(*model, QStringLiteral("Mirrored")), QStringLiteral("@extra"))->status(),
                 SyncStatus::INACTIVE);
        QVERIFY(destroy(model));
    }

    // Shutdown while downloads run: the engine is forgotten before it goes, every mod is
    // destroyed, and the engine's state is written.
    void shutdownWhileDownloading()
    {
        Community community;
        freshDownloadFolder();
        tick(QStringLiteral("Slow"), true);
        // Nobody seeds it: the download runs and never ends.
        const ModSpec big{QStringLiteral("@big"), community.seededMod(QStringLiteral("@big"), 41, 1024 * 1024, false)};
        std::unique_ptr<TreeModel> model = startModel(community, {{QStringLiteral("Slow"), {big}}});
        Repository *repository = repositoryNamed(*model, QStringLiteral("Slow"));
        const bool downloading = TestWait::waitUntil([&] {
            const QString status = adapterNamed(repository, QStringLiteral("@big"))->status();
            return status == SyncStatus::DOWNLOADING || status == SyncStatus::NO_PEERS;
        }, 30000);
        QVERIFY2(downloading, qPrintable(adapterNamed(repository, QStringLiteral("@big"))->status()));

        QDir(SettingsModel::syncDataPath()).removeRecursively();
        QList<QPointer<QObject>> mods;
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(destroy(model, &mods));
        QVERIFY(elapsed.elapsed() < 30000);
        QCOMPARE(mods.size(), 1);
        QVERIFY(!mods.first());
        const QStringList state = QDir(SettingsModel::syncDataPath()).entryList(QDir::Files);
        QVERIFY2(state.filter(QStringLiteral(".fastresume")).size() == 1, qPrintable(state.join(QLatin1Char(' '))));
    }

    // Five hundred mods in twenty repositories: a rebuild of every surviving repository returns
    // promptly, without waiting on the worker thread per adapter.
    void rebuildOfFiveHundredMods()
    {
        Community community;
        freshDownloadFolder();
        QList<RepoSpec> doc;
        for (int r = 0; r < 20; ++r) {
            RepoSpec repo{QStringLiteral("Repo %1").arg(r), {}};
            // Unticked, so 20 times 25 mods exist as objects without one download starting.
            tick(repo.name, false);
            for (int m = 0; m < 25; ++m) {
                const QString name = QStringLiteral("@mod_%1_%2").arg(r).arg(m);
                repo.mods.append({name, community.unservedKey(name)});
            }
            doc.append(repo);
        }
        std::unique_ptr<TreeModel> model = startModel(community, doc);
        // QPointers to every adapter, used at the end to prove that the rebuild kept all 500 and
        // did not recreate them.
        QList<QPointer<ModAdapter>> adapters;
        for (IRepository *repository : model->repositories()) {
            for (const QSharedPointer<ModAdapter> &adapter : repository->modAdapters())
                adapters.append(adapter.data());
        }
        QCOMPARE(adapters.size(), 500);

        // A new password in each repository means that each of them has a change to apply.
        for (RepoSpec &repo : doc)
            repo.password = QStringLiteral("new");
        community.publish(doc);
        QElapsedTimer elapsed;
        elapsed.start();
        runPeriodicUpdate(*model);
        const qint64 took = elapsed.elapsed();
        qInfo("rebuild of 500 mods: %lld ms", took);
        // Five seconds for 500 adapters is 10 ms each. Blocking on a busy worker thread for every
        // adapter would soon use that up.
        QVERIFY(took < 5000);
        for (const QPointer<ModAdapter> &adapter : std::as_const(adapters))
            QVERIFY(adapter);
        QVERIFY(destroy(model));
    }

    // Folders are only a mod's when spelt exactly as the mod.
    void collidingModDirsCompareExactly()
    {
        Community community;
        freshDownloadFolder();
        tick(QStringLiteral("R"), false);
        std::unique_ptr<TreeModel> model = startModel(
            community, {{QStringLiteral("R"), {{QStringLiteral("@ModA"), community.unservedKey(QStringLiteral("a"))}}}});
        // A folder apart from the download path. The three names differ partly in letter case
        // only, so the test needs a case-sensitive file system.
        QTemporaryDir elsewhere;
        // "@MODA" sorts before "@ModA": a comparison that ignores case would take it.
        for (const QString &name : {QStringLiteral("@MODA"), QStringLiteral("@ModA"), QStringLiteral("@moda_x")})
            QDir(elsewhere.path()).mkdir(name);
        QCOMPARE(model->collidingModDirs(elsewhere.path()), QStringList{QStringLiteral("@ModA")});
        // A folder that does not exist gives an empty list.
        QVERIFY(model->collidingModDirs(elsewhere.filePath(QStringLiteral("missing"))).isEmpty());
        QVERIFY(destroy(model));
    }

    // At shutdown the inactive "@" folders are reported with a command that keeps every path one
    // shell word; nothing is deleted.
    void inactiveFolderReport()
    {
        Community community;
        const QString downloads = freshDownloadFolder();
        // The repository is unticked, which makes its "@in active" folder inactive. "@it's" is in
        // no repository but is reported too, while "morvane_patches" has no "@" and must be left
        // out.
        tick(QStringLiteral("Off"), false);
        for (const QString &name : {QStringLiteral("@in active"), QStringLiteral("@it's"), QStringLiteral("morvane_patches")})
            QDir(downloads).mkpath(name);
        // 1.5 GB of sparse file: reported as 1 GB (10^9 bytes, fraction dropped).
        QFile big(downloads + QStringLiteral("/@in active/data.bin"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(1500000000));
        big.close();
        std::unique_ptr<TreeModel> model = startModel(
            community, {{QStringLiteral("Off"), {{QStringLiteral("@in active"), community.unservedKey(QStringLiteral("x"))}}}});
        // The report is written during shutdown, so capturing has to begin before destroy.
        LogCapture log;
        QVERIFY(destroy(model));
        QVERIFY(log.contains(QStringLiteral("Inactive mods are using: 1 GB")));
        // The "--" ends the options of rm, so whatever follows is taken as a path.
        const QStringList command = log.matching(QStringLiteral("Run this command to delete inactive mods: rm -r --"));
        QCOMPARE(command.size(), 1);
        QVERIFY(command.first().contains(QLatin1Char('\'') + downloads + QStringLiteral("/@in active'")));
        // Within single quotes a quote cannot be escaped. The quoting is closed, an escaped quote
        // added and the quoting opened again, so @it's becomes @it'\''s in the shell.
        QVERIFY(command.first().contains(QLatin1Char('\'') + downloads + QStringLiteral("/@it'\\''s'")));
        QVERIFY(!command.first().contains(QStringLiteral("morvane_patches")));
        QVERIFY(QFileInfo::exists(downloads + QStringLiteral("/@in active/data.bin")));
    }

    void shellQuoting_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "/m/@a" << "'/m/@a'";
        QTest::newRow("blank") << "/m/@a b" << "'/m/@a b'";
        QTest::newRow("quote") << "/m/@a'b" << "'/m/@a'\\''b'";
        // Single quotes keep the shell from expanding the variable and the star.
        QTest::newRow("dollar and star") << "/m/@$HOME*" << "'/m/@$HOME*'";
        // A newline switches to the $'...' form, which keeps the command on one line of the log.
        // The shell reads two hex digits after \x, so the "b" behind 0a remains a letter.
        QTest::newRow("newline") << "/m/@a\nb" << "$'/m/@a\\x0ab'";
    }
    void shellQuoting()
    {
        QFETCH(QString, path);
        QFETCH(QString, quoted);
        QCOMPARE(shellQuoted(path), quoted);
    }

    void removeContainedAndFind()
    {
        // Both copies of a.7z go, although the second list names the file with a folder in front.
        // The entry without a match stays.
        QCOMPARE(removeContained({QStringLiteral("a.7z"), QStringLiteral("b.7z"), QStringLiteral("a.7z")},
                                 {QStringLiteral("patches/a.7z")}),
                 QStringList{QStringLiteral("b.7z")});
        QList<QSharedPointer<Repository>> repositories;
        repositories.append(QSharedPointer<Repository>(new Repository(QStringLiteral("Main"), QString(), 0u, QString())));
        // Names are compared with exact case, and a failed search gives a null pointer.
        QVERIFY(!findRepositoryByName(QStringLiteral("main"), repositories));
        QCOMPARE(findRepositoryByName(QStringLiteral("Main"), repositories), repositories.first());
    }
};

// A main of its own sets the variable before the application object and the test exist. The
// temporary folder is declared first and so is removed last, after both of them are gone.
int main(int argc, char *argv[])
{
    QTemporaryDir home;
    qputenv("MORVANE_HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);
    TestTreeModel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_treemodel.moc"
