// The desktop program's start-up with a document of 500 mods in 20 repositories and their saved
// state: the real executable on the offscreen platform, its time to the window shown, to every
// repository "Ready", and its resident memory; then, in this process with the program's own
// start-up, the time of one refresh of every row, steady and on the way to "Ready". Beside them,
// in the same run: a bare Qt window started in a fresh process (its time and memory) and a bare
// QTreeWidget with as many rows, its texts set unchanged and changed.
//
// Run inside a loopback-only network namespace:
//     unshare -n sh -c 'ip link set lo up; exec ./bench/desktop_startup/desktop_startup [mods] [repositories]'
// BENCH_KEEP=1 in the environment keeps the working folder and the program's logs.
#include <algorithm>
#include <csignal>
#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTime>
#include <QTreeWidget>

#include "ProgramRun.h"
#include "TestHttpServer.h"
#include "TestSeeder.h"
#include "model/IRepository.h"
#include "model/ModAdapter.h"
#include "model/TreeModel.h"
#include "shell/Desktop.h"
#include "shell/StartUp.h"
#include "shell/gui/MainWindow.h"

using namespace ProgramRun;

namespace {

const char bareWindowOption[] = "--bare-window";

qint64 statusValueKiB(qint64 pid, const QByteArray &field)
{
    const QList<QByteArray> lines = readTestFile(QString("/proc/%1/status").arg(pid)).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// The time of day a log line carries.
QTime lineTime(const QString &line)
{
    return QTime::fromString(line.left(12), "hh:mm:ss.zzz");
}

QString firstLine(const QString &log, const QString &text)
{
    for (const QString &line : logLines(log)) {
        if (line.contains(text))
            return line;
    }
    return {};
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

double maximum(const QList<double> &values)
{
    return values.isEmpty() ? -1 : *std::max_element(values.cbegin(), values.cend());
}

int bareWindow(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(800, 600);
    window.show();
    QCoreApplication::processEvents();
    std::printf("shown %lld\n", statusValueKiB(QCoreApplication::applicationPid(), "VmRSS"));
    std::fflush(stdout);
    return 0;
}

struct Run
{
    qint64 windowMs = -1;
    qint64 readyMs = -1;
    qint64 rssKiB = -1;
    qint64 peakKiB = -1;
    bool ended = false;
};

Run runProgram(const QString &home, const QStringList &readyLines, const QString &stem)
{
    Run run;
    const QString log = home + "/morvane.log";
    QFile::remove(log);
    QProcess program;
    const QTime started = QTime::currentTime();
    start(program, MORVANE_EXECUTABLE, {}, environment(home), stem);
    if (!program.waitForStarted(30000))
        return run;
    const bool ready = TestWait::waitUntil([&] {
        if (program.state() != QProcess::Running)
            return true;
        const QString text = QString::fromUtf8(readTestFile(log));
        return std::all_of(readyLines.cbegin(), readyLines.cend(),
                           [&](const QString &line) { return text.contains(line); });
    }, 900000);
    if (ready && program.state() == QProcess::Running) {
        run.rssKiB = statusValueKiB(program.processId(), "VmRSS");
        run.peakKiB = statusValueKiB(program.processId(), "VmHWM");
        run.windowMs = started.msecsTo(lineTime(firstLine(log, "Window shown")));
        QTime last;
        for (const QString &line : readyLines)
            last = std::max(last, lineTime(firstLine(log, line)));
        run.readyMs = started.msecsTo(last);
    }
    sendSignal(program, SIGTERM);
    run.ended = program.waitForFinished(300000) && program.exitCode() == 0;
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && qstrcmp(argv[1], bareWindowOption) == 0)
        return bareWindow(argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int modCount = argc > 1 ? QByteArray(argv[1]).toInt() : 500;
    const int repositoryCount = argc > 2 ? QByteArray(argv[2]).toInt() : 20;
    QTemporaryDir root;
    if (!root.isValid() || modCount <= 0 || repositoryCount <= 0)
        return 1;
    if (qEnvironmentVariableIsSet("BENCH_KEEP")) {
        root.setAutoRemove(false);
        std::printf("Working in %s\n", qPrintable(root.path()));
    }

    // The mods are complete in the download folder; the first run adds them from their torrent
    // files, checks them and saves their state, which the measured runs start from.
    const QString home = root.filePath("home");
    const QString downloads = home + "/mods";
    TestHttpServer http;
    if (!http.listen())
        return 1;
    std::printf("Writing %d mods in %d repositories ...\n", modCount, repositoryCount);
    std::fflush(stdout);
    QList<QJsonArray> modLists(repositoryCount);
    for (int i = 0; i < modCount; ++i) {
        const QString name = QString("@mod_%1").arg(i, 3, 10, QLatin1Char('0'));
        ModFolderLayout layout;
        layout.seed = quint32(i + 1);
        layout.dataBytes = 64 * 1024;
        layout.dataFiles = 2;
        const QByteArray torrent = TestSeeder::makeModFolder(downloads, name, layout);
        const QString route = "/torrents/" + name + ".torrent";
        http.setRoute(route, torrent);
        qint64 size = 0;
        for (qint64 bytes : TestSeeder::torrentFiles(torrent))
            size += bytes;
        modLists[i * repositoryCount / modCount].append(
            QJsonObject{{"name", name}, {"key", http.url(route)}, {"fileSize", size}, {"optional", false}});
    }
    QJsonArray repositories;
    QVariantMap ticks;
    QStringList readyLines;
    for (int r = 0; r < repositoryCount; ++r) {
        const QString name = QString("Repository %1").arg(r, 2, 10, QLatin1Char('0'));
        repositories.append(QJsonObject{{"name", name}, {"serverAddress", "127.0.0.1"}, {"serverPort", 2302 + r},
                                        {"battlEyeEnabled", false}, {"mods", modLists.at(r)}});
        ticks.insert(name + "/checked", true);
        readyLines << "Status of repository " + name + ": Ready";
    }
    if (!writeHome(home, QJsonDocument(QJsonObject{{"repositories", repositories}}).toJson(), ticks))
        return 1;

    std::printf("First start: adding and checking every mod, saving the state ...\n");
    std::fflush(stdout);
    const Run first = runProgram(home, readyLines, root.filePath("first"));
    const int saved = QDir(home + "/settings/sync").entryList({"*.fastresume"}, QDir::Files).size();
    QList<Run> runs;
    for (int i = 0; i < 3; ++i)
        runs << runProgram(home, readyLines, root.filePath(QString("run%1").arg(i)));

    // A bare Qt window in a fresh process: the floor of any start-up on this machine.
    QElapsedTimer timer;
    timer.start();
    QProcess bare;
    bare.start(QCoreApplication::applicationFilePath(), {bareWindowOption});
    TestWait::waitUntil([&] { return bare.canReadLine() || bare.state() == QProcess::NotRunning; }, 60000);
    const qint64 bareMs = timer.elapsed();
    const QByteArray bareLine = bare.readLine().trimmed();
    bare.waitForFinished(30000);
    const qint64 bareRssKiB = bareLine.startsWith("shown ") ? bareLine.mid(6).toLongLong() : -1;

    // One refresh of every row, with the program's own start-up in this process; refreshed by hand
    // every 100 ms on the way to "Ready" too, while the texts change.
    qputenv("MORVANE_HOME", home.toUtf8());
    auto *window = new MainWindow;
    TreeModel *model = generalInit(window);
    showDesktop(window, model);
    int rows = 0;
    QList<double> changingMs;
    QElapsedTimer sinceRefresh;
    sinceRefresh.start();
    TestWait::waitUntil([&] {
        if (sinceRefresh.elapsed() >= 100) {
            timer.restart();
            QMetaObject::invokeMethod(window, "update", Qt::DirectConnection);
            changingMs << double(timer.nsecsElapsed()) / 1e6;
            sinceRefresh.restart();
        }
        rows = 0;
        bool ready = true;
        for (IRepository *repository : model->repositories()) {
            rows += 1 + int(repository->modAdapters().size());
            ready = ready && repository->status() == QStringLiteral("Ready");
        }
        return ready;
    }, 600000);
    QList<double> steadyMs;
    for (int i = 0; i < 100; ++i) {
        timer.restart();
        QMetaObject::invokeMethod(window, "update", Qt::DirectConnection);
        steadyMs << double(timer.nsecsElapsed()) / 1e6;
    }
    shutDownDesktop(window, model, 0);

    // The same number of rows of a bare tree, two texts set on each.
    QTreeWidget tree;
    tree.setColumnCount(7);
    QList<QTreeWidgetItem *> items;
    for (int i = 0; i < rows; ++i)
        items << new QTreeWidgetItem(&tree, QStringList{"", QString("row %1").arg(i), "Ready", "1 / 1", "1 MB"});
    tree.show();
    QList<double> bareSteadyMs;
    QList<double> bareChangingMs;
    for (int i = 0; i < 100; ++i) {
        timer.restart();
        for (QTreeWidgetItem *item : std::as_const(items)) {
            item->setText(2, "Ready");
            item->setText(3, "1 / 1");
        }
        bareSteadyMs << double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        for (QTreeWidgetItem *item : std::as_const(items)) {
            item->setText(2, i % 2 ? "Ready" : "Checking...");
            item->setText(3, QString::number(i));
        }
        bareChangingMs << double(timer.nsecsElapsed()) / 1e6;
    }

    std::printf("\n%d mods in %d repositories, %d saved torrent states (first start %lld ms to all Ready)\n",
                modCount, repositoryCount, saved, first.readyMs);
    for (int i = 0; i < runs.size(); ++i) {
        const Run &run = runs.at(i);
        std::printf("start %d: window shown %5lld ms (goal < 2000), all Ready %6lld ms, resident %6.1f MB "
                    "(peak %6.1f, goal < 200), ended with 0: %s\n",
                    i + 1, run.windowMs, run.readyMs, double(run.rssKiB) / 1024.0, double(run.peakKiB) / 1024.0,
                    run.ended ? "yes" : "no");
    }
    std::printf("bare Qt window in a fresh process: shown %lld ms, resident %.1f MB\n", bareMs,
                double(bareRssKiB) / 1024.0);
    std::printf("refresh of %d rows, steady: median %.2f ms, max %.2f ms (goal < 20); bare tree, same texts: "
                "median %.2f ms\n",
                rows, median(steadyMs), maximum(steadyMs), median(bareSteadyMs));
    std::printf("refresh of %d rows on the way to Ready: median %.2f ms, max %.2f ms over %lld refreshes; bare "
                "tree, two new texts per row: median %.2f ms\n",
                rows, median(changingMs), maximum(changingMs), qint64(changingMs.size()), median(bareChangingMs));
    return 0;
}
