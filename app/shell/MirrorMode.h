#pragma once

#include <QString>

// The mirror run: every mod of every repository and every delta patch downloaded into the mirror
// folder and seeded from there until SIGINT or SIGTERM. The folder has passed the command line's
// checks (an existing, writable folder in canonical form, outside the program folder and the
// patches folder); port is the listen port to store and use. Returns the process exit code.
int runMirrorMode(const QString &mirrorFolder, const QString &port);
