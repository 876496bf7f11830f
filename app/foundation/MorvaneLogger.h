#pragma once

#include <QString>

#include "foundation/Console.h"

// The process-wide log file name, relative to the working directory.
extern const QString logFileName;

// Owns the log set-up for the life of the process: the desktop mode writes morvane.log in the
// working directory, the command-line mirror mode writes to standard output.
class MorvaneLogger
{
public:
    MorvaneLogger();
    virtual ~MorvaneLogger();

    MorvaneLogger(const MorvaneLogger &) = delete;
    MorvaneLogger &operator=(const MorvaneLogger &) = delete;

    // Writes one plain record: the text exactly as given (as UTF-8), without the padding and the
    // function text of a LogStatement, at the level (LogLevel: 0 info, 1 warning, 2 error; any
    // other level writes nothing). It reaches the same sinks with the same line layout. For
    // reports that lay out their own lines, such as the inactive-folder report.
    static void writePlain(int level, const QString &text);

    // Rotates the previous log, then writes morvane.log in the working directory.
    void init();
    static void initConsole();

    // Moves the previous log in the working directory to morvane.log_<yyyy.MM.dd.hh.mm.ss>.log and
    // packs it, in the background, into the archive of the same stem (7-Zip deletes the moved log
    // once packed); of the archives made before, only the two newest stay. Returns true when no
    // old log is left at morvane.log, so the new log may start empty; false when the old log could
    // not be moved aside and must be continued rather than truncated.
    bool rotateLogFiles();

    // Runs the compression of the rotated log; destroyed with the logger, which cuts off a
    // compression still running.
    Console &console() { return m_console; }

private:
    static void addCommonAttributes();

    Console m_console;
};
