#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "LogCapture.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestTracker.h"
#include "TestWait.h"
#include "foundation/Global.h"
#include "foundation/SettingsModel.h"
#include "sync/LibTorrentApi.h"

// The engine as the program runs it: built on the test's main thread, moved to the process-wide
// worker thread, bound to loopback only. Every engine call goes through on(), which runs it on
// the worker thread and waits with a limit.
class EngineRig final
{
public:
    EngineRig()
    {
        m_thread.setObjectName(QStringLiteral("Morvane worker thread"));
        m_thread.start();
        workerThread.store(&m_thread);
    }

    ~EngineRig()
    {
        stop();
        m_thread.quit();
        m_thread.wait(30000);
        workerThread.store(nullptr);
    }

    EngineRig(const EngineRig &) = delete;
    EngineRig &operator=(const EngineRig &) = delete;

    // Builds the engine and waits for its worker-side initialisation.
    bool start(const QList<QString> *deltaUrls = nullptr)
    {
        stop();
        {
            QMutexLocker locker(&m_mutex);
            m_added.clear();
        }
        LibTorrentApi::setSessionOptions(m_options);
        m_engine = deltaUrls ? new LibTorrentApi(*deltaUrls) : new LibTorrentApi();
        QObject::connect(m_engine, &LibTorrentApi::folderAdded, m_engine, [this](const QString &key) {
            QMutexLocker locker(&m_mutex);
            m_added.append(key);
        }, Qt::DirectConnection);
        if (!TestWait::waitUntil([this] { return m_engine->ready(); }, 15000))
            return false;
        // Short time limits keep the failure tests quick.
        return TestWait::runOn(&m_thread, [this] {
            m_engine->setFetchTimeout(m_fetchTimeoutMs);
            if (m_diskRetryMs > 0)
                m_engine->setDiskRetryInterval(m_diskRetryMs);
        });
    }

    // Deletes the engine on its thread, as the program's deferred deletion does.
    void stop()
    {
        if (!m_engine)
            return;
        LibTorrentApi *engine = m_engine;
        m_engine = nullptr;
        TestWait::runOn(&m_thread, [engine] { delete engine; }, 90000);
    }

    // Runs the function on the worker thread and deletes the engine in the same call, so that
    // nothing queued meanwhile (a check's completion, an alert tick) reaches the engine first.
    void stopRightAfter(const std::function<void(LibTorrentApi *)> &last)
    {
        if (!m_engine)
            return;
        LibTorrentApi *engine = m_engine;
        m_engine = nullptr;
        TestWait::runOn(&m_thread, [engine, &last] {
            last(engine);
            delete engine;
        }, 90000);
    }

    template <typename F>
    auto on(F &&function, int timeoutMs = 20000)
    {
        return TestWait::runOn(&m_thread, std::forward<F>(function), timeoutMs);
    }

    LibTorrentApi *engine() const { return m_engine; }
    QThread *thread() { return &m_thread; }

    int addedCount(const QString &key) const
    {
        QMutexLocker locker(&m_mutex);
        return m_added.count(key);
    }

    void setFetchTimeout(int ms) { m_fetchTimeoutMs = ms; }
    // For the next start: the first wait before files that failed are tried again.
    void setDiskRetryInterval(int ms) { m_diskRetryMs = ms; }
    // For the next start; loopback only unless a test narrows it further.
    void setSessionOptions(const SessionOptions &options) { m_options = options; }

    // Waits until the engine says the folder is ready.
    bool waitReady(const QString &key, int timeoutMs = 60000)
    {
        return TestWait::waitUntil([&] { return on([&] { return m_engine->folderReady(key); }); }, timeoutMs);
    }

    // Waits until a check of the key has ended and the engine has the folder complete again.
    bool waitRepaired(const QString &key, int timeoutMs)
    {
        return TestWait::waitUntil([&] {
            return on([&] { return !m_engine->folderChecking(key) && m_engine->folderReady(key); });
        }, timeoutMs);
    }

private:
    QThread m_thread;
    LibTorrentApi *m_engine = nullptr;
    mutable QMutex m_mutex;
    QStringList m_added;
    int m_fetchTimeoutMs = 3000;
    int m_diskRetryMs = 0;
    SessionOptions m_options = SessionOptions::loopbackOnly();
};

