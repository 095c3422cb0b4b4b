#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "tests/support/FileText.h"
#include "tests/support/ForkReport.h"
#include "tests/support/PrivateSharedMemoryFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/XvfbServer.h"

extern char** environ;

namespace guitarfx::testing {

namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        variables[text.substr(0, text.find('='))] = text;
    }
    for (const auto& text : overrides) {
        variables[text.substr(0, text.find('='))] = text;
    }
    std::vector<std::string> merged;
    for (auto& [name, text] : variables) {
        merged.push_back(std::move(text));
    }
    return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

const char* const kStartSteps[] = {"opening the output file", "joining the user namespace",
                                   "joining the mount namespace", "entering the working folder", "execve"};

// In a forked child, async-signal-safe calls only: returns (the index in kStartSteps of the step
// that failed, errno saying why) only when the program could not be started.
int ExecInNamespaces(const char* output, int userNamespace, int mountNamespace, const char* folder,
                     char* const argv[], char* const envp[]) {
    if (output != nullptr) {
        const int fd = ::open(output, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
            return 0;
        }
        if (fd > STDERR_FILENO) {
            ::close(fd);
        }
    }
    // The user namespace first: it gives the rights to join the mount namespace it owns.
    if (::setns(userNamespace, CLONE_NEWUSER) != 0) {
        return 1;
    }
    if (::setns(mountNamespace, CLONE_NEWNS) != 0) {
        return 2;
    }
    if (::chdir(folder) != 0) {
        return 3;
    }
    ::execve(argv[0], argv, envp);
    return 4;
}

int DecodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

} // namespace

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const Options& options) {
    if (pid > 0 || options.arguments.empty()) {
        startError = pid > 0 ? "a program runs already" : "no program named";
        return false;
    }
    startError.clear();
    auto arguments = options.arguments;
    auto environment = MergedEnvironment(options.environment);
    auto argv = Pointers(arguments);
    auto envp = Pointers(environment);
    if (options.sharedMemory != nullptr) {
        return StartInNamespaces(options, argv.data(), envp.data());
    }

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!options.outputFile.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputFile.c_str(),
                                           O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (!options.workingFolder.empty()) {
        ::posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
    }
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        pid = -1;
        startError = std::string("posix_spawn ") + argv[0] + ": " + std::strerror(failed);
    }
    return failed == 0;
}

// posix_spawn cannot join namespaces: a fork that joins them and execs.
bool ChildProcess::StartInNamespaces(const Options& options, char* const argv[], char* const envp[]) {
    const PrivateSharedMemoryFolder& namespaces = *options.sharedMemory;
    if (!namespaces.Ready()) {
        startError = "no private /dev/shm: " + namespaces.Error();
        return false;
    }
    // Joining a mount namespace moves the process to that namespace's root, so the folder is
    // named whole; relative names mean what they mean here.
    std::error_code failed;
    const std::filesystem::path folder = options.workingFolder.empty()
                                             ? std::filesystem::current_path(failed)
                                             : std::filesystem::absolute(options.workingFolder, failed);
    if (failed) {
        startError = "naming the working folder: " + failed.message();
        return false;
    }
    const std::string folderText = folder.string();
    const std::string outputText = options.outputFile.string();
    const char* const output = outputText.empty() ? nullptr : outputText.c_str();
    ForkReport report;
    if (!report.Open()) {
        startError = std::string("pipe2: ") + std::strerror(errno);
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int step = ExecInNamespaces(output, namespaces.UserNamespace(), namespaces.MountNamespace(),
                                          folderText.c_str(), argv, envp);
        report.Send(step, errno);
        ::_exit(127);
    }
    if (child < 0) {
        startError = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (const auto word = report.Receive()) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        startError = std::string(kStartSteps[word->step]) + " for " + argv[0] + ": " + std::strerror(word->error);
        return false;
    }
    pid = child;
    return true;
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return DecodeStatus(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
    if (pid > 0) {
        StopChildProcess(pid, grace);
        pid = -1;
    }
}

bool ChildProcess::Signal(int signal) { return pid > 0 && ::kill(pid, signal) == 0; }

ProgramRun RunProgram(ChildProcess::Options options, std::chrono::milliseconds timeout) {
    TempFolder temp;
    options.outputFile = temp / "output.txt";
    ProgramRun run;
    ChildProcess process;
    if (!process.Start(options)) {
        run.output = process.StartError();
        return run;
    }
    run.status = process.WaitForExit(timeout);
    process.Stop();
    run.output = ReadFileText(options.outputFile);
    return run;
}

} // namespace guitarfx::testing
