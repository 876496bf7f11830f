#include "platform/InheritedDescriptors.h"

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QProcess>

namespace {
#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned closeRangeCloexec = 1U << 2;
#else
constexpr unsigned closeRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

// Without close_range (kernels before 5.11) every possible descriptor is visited; the soft limit
// bounds them, and a cap keeps a huge limit from costing seconds per start.
constexpr rlim_t fallbackDescriptorCap = 1 << 20;

void markOne(int fd) noexcept
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
} // namespace

namespace InheritedDescriptors {

void markCloseOnExec() noexcept
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, closeRangeCloexec) == 0)
        return;
#endif
    rlimit limit {};
    rlim_t count = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        count = limit.rlim_cur;
    if (count > fallbackDescriptorCap)
        count = fallbackDescriptorCap;
    for (rlim_t fd = 3; fd < count; ++fd)
        markOne(static_cast<int>(fd));
}

bool limitFileSize(std::int64_t limit) noexcept
{
    if (limit < 0)
        return true;
    const rlimit cap{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0)
        return false;
    ::signal(SIGXFSZ, SIG_DFL);
    return true;
}

void closeInChild(QProcess &process)
{
    process.setChildProcessModifier([] { markCloseOnExec(); });
}

void closeInChild(QProcess &process, std::int64_t fileSizeLimit, int creationMask)
{
    if (fileSizeLimit < 0 && creationMask < 0) {
        closeInChild(process);
        return;
    }
    // Captured by value: the child only reads them, it allocates nothing.
    process.setChildProcessModifier([fileSizeLimit, creationMask] {
        markCloseOnExec();
        if (creationMask >= 0)
            ::umask(static_cast<mode_t>(creationMask));
        // A tool that would run without its limit must not run at all.
        if (!limitFileSize(fileSizeLimit))
            ::_exit(127);
    });
}

bool startDetached(const QString &program, const QStringList &arguments, const QString &workingDirectory,
                   QString *error)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(workingDirectory);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // The child forks once more and ends at once; the grandchild goes on to run the program, so
    // it belongs to no process of ours. Qt's start pipe reaches the grandchild, so a program that
    // cannot be run is still reported as a failed start.
    process.setChildProcessModifier([] {
        markCloseOnExec();
        const pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild > 0 ? 0 : 127);
        ::setsid();
    });
    process.start();
    const bool started = process.waitForStarted(-1);
    // The intermediate child has ended by now, or ends at once.
    process.waitForFinished(-1);
    const bool forked = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (started && forked)
        return true;
    if (error)
        *error = started ? QStringLiteral("Unable to detach ") + program : process.errorString();
    return false;
}

} // namespace InheritedDescriptors
