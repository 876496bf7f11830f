#pragma once

#include <QString>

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

    void init();
    static void initConsole();

private:
    static void addCommonAttributes();
};
