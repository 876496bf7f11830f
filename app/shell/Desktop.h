#pragma once

class MainWindow;
class TreeModel;

// The desktop session around the event loop, shared by gui and the window's tests.

// Shows the window with the model: its rate meter (which fills the settings page and starts the
// window's refresh), the repository rows, and the rows rebuilt whenever the model's repositories
// change.
void showDesktop(MainWindow *window, TreeModel *model);

// The shutdown in order once the event loop has returned with result: every mod's updates
// stopped, the window deleted with its widgets and then the model (which posts the engine's
// deletion), the worker thread stopped so the engine saves its state, the safe roots logged and
// the log flushed (see stopWorkerThread). The window is saved first when MORVANE_SCREENSHOT names
// a file.
void shutDownDesktop(MainWindow *window, TreeModel *model, int result);
