#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

class StandardErrorLog;

// The exit codes of the command line.
enum CommandLineExit : int {
    // The job did what it was asked: a hash printed, a patch applied or written, the mirror ended
    // by SIGINT or SIGTERM.
    ExitSuccess = 0,
    // The command line is wrong (an unknown option, a missing value, a bad port, an incomplete set
    // of options for a job), or applying or generating a patch failed.
    ExitFailure = 1,
    // The mirror folder is refused, or the mirror cannot run.
    ExitRefused = 2,
    // No job was asked for (also --help and --version alone).
    ExitNoJob = 3,
};

// The command line's options and jobs. Exactly one job runs, chosen in a fixed order when several
// are asked for: the delta hash, the legacy hash, applying a patch, generating a patch, the mirror.
// All but the mirror run on the calling thread with blocking calls and start neither the worker
// thread nor the model nor the engine. A QCoreApplication must exist.
class CommandLine final
{
public:
    // As the process received them, the program path first. log, when given, is the command
    // line's log on standard error, which the mirror replaces by its log on standard output.
    explicit CommandLine(QStringList arguments, StandardErrorLog *log = nullptr);

    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    // Runs the job the arguments ask for and gives the process exit code for every outcome.
    int run();

private:
    int printDeltaHash(const QString &folder) const;
    int printLegacyDeltaHash(const QString &folder) const;
    int applyPatch() const;
    int generatePatch() const;
    int mirror() const;
    // Prints the help text on standard output and gives the exit code back.
    int showHelp(int exitCode) const;

    QStringList m_arguments;
    StandardErrorLog *m_log = nullptr;
    QCommandLineParser m_parser;
};
