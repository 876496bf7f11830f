#pragma once

#include <cstdint>

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class QTimer;

// Runs one external tool at a time (7-Zip, xdelta3) and writes everything it prints into the log.
//
// A tool is started with an argument list, never a command string, so a file name reaches it as
// one argument whatever blanks or quotes it holds. Its standard input is the null device: a tool
// that would ask a question (7-Zip wants a password for an encrypted archive) reads end-of-file
// and gives up instead of waiting forever. Every run has a time limit, after which the tool is
// killed. The tool inherits no descriptor of the program above standard error (see
// platform/InheritedDescriptors.h). A run has succeeded only when the tool started, exited normally and returned 0; every
// other outcome is logged as an error.
//
// A console and its process belong to the thread that created the console; call it only there.
class Console final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Console)

public:
    // Generous, as packing a large delta patch at the strongest setting can take long; it exists
    // so that a stuck tool cannot hold its thread for ever.
    static constexpr int defaultTimeoutMs = 60 * 60 * 1000;

    explicit Console(QObject *parent = nullptr);
    ~Console() override;

    // Starts the tool and returns at once. The process reports through its signals; its output
    // and its failure are logged from this thread's event loop, and the tool is killed when it
    // runs past timeoutMs. Returns the console's process, or nullptr when nothing was started
    // because no program was given or another command still runs. A program that cannot be
    // started still gives the process, which then reports the failure by its errorOccurred signal.
    QProcess *runCmdAsync(const QString &program, const QStringList &arguments,
                          int timeoutMs = defaultTimeoutMs);

    // Packs source into a new 7z archive in the background; 7-Zip deletes source once packed.
    // nullptr when 7-Zip is not found or nothing could be started (see runCmdAsync).
    QProcess *compress(const QString &source, const QString &archive);

    // Unpacks the archive's whole tree into destination and waits for the end.
    bool extract(const QString &archive, const QString &destination, int timeoutMs = defaultTimeoutMs);

    QProcess *process() const { return m_process; }

    // No file the next tools write may grow past bytes (negative: no limit). Set in the child
    // before the tool runs (see platform/InheritedDescriptors.h); stays until changed.
    void setFileSizeLimit(std::int64_t bytes);
    // The umask with which the next tools make their files (negative: the program's own). Set in
    // the child like the size limit; stays until changed.
    void setFileCreationMask(int mask);

    // How a command is shown in the log: the program and its arguments, each quoted when it is
    // empty or holds blanks, quotes or backslashes.
    static QString commandText(const QString &program, const QStringList &arguments);

public slots:
    // Runs the tool to its end; true when it exited normally with code 0 within timeoutMs.
    bool runCmd(const QString &program, const QStringList &arguments, int timeoutMs = defaultTimeoutMs);

    // Asks a running tool to end (SIGTERM). Does nothing, and logs nothing, when none runs.
    void terminate();

private:
    bool start(const QString &program, const QStringList &arguments);
    void logOutput();
    void onFinished(int exitCode, QProcess::ExitStatus status);
    void onErrorOccurred(QProcess::ProcessError error);
    void killForTimeout(int timeoutMs);
    void setUpChild();

    QProcess *m_process;
    QTimer *m_deadline;
    int m_deadlineMs = 0;
    bool m_killedForTimeout = false;
    std::int64_t m_fileSizeLimit = -1;
    int m_creationMask = -1;
};
