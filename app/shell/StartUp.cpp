/*
 * Carries a run from process start to the event loop's result. The desktop and the mirror each
 * call warnAboutProgramFolder once their log is set up, then generalInit, then runEventLoop.
 * generalInit leaves the worker thread and the model in globals that the shutdown reads, and the
 * signal handler in a file-level pointer through which runEventLoop learns of a signal that came
 * early.
 */
#include "shell/StartUp.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QThread>

#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/SettingsModel.h"
#include "foundation/SignalQuitter.h"
#include "model/ModName.h"
#include "model/TreeModel.h"
#include "model/VersionCheckResult.h"
#include "platform/ProgramFolder.h"
#include "shell/DisplayCheck.h"
#include "shell/gui/VersionDialog.h"

namespace {

// Where no one can answer the version dialog (the mirror, or a desktop without a display), the
// update is one log line with the version and the web page it is offered on.
void logAvailableUpdate(const VersionCheckResult &result)
{
    LOG_INFO << "A new version of Morvane is available: " << ModName::printable(result.latestVersion())
             << " at " << result.downloadPageUrl().toString();
}

// The start-up's signal handling, kept for runEventLoop.
QPointer<SignalQuitter> quitter;

} // namespace

// Logs at most one warning: a failed change of folder hides the permission check, and a private
// folder that was entered logs nothing.
void warnAboutProgramFolder(bool madeCurrent)
{
    if (!madeCurrent)
        LOG_WARNING << "Unable to work in the program folder " << ProgramFolder::path();
    else if (!ProgramFolder::isPrivate())
        LOG_WARNING << "The program folder " << ProgramFolder::path() << " is open to other users"
                    << (ProgramFolder::holdsOnlyProgramFiles()
                            ? ""
                            : "; it holds files that are not Morvane's, so its permissions are left as they are");
}

TreeModel *generalInit(QObject *parent)
{
    // Needs an existing QCoreApplication, and comes first so that a signal during the slower steps
    // below is already caught.
    quitter = new SignalQuitter(QCoreApplication::instance());
    if (quitter->isValid()) {
        QObject::connect(quitter.data(), &SignalQuitter::signalReceived, [](int signal) {
            LOG_INFO << "Signal " << signal << " received; shutting down";
        });
    } else {
        LOG_WARNING << "SIGINT, SIGTERM and SIGHUP cannot be handled; they end the process without an orderly "
                       "shutdown";
    }

    LOG_INFO << "Version: " << appVersion;

    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("Morvane worker thread"));
    // stopWorkerThread finds the thread through this pointer to quit it and wait for it.
    workerThread.store(thread);
    thread->start(QThread::InheritPriority);
    LOG_INFO << "Worker thread started";

    auto *model = new TreeModel(parent);
    treeModelInstance.store(model);

    SettingsModel *settings = SettingsModel::instance();
    if (settings->versionCheckEnabled()) {
        const VersionCheckResult result = model->versionCheckResult();
        if (result.updateAvailable()) {
            // The mirror's plain QCoreApplication fails the cast, so hasDisplay, which needs a
            // QGuiApplication, is not called there.
            if (qobject_cast<QApplication *>(QCoreApplication::instance()) && hasDisplay()) {
                LOG_INFO << "Offering version " << ModName::printable(result.latestVersion()) << " from "
                         << result.downloadPageUrl().toString();
                VersionDialog::ask(result.latestVersion(), result.versionUrl());
            }
            else
                logAvailableUpdate(result);
        }
    }

    settings->applyBandwidthLimits();
    return model;
}

int runEventLoop()
{
    // Qt ignores a quit requested before exec starts, so without this test an early signal would
    // be lost and the loop would run on. The QPointer is null if generalInit has not run or the
    // handler is gone.
    if (quitter && quitter->received())
        return 0;
    return QCoreApplication::exec();
}
