#include "shell/Gui.h"

#include <cstdio>

#include <QApplication>
#include <QMessageBox>

#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/MorvaneLogger.h"
#include "foundation/ProcessMonitor.h"
#include "model/TreeModel.h"
#include "platform/ProgramFolder.h"
#include "shell/Desktop.h"
#include "shell/DisplayCheck.h"
#include "shell/StartUp.h"
#include "shell/StatusLog.h"
#include "shell/gui/MainWindow.h"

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

} // namespace

int gui(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationVersion(appVersion);

    QString lockError;
    if (ProcessMonitor::isOtherInstanceRunning(&lockError)) {
        refuseStart(QStringLiteral("Morvane process is already running."));
        return 1;
    }
    // Without the lock a second copy could run beside this one over the same folders and
    // state; a folder that cannot be locked cannot hold the settings either.
    if (!lockError.isEmpty()) {
        refuseStart(QStringLiteral("Morvane cannot lock its settings folder: ") + lockError);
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
    warnAboutProgramFolder(inProgramFolder);

    auto *window = new MainWindow;
    TreeModel *model = generalInit(window);
    new StatusLog(model, model);

    showDesktop(window, model);

    const int result = runEventLoop();
    shutDownDesktop(window, model, result);
    return result;
}
