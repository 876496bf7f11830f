#pragma once

// The desktop mode: the window, the model and the event loop. Returns the process exit code.
int gui(int argc, char *argv[]);
