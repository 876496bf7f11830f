#pragma once

class QObject;
class TreeModel;

// The start-up the desktop and the mirror share: SIGINT and SIGTERM end the event loop with 0, the
// version is logged, the worker thread starts, the tree model is built (a broken repository
// document ends the process with 2) and stored in treeModelInstance, an available program update
// is offered (desktop: the version dialog; mirror: one log line) when version checks are on, and
// the stored bandwidth limits reach the engine. parent is the main window, or null for the mirror.
TreeModel *generalInit(QObject *parent);

// Warns when the program folder could not be made the working directory (madeCurrent false), or
// when other users can enter it, saying so when its permissions were left alone because it holds
// files that are not the program's.
void warnAboutProgramFolder(bool madeCurrent);

// Runs the application's event loop and returns its result. A SIGINT or SIGTERM taken during the
// start-up (while the version dialog ran its own loop) ends the run at once with 0 instead.
int runEventLoop();
