// Costs of the guarded file operations on a mod-sized tree: every removal runs the safe-path
// check, which reads the settings and the folder discovery anew.
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <boost/log/core.hpp>

#include "foundation/FileUtils.h"
#include "foundation/SettingsModel.h"

namespace {
// Spreads the files over up to 50 folders by index: file 123 becomes addons/23/file123.pbo. The
// default 10000 files make 200 per folder.
void fill(const QString &root, int files, int size)
{
    const QByteArray bytes(size, 'x');
    for (int i = 0; i < files; ++i) {
        const QString path = QStringLiteral("%1/addons/%2/file%3.pbo").arg(root).arg(i % 50).arg(i);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    }
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir base;
    // Set before the first use of the settings, so they belong to the temporary folder and not to
    // the user's own.
    qputenv("MORVANE_HOME", base.filePath(QStringLiteral("program")).toLocal8Bit());
    // Keeps the cost of writing log records out of the timings.
    boost::log::core::get()->set_logging_enabled(false);

    const int files = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    const QString mods = base.filePath(QStringLiteral("mods"));
    QDir().mkpath(mods);
    // The tree to be removed lies below this download folder, which the settings now name.
    SettingsModel::instance()->setModDownloadPath(mods, false);
    const QString tree = mods + QStringLiteral("/@mod");
    fill(tree, files, 4096);

    QElapsedTimer timer;
    timer.start();
    const qint64 size = FileUtils::dirSize(tree);
    std::printf("dirSize: %d files, %lld bytes, %lld ms\n", files, static_cast<long long>(size),
                static_cast<long long>(timer.elapsed()));

    timer.restart();
    FileUtils::copy(tree, mods + QStringLiteral("/@copy"));
    std::printf("copy: %lld ms\n", static_cast<long long>(timer.elapsed()));

    timer.restart();
    FileUtils::filesEqual(tree + QStringLiteral("/addons/0/file0.pbo"), mods + QStringLiteral("/@copy/addons/0/file0.pbo"));
    QStringList paths;
    // Must build the same paths as fill, or the removal would be timed on files that do not exist.
    for (int i = 0; i < files; ++i)
        paths << QStringLiteral("%1/addons/%2/file%3.pbo").arg(tree).arg(i % 50).arg(i);
    timer.restart();
    FileUtils::safeRemove(paths);
    const qint64 removeMs = timer.elapsed();
    // Milliseconds times 1000 give microseconds: 250 ms for 10000 files print as 25.0 us. Zero
    // files print 0.0 instead of dividing by zero.
    std::printf("safeRemove: %d files, %lld ms (%.1f us per guarded removal)\n", files,
                static_cast<long long>(removeMs), files ? 1000.0 * removeMs / files : 0.0);

    timer.restart();
    // Has to follow the removal of the files, which leaves the folders empty.
    FileUtils::removeEmptyDirs(tree);
    std::printf("removeEmptyDirs: %lld ms\n", static_cast<long long>(timer.elapsed()));
    return 0;
}
