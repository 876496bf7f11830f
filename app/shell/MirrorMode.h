#pragma once

#include <QString>

class StandardErrorLog;

// The mirror run: every mod of every repository and every delta patch downloaded into the mirror
// folder and seeded from there until SIGINT or SIGTERM, then the desktop shutdown's steps, so the
// engine saves its state and the next run resumes from it. The folder has passed the command
// line's checks (an existing, writable folder in canonical form, outside the program folder and
// the patches folder); port is the listen port to store and use; log, when given, is stopped once
// the log moves to standard output. Returns the process exit code.
int runMirrorMode(const QString &mirrorFolder, const QString &port, StandardErrorLog *log);
