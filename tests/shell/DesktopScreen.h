#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// A player's desktop for a test of the window: an X server (Xvfb) with a screen of the given size
// and a window manager (openbox) on it, which places, frames, maximizes and restores windows as a
// desktop does. Started before the test's application, which then reaches it through the xcb
// platform (DISPLAY and QT_QPA_PLATFORM are set); both end with this object.
class DesktopScreen final
{
public:
    DesktopScreen() = default;
    ~DesktopScreen()
    {
        stop(m_windowManager);
        stop(m_server);
        if (!m_started.empty())
            ::unlink(m_started.c_str());
    }
    DesktopScreen(const DesktopScreen &) = delete;
    DesktopScreen &operator=(const DesktopScreen &) = delete;

    // size: "1024x768". False with the reason when either program is missing or does not start.
    bool start(const std::string &size, std::string *why)
    {
        const std::string xvfb = findProgram("Xvfb");
        const std::string openbox = findProgram("openbox");
        if (xvfb.empty() || openbox.empty()) {
            *why = (xvfb.empty() ? "Xvfb" : "openbox") + std::string(" is not installed (scripts/install-deps.sh installs it)");
            return false;
        }

        // Xvfb picks a free display and writes its number into the pipe.
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) {
            *why = std::strerror(errno);
            return false;
        }
        const std::string fd = std::to_string(pipeEnds[1]);
        const std::string screen = size + "x24";
        m_server = spawn({xvfb, "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp"}, pipeEnds[0]);
        ::close(pipeEnds[1]);
        std::string number;
        char c = 0;
        pollfd reader{pipeEnds[0], POLLIN, 0};
        while (::poll(&reader, 1, 30000) > 0 && ::read(pipeEnds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipeEnds[0]);
        if (m_server <= 0 || number.empty()) {
            *why = "Xvfb did not start";
            return false;
        }
        const std::string display = ":" + number;
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);

        // openbox runs its start-up command once it manages the screen: windows shown before that
        // would be neither framed nor maximizable.
        char marker[] = "/tmp/morvane-wm-XXXXXX";
        const int markerFd = ::mkstemp(marker);
        if (markerFd < 0) {
            *why = std::strerror(errno);
            return false;
        }
        ::close(markerFd);
        ::unlink(marker);
        m_started = marker;
        m_windowManager = spawn({openbox, "--sm-disable", "--startup", "touch " + m_started}, -1);
        for (int waited = 0; waited < 30000; waited += 10) {
            struct stat info;
            if (::stat(m_started.c_str(), &info) == 0)
                return true;
            int status = 0;
            if (m_windowManager <= 0 || ::waitpid(m_windowManager, &status, WNOHANG) != 0)
                break;
            const timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        m_windowManager = -1;
        *why = "openbox did not start on " + display;
        return false;
    }

private:
    static std::string findProgram(const std::string &name)
    {
        const char *path = std::getenv("PATH");
        std::string folders = path ? path : "/usr/bin:/bin";
        size_t begin = 0;
        while (begin <= folders.size()) {
            const size_t end = std::min(folders.find(':', begin), folders.size());
            const std::string candidate = folders.substr(begin, end - begin) + "/" + name;
            if (end > begin && folders[begin] == '/' && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
            begin = end + 1;
        }
        return {};
    }

    // The child keeps only standard input, output and error, and `keep` closed in it.
    static pid_t spawn(const std::vector<std::string> &arguments, int closeInChild)
    {
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        if (closeInChild >= 0)
            ::close(closeInChild);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    static void stop(pid_t &pid)
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int waited = 0; waited < 10000 && ::waitpid(pid, &status, WNOHANG) == 0; waited += 10) {
            const timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
    }

    pid_t m_server = -1;
    pid_t m_windowManager = -1;
    std::string m_started;
};
