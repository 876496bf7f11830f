#include "shell/MirrorMode.h"

#include "foundation/LogStatement.h"
#include "shell/CommandLine.h"

// The mirror needs the shared start-up and the tree model, which this build does not have yet.
// Once they exist this runs, in order: mirror folder stored as the download path, the log moved
// from the command line's StandardErrorLog to standard output, the shared start-up without a
// window, delta patching on, the port stored and applied as enabled, every repository ticked, the
// event loop until SIGINT or SIGTERM, then the desktop shutdown's steps (stop the mods, delete the
// model, wait for the engine to save its state, stop the worker thread) and a flushed log. Until
// then nothing is started and no setting is changed.
int runMirrorMode(const QString &mirrorFolder, const QString &port)
{
    LOG_ERROR << "Mirror mode is not available in this build: nothing is mirrored into " << mirrorFolder
              << " (port " << port << ")";
    return ExitRefused;
}
