// The end of the process while the engine's libtorrent session is still ending: a tracker on
// loopback answers every announce but the stopped one, which it holds, and the engine's
// shutdown deadline is short, so the session outlasts the shutdown.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "ProgramRun.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "TestWait.h"
#include "foundation/Global.h"
#include "foundation/MorvaneLogger.h"
#include "foundation/SettingsModel.h"
#include "shell/Shutdown.h"
#include "sync/LibTorrentApi.h"

namespace {

const char childOption[] = "--child";
constexpr int childExitCode = 5;

// An HTTP tracker on plain sockets, so that it can outlive Qt: it answers each announce with no
// peers and holds each stopped announce open without an answer until it is destroyed (or the
// process ends).
class StoppedAnnounceHolder final
{
public:
    StoppedAnnounceHolder()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 16) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_loop = std::thread([this] { serve(); });
    }

    ~StoppedAnnounceHolder()
    {
        // Wakes the accept; the held connections close, which the session's end waits for.
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_loop.joinable())
            m_loop.join();
        ::close(m_listener);
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const int held : m_held)
            ::close(held);
        // As slow as the destructors of a real program's libraries, so that whatever the
        // session's thread does once its end is free happens while the statics go.
        if (!m_held.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    StoppedAnnounceHolder(const StoppedAnnounceHolder &) = delete;
    StoppedAnnounceHolder &operator=(const StoppedAnnounceHolder &) = delete;

    QString announceUrl() const { return QStringLiteral("http://127.0.0.1:%1/announce").arg(m_port); }
    int answered() const { return m_answered.load(); }

private:
    void serve()
    {
        for (;;) {
            const int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                return;
            std::string request;
            char buffer[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, std::size_t(got));
            }
            if (request.find("event=stopped") != std::string::npos) {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_held.push_back(connection);
                continue;
            }
            static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 27\r\n"
                                         "Connection: close\r\n\r\nd8:intervali1800e5:peers0:e";
            [[maybe_unused]] const ssize_t sent = ::write(connection, answer, sizeof answer - 1);
            ::close(connection);
            ++m_answered;
        }
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_loop;
    std::mutex m_mutex;
    std::vector<int> m_held;
    std::atomic<int> m_answered{0};
};

// Writes a marker file when the process runs its static destructors past this point.
struct DestructorMarker
{
    ~DestructorMarker() { std::fclose(std::fopen("destructors-ran", "w")); }
};

// The program's own end, in a child process: the engine on the worker thread with one seeding
// torrent, deleted there as the model deletes it, then the shutdown's wait for the worker thread.
// The child's working directory is its folder (log, settings, downloads).
int runChild(int argc, char *argv[], const QString &mode)
{
    // "ends at exit": the stopped announce is let go while the static destructors run, after
    // those of the log (built later, so destroyed earlier), so the session's thread finishes its
    // end and logs it in the middle of them. Otherwise it is held to the last moment of the
    // process.
    StoppedAnnounceHolder *tracker = nullptr;
    if (mode == QLatin1String("ends at exit")) {
        static StoppedAnnounceHolder released;
        tracker = &released;
    } else {
        tracker = new StoppedAnnounceHolder;
    }

    QCoreApplication application(argc, argv);
    MorvaneLogger logger;
    logger.init();
    static DestructorMarker marker;

    SettingsModel *settings = SettingsModel::instance();
    settings->setDeltaPatchingEnabled(false);
    const QString downloads = QDir::currentPath() + QStringLiteral("/mods");
    QDir().mkpath(downloads);
    settings->setModDownloadPath(downloads, false);
    ModFolderLayout layout;
    layout.trackerUrl = tracker->announceUrl();
    layout.dataBytes = 64 * 1024;
    const QByteArray torrent = TestSeeder::makeModFolder(downloads, QStringLiteral("@mod"), layout);
    TestHttpServer files;
    files.listen();
    files.setRoute(QStringLiteral("/mod.torrent"), torrent);
    const QString key = files.url(QStringLiteral("/mod.torrent"));

    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("Morvane worker thread"));
    workerThread.store(thread);
    thread->start();
    LibTorrentApi::setSessionOptions(SessionOptions::loopbackOnly());
    auto *engine = new LibTorrentApi();
    if (!TestWait::waitUntil([engine] { return engine->ready(); }, 20000))
        return 90;
    const int deadlineMs = mode == QLatin1String("ends in time") ? 30000 : 300;
    QMetaObject::invokeMethod(engine, [engine, key, deadlineMs] {
        engine->setShutdownDeadline(deadlineMs);
        engine->addFolder(key, QStringLiteral("@mod"));
    }, Qt::BlockingQueuedConnection);
    // Announced and answered: the torrent will send a stopped announce when the session ends.
    if (!TestWait::waitUntil([tracker] { return tracker->answered() > 0; }, 30000))
        return 91;
    if (mode == QLatin1String("ends in time"))
        delete tracker;

    QMetaObject::invokeMethod(engine, [engine] { delete engine; }, Qt::BlockingQueuedConnection);
    stopWorkerThread(childExitCode, 20000);
    return childExitCode;
}

} // namespace