// Fails the running test with the expression and its place, and returns false from the function.
#define RIG_VERIFY(condition) \
    if (!QTest::qVerify(static_cast<bool>(condition), #condition, "", __FILE__, __LINE__)) \
        return false

// What most engine tests start from: a home of their own, a seeder that a loopback tracker hands
// out as the one peer, a server for the torrent files, and the engine rig.
struct EngineFixture
{
    QTemporaryDir home;
    QTemporaryDir seedRoot;
    std::unique_ptr<QTemporaryDir> downloads; // made afresh by restart()
    TestHttpServer http;
    std::unique_ptr<TestTracker> tracker;
    std::unique_ptr<TestSeeder> seeder;
    std::unique_ptr<EngineRig> rig;

    // Once per test case: MORVANE_HOME set to the home, delta patching off, tracker and seeder
    // running. The engine is started by restart().
    bool start()
    {
        RIG_VERIFY(home.isValid() && seedRoot.isValid());
        qputenv("MORVANE_HOME", home.path().toUtf8());
        SettingsModel::instance()->setDeltaPatchingEnabled(false);
        RIG_VERIFY(http.listen());
        tracker = std::make_unique<TestTracker>(http, 1);
        seeder = std::make_unique<TestSeeder>();
        RIG_VERIFY(seeder->port() != 0);
        tracker->addFixedPeer(seeder->port());
        rig = std::make_unique<EngineRig>();
        return true;
    }

    // Empty Arma 3 and TeamSpeak 3 folders in the home for the mods' completion work.
    bool makeGameFolders()
    {
        RIG_VERIFY(QDir().mkpath(home.path() + "/arma3") && QDir().mkpath(home.path() + "/ts3"));
        SettingsModel::instance()->setArma3Path(home.path() + "/arma3");
        SettingsModel::instance()->setTeamSpeak3Path(home.path() + "/ts3");
        return true;
    }

    // Before each test: an empty download folder, no engine state left, the engine started.
    bool restart(int fetchTimeoutMs)
    {
        downloads = std::make_unique<QTemporaryDir>();
        RIG_VERIFY(downloads->isValid());
        SettingsModel::instance()->setModDownloadPath(downloads->path(), false);
        QDir(SettingsModel::syncDataPath()).removeRecursively();
        rig->setFetchTimeout(fetchTimeoutMs);
        RIG_VERIFY(rig->start());
        return true;
    }
};

#undef RIG_VERIFY

// The warnings and errors of a capture, one shortened line each, for failure messages.
inline QString logProblems(const LogCapture &log)
{
    QStringList lines;
    for (const QString &severity : {QStringLiteral("warning"), QStringLiteral("error")}) {
        for (const QString &record : log.withSeverity(severity))
            lines << record.simplified().left(300);
    }
    return lines.join('\n');
}

namespace RigFiles {

inline QStringList relativeFiles(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

inline QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Empty when both folders hold the same files with the same bytes; else what differs.
inline QString treeDifference(const QString &expected, const QString &actual)
{
    const QStringList want = relativeFiles(expected);
    const QStringList have = relativeFiles(actual);
    if (want != have)
        return QStringLiteral("files differ: want %1, have %2").arg(want.join(','), have.join(','));
    for (const QString &file : want) {
        if (read(expected + '/' + file) != read(actual + '/' + file))
            return QStringLiteral("bytes of %1 differ").arg(file);
    }
    return {};
}

inline bool write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Flips one byte in the middle of the file, keeping its size.
inline bool corrupt(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || file.size() == 0)
        return false;
    const qint64 at = file.size() / 2;
    file.seek(at);
    char byte = 0;
    file.getChar(&byte);
    file.seek(at);
    return file.putChar(char(byte ^ 0x5a));
}

// A byte changed behind the engine's back, the file's size and modification time kept: only a
// hash of the file finds it.
inline bool corruptKeepingTime(const QString &path)
{
    const QDateTime modified = QFileInfo(path).lastModified();
    if (!corrupt(path))
        return false;
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(modified, QFileDevice::FileModificationTime);
}

inline bool copyTree(const QString &from, const QString &to)
{
    for (const QString &file : relativeFiles(from)) {
        QDir().mkpath(QFileInfo(to + '/' + file).absolutePath());
        if (!QFile::copy(from + '/' + file, to + '/' + file))
            return false;
    }
    return QDir().mkpath(to);
}

// The largest file below the folder (a data file of a generated mod).
inline QString largestFile(const QString &root)
{
    QString largest;
    qint64 size = -1;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).size() > size) {
            size = QFileInfo(path).size();
            largest = path;
        }
    }
    return largest;
}

} // namespace RigFiles
