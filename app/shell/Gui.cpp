#include "shell/Gui.h"

#include <cstdio>

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>

#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/MorvaneLogger.h"
#include "foundation/ProcessMonitor.h"
#include "model/TreeModel.h"
#include "platform/ProgramFolder.h"
#include "shell/DisplayCheck.h"
#include "shell/Shutdown.h"
#include "shell/StartUp.h"
#include "shell/StatusLog.h"
#include "shell/gui/MainWindow.h"
#include "shell/gui/MvTreeWidget.h"

namespace {

// A start-up check failed: nothing is logged yet and no window exists. The text also goes to
// standard error, where a script or a terminal sees it; the box is shown wherever someone can
// close it, and the process ends only once it is closed.
void refuseStart(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
    if (!hasDisplay())
        return;
    QMessageBox box;
    box.setText(text);
    box.exec();
}

// MORVANE_SCREENSHOT names a PNG file the window is saved to as it looks when the event loop ends,
// for runs without anyone watching the screen (end-to-end tests, bug reports).
void saveScreenshot(QWidget *window)
{
    const QString file = QString::fromLocal8Bit(qgetenv("MORVANE_SCREENSHOT"));
    if (file.isEmpty())
        return;
    if (window->grab().save(file, "PNG"))
        LOG_INFO << "Window saved to " << file;
    else
        LOG_WARNING << "Unable to save the window to " << file;
}

} // namespace

int gui(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationVersion(appVersion);

    if (ProcessMonitor::isOtherInstanceRunning()) {
        refuseStart(QStringLiteral("Morvane process is already running."));
        return 1;
    }
    if (ProcessMonitor::isArma3Running()) {
        refuseStart(QStringLiteral("Morvane cannot be started while Arma 3 is running."));
        return 2;
    }

    // The log, the rotated logs and the tools' working files live in the program folder, not in
    // whatever folder the program happened to be started from.
    const bool inProgramFolder = ProgramFolder::makeCurrent();
    MorvaneLogger logger;
    logger.init();
    if (!inProgramFolder)
        LOG_WARNING << "Unable to work in the program folder " << ProgramFolder::path();

    auto *window = new MainWindow;
    TreeModel *model = generalInit(window);
    new StatusLog(model, model);

    window->show();
    window->setBandwidthMeter(model);
    MvTreeWidget *tree = window->treeWidget();
    tree->setRepositories(model->repositories());
    QObject::connect(model, &TreeModel::repositoriesChanged, tree, &MvTreeWidget::setRepositories);

    const int result = QApplication::exec();
    LOG_INFO << "Shutting down (" << result << ")";
    saveScreenshot(window);

    model->stopAll();
    // The settings store must not move folders through a model that is going.
    treeModelInstance.store(nullptr);
    delete window;
    stopWorkerThread(result);
    return result;
}