class TestSessionEnding : public QObject
{
    Q_OBJECT

private slots:
    void processEndsWithItsCodeWhileTheSessionEnds_data();
    void processEndsWithItsCodeWhileTheSessionEnds();
};

void TestSessionEnding::processEndsWithItsCodeWhileTheSessionEnds_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("runs");
    QTest::newRow("the session ends in time") << "ends in time" << 1;
    QTest::newRow("the session is still ending at the end") << "still ending" << 1;
    // The crash this guards against is a race: several runs.
    QTest::newRow("the session ends during the static destructors") << "ends at exit" << 3;
}

// A session that outlasts the shutdown's deadline must not take the process down with it: the
// process ends with its exit code, its log complete up to "Safe subpaths: ", and it runs no
// static destructor (Boost.Log's core among them) while the session's thread may still log.
// A session that ended in time leaves the ordinary way.
void TestSessionEnding::processEndsWithItsCodeWhileTheSessionEnds()
{
    QFETCH(QString, mode);
    QFETCH(int, runs);
    for (int run = 0; run < runs; ++run) {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QProcess child;
        child.setWorkingDirectory(folder.path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("MORVANE_HOME"), folder.path());
        child.setProcessEnvironment(environment);
        child.setStandardInputFile(QProcess::nullDevice());
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {childOption, mode});
        QVERIFY(child.waitForFinished(120000));
        const QString log = folder.filePath(QStringLiteral("morvane.log"));
        const QStringList lines = ProgramRun::logLines(log);
        const QString context = QStringLiteral("run %1, exit status %2, code %3, last line: %4")
                                    .arg(run).arg(child.exitStatus()).arg(child.exitCode())
                                    .arg(lines.isEmpty() ? QString() : lines.last());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit, qPrintable(context));
        QVERIFY2(child.exitCode() == childExitCode, qPrintable(context));
        QVERIFY2(!lines.isEmpty() && ProgramRun::message(lines.last()).startsWith("Safe subpaths: "),
                 qPrintable(context));
        QVERIFY(ProgramRun::logHas(log, "libtorrent shutdown"));
        if (mode == QLatin1String("ends in time")) {
            QVERIFY(ProgramRun::logHas(log, "Session deleted"));
            QVERIFY(QFileInfo::exists(folder.filePath(QStringLiteral("destructors-ran"))));
        } else {
            QVERIFY(ProgramRun::logHas(log, "The session is still ending at the shutdown's deadline"));
            QVERIFY2(!QFileInfo::exists(folder.filePath(QStringLiteral("destructors-ran"))), qPrintable(context));
        }
    }
}

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], childOption) == 0)
        return runChild(argc, argv, QString::fromUtf8(argv[2]));
    QCoreApplication application(argc, argv);
    TestSessionEnding test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sessionending.moc"
