#pragma once

#include <cstdint>

#include <QString>
#include <QStringList>

class QProcess;

// Keeps the program's open files and sockets out of the tools it starts. libtorrent opens its
// listen and peer sockets without close-on-exec, so a tool (7-Zip, xdelta3, the game) would hold
// them, and after a crash of the program the tool would still own its listen port. Every process
// the program starts goes through closeInChild or startDetached.
namespace InheritedDescriptors {

// Makes the process close every descriptor above 2 when it starts its program: the child marks
// them close-on-exec, so they are gone once the program runs, while the pipe by which Qt learns
// that the start failed keeps working until then. Replaces any child modifier set before.
void closeInChild(QProcess &process);

// The same, and no file the program writes may grow past fileSizeLimit bytes (RLIMIT_FSIZE; a
// negative limit sets none). The limit is set in the child before its program runs, so even a
// tool that ends within milliseconds cannot write past it: a write beyond it ends the tool by
// SIGXFSZ. The caller still checks what the tool wrote once it has ended. A creationMask of 0 or
// more is the umask the program makes its files with (S_IRWXG | S_IRWXO: its owner's alone),
// whatever ours is; a negative one keeps ours.
void closeInChild(QProcess &process, std::int64_t fileSizeLimit, int creationMask = -1);

// Starts the program with the arguments in workingDirectory (empty: the current one), like
// QProcess::startDetached, but with every descriptor above 2 closed (Qt 6.4's startDetached runs
// no child modifier). Its standard input, output and error are the null device: it outlives us,
// and a pipe to us would break under it. False, with the reason in error (when given), when it
// cannot be started.
bool startDetached(const QString &program, const QStringList &arguments,
                   const QString &workingDirectory = QString(), QString *error = nullptr);

// What the child runs: marks every descriptor above 2 close-on-exec. Only async-signal-safe calls,
// no allocation, as it runs between fork and exec of a multi-threaded program.
void markCloseOnExec() noexcept;

// What the child runs for a file size limit: sets RLIMIT_FSIZE to limit and SIGXFSZ to its default
// action (ending the tool), so a tool started by a program that ignores the signal cannot go on
// past the limit. False when the limit cannot be set. Async-signal-safe.
bool limitFileSize(std::int64_t limit) noexcept;

} // namespace InheritedDescriptors
