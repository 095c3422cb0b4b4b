/*
 * Runs a display server as a child process and learns its display number through a pipe. Start
 * forks and waits for that number, while the server's stdout and stderr go to a temporary file
 * that Output can read at any time. A failed start and the destructor both end the child through
 * StopChildProcess, which asks first, kills after the grace period and reaps the child.
 */
#include "tests/support/XvfbServer.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace guitarfx::testing {

using namespace std::chrono_literals;

void StopChildProcess(pid_t pid, std::chrono::milliseconds grace)
{
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool XvfbServer::Start(const std::string& screen)
{
    if (output == nullptr) {
        output = std::tmpfile();
        // The server gets its copies through dup2, which don't carry this flag, so just the
        // original descriptor closes on exec.
        if (output != nullptr)
            ::fcntl(::fileno(output), F_SETFD, FD_CLOEXEC);
    }
    int fds[2];
    if (output == nullptr || ::pipe(fds) != 0)
        return false;
    std::vector<std::string> args{kProgram, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                  "-screen", "0", screen};
    // These pointers refer into args, which must stay unchanged until the exec.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server goes with this process even when a test dies without running its destructors.
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would come, so the child checks
        // for a new parent itself.
        if (::getppid() != parent)
            ::_exit(1);
        ::close(fds[0]);
        ::dup2(::fileno(output), STDOUT_FILENO);
        ::dup2(::fileno(output), STDERR_FILENO);
        ::execv(kProgram, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        pid = -1;
        ::close(fds[0]);
        return false;
    }
    // The server writes its display number and a line end once it accepts connections. On a
    // loaded machine its start-up was seen to take over 20 s, so the bound is generous.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{fds[0], POLLIN, 0};
        // The short wait lets the loop check the deadline again.
        if (::poll(&readable, 1, 100) <= 0)
            continue;
        char c = 0;
        // End of file means the server closed its end, for example because exec failed. It can be
        // seen here because the parent closed its own write end.
        if (::read(fds[0], &c, 1) != 1)
            break;
        if (c == '\n')
            break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
        StopChildProcess(pid, 2000ms);
        pid = -1;
        return false;
    }
    display = ":" + number;
    return true;
}

std::string XvfbServer::Output() const
{
    std::string text;
    if (output == nullptr)
        return text;
    char buffer[4096];
    // pread leaves the file offset alone. The server shares that offset, so seeking here would
    // move where it writes next.
    for (ssize_t n; (n = ::pread(::fileno(output), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

XvfbServer::~XvfbServer()
{
    // A pid of -1 must not reach kill, which would signal every process it may.
    if (pid > 0)
        StopChildProcess(pid, 3000ms);
    if (output != nullptr)
        std::fclose(output);
}

} // namespace guitarfx::testing
