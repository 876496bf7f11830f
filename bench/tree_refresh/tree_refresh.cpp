// One refresh of every row of the repository tree, as the window does each second, for 500 rows
// whose status and progress change every time; beside it the floor: the same texts written into
// a plain tree of as many rows. Rows are repository rows (tick box and two buttons each), the
// heaviest kind. Measured with the window shown, the repaint that follows included.
//
//     QT_QPA_PLATFORM=offscreen ./bench/tree_refresh/tree_refresh
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "FakeRows.h"
#include "model/SyncStatus.h"
#include "shell/gui/MainWindow.h"
#include "shell/gui/MvTreeWidget.h"

namespace {
constexpr int rows = 500;
constexpr int rounds = 30;

const QString statuses[] = {SyncStatus::DOWNLOADING, SyncStatus::CHECKING, SyncStatus::READY, SyncStatus::QUEUED};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds of one call of `refresh` plus the repaint it causes.
template <typename Refresh>
double timed(Refresh refresh)
{
    QElapsedTimer timer;
    timer.start();
    refresh();
    QCoreApplication::processEvents();
    return timer.nsecsElapsed() / 1e6;
}
} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("MORVANE_HOME", home.path().toLocal8Bit());
    QApplication app(argc, argv);

    std::vector<std::unique_ptr<FakeRepository>> repositories;
    QList<IRepository *> list;
    for (int i = 0; i < rows; ++i) {
        repositories.push_back(std::make_unique<FakeRepository>(QStringLiteral("Repository %1").arg(i)));
        list << repositories.back().get();
    }
    MainWindow window;
    window.resize(1000, 800);
    window.show();
    QElapsedTimer build;
    build.start();
    window.treeWidget()->setRepositories(list);
    QCoreApplication::processEvents();
    const double buildMs = build.nsecsElapsed() / 1e6;

    QTreeWidget plain;
    plain.setColumnCount(7);
    plain.setUniformRowHeights(true);
    plain.resize(1000, 800);
    plain.show();
    std::vector<QTreeWidgetItem *> plainRows;
    for (int i = 0; i < rows; ++i)
        plainRows.push_back(new QTreeWidgetItem(&plain, QStringList{QString(), QStringLiteral("Repository %1").arg(i)}));
    QCoreApplication::processEvents();

    std::vector<double> treeMs;
    std::vector<double> plainMs;
    for (int round = 0; round < rounds; ++round) {
        const QString status = statuses[round % 4];
        const QString progress = QStringLiteral("%1/1000").arg(round);
        for (auto &repository : repositories) {
            repository->setStatus(status);
            repository->setProgress(progress);
        }
        treeMs.push_back(timed([&] { window.treeWidget()->update(); }));
        plainMs.push_back(timed([&] {
            for (QTreeWidgetItem *row : plainRows) {
                row->setText(2, status);
                row->setText(3, progress);
            }
        }));
    }

    std::printf("rows: %d, rows built in %.1f ms\n", rows, buildMs);
    std::printf("refresh of every row (median of %d): %.2f ms  (budget 20 ms)\n", rounds, median(treeMs));
    std::printf("floor, the same texts into a plain tree:  %.2f ms\n", median(plainMs));
    return 0;
}
