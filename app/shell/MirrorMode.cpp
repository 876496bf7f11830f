#include "shell/MirrorMode.h"


#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/MorvaneLogger.h"
#include "foundation/SettingsModel.h"
#include "model/TreeModel.h"
#include "platform/ProgramFolder.h"
#include "shell/Shutdown.h"
#include "shell/StandardErrorLog.h"
#include "shell/StartUp.h"
#include "shell/StatusLog.h"

int runMirrorMode(const QString &mirrorFolder, const QString &port, StandardErrorLog *log)
{
    mirrorMode = true;
    SettingsModel *settings = SettingsModel::instance();

    LOG_INFO << "Setting mod download path: " << mirrorFolder;
    settings->setModDownloadPath(mirrorFolder, true);

    // The working directory is one of the safe roots: a mirror started from "/" or a home folder
    // must not make that deletable. The mirror folder was made absolute before this.
    warnAboutProgramFolder(ProgramFolder::makeCurrent());

    // From here on the log goes to standard output, in the log's format, and only there.
    MorvaneLogger logger;
    if (log)
        log->stop();
    MorvaneLogger::initConsole();

    TreeModel *model = generalInit(nullptr);
    new StatusLog(model, model);

    settings->setDeltaPatchingEnabled(true);
    LOG_INFO << "Delta updates enabled due to the mirror mode.";
    settings->setPort(port, true);
    model->tickAllRepositories();

    const int result = runEventLoop();
    LOG_INFO << "Shutting down (" << result << ")";

    // The desktop's shutdown without the window: the mods stop, the model goes and posts the
    // engine's deletion, and the wait for the worker thread lets the engine save its state.
    model->stopAll();
    treeModelInstance.store(nullptr);
    delete model;
    stopWorkerThread(result);
    return result;
}
