/*
 * Starts programs with posix_spawn, follows them by process id and reaps them. Start builds the
 * argument and environment arrays and the child's file actions; a request with shared memory goes
 * through StartInNamespaces, which puts the helper's command in front and calls Start again. The
 * member pid ties the calls together: above 0 a child is still to be reaped, -1 there is none, so
 * whichever call reaps it must reset it. RunProgram strings start, wait, stop and reading the
 * output together.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "tests/support/FileText.h"
#include "tests/support/HelperReport.h"
#include "tests/support/PrivateSharedMemoryFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/XvfbServer.h"

extern char** environ;

namespace guitarfx::testing {

namespace {

// Keyed by the name before the "=", so an override replaces the inherited entry and the last of
// two overrides with one name wins. An entry without "=" is its own name.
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

// The pointers lead into the strings themselves, so texts must outlive the result and stay
// unchanged. The closing null is how posix_spawn finds the end.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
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
    if (options.sharedMemory != nullptr) {
        return StartInNamespaces(options);
    }
    auto arguments = options.arguments;
    auto environment = MergedEnvironment(options.environment);
    auto argv = Pointers(arguments);
    auto envp = Pointers(environment);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they are added: a relative output file is
    // opened before the folder changes, so it is named from our folder. Appending keeps what the
    // file already holds.
    if (!options.outputFile.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputFile.c_str(),
                                           O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (!options.workingFolder.empty()) {
        ::posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
    }
    for (const int descriptor : options.keptDescriptors) {
        // Onto itself: only clears close-on-exec, in the child.
        ::posix_spawn_file_actions_adddup2(&actions, descriptor, descriptor);
    }
    // posix_spawn returns the error number itself, so the message is made from that and not from
    // errno.
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        pid = -1;
        startError = std::string("posix_spawn ") + argv[0] + ": " + std::strerror(failed);
    }
    return failed == 0;
}

// posix_spawn cannot join namespaces, and a process with threads (a sanitizer's own included)
// may not join a user namespace: the namespace helper joins them and execs the program.
bool ChildProcess::StartInNamespaces(const Options& options) {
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
    HelperReport report;
    if (!report.Open()) {
        startError = std::string("pipe2: ") + std::strerror(errno);
        return false;
    }
    Options helper = options;
    // Without shared memory the inner Start takes the plain path instead of coming back here. The
    // folder is cleared because the helper gets it as an argument.
    helper.sharedMemory = nullptr;
    helper.workingFolder.clear();
    helper.arguments = namespaces.JoinCommand(report.WriteEnd(), folder.string());
    helper.arguments.insert(helper.arguments.end(), options.arguments.begin(), options.arguments.end());
    helper.keptDescriptors.insert(helper.keptDescriptors.end(),
                                  {report.WriteEnd(), namespaces.UserNamespace(), namespaces.MountNamespace()});
    if (!Start(helper)) {
        return false;
    }
    // Blocks until the helper reports or its write end closes. A word means a step failed, so the
    // child is reaped here and pid reset, leaving Stop nothing to signal. No word leaves pid as it
    // is: exec keeps the process id.
    if (const auto word = report.Receive()) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        startError = std::string(namespace_helper::StepName(word->step)) + " for " + options.arguments[0] + ": " +
                     std::strerror(word->error);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looks at least once, even with a timeout of 0, then about every 10 ms.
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
    // A program that timed out is ended before its output is read, so it adds nothing more. Its
    // status stays empty, as it does after a failed start, where output holds the reason instead.
    process.Stop();
    run.output = ReadFileText(options.outputFile);
    return run;
}

} // namespace guitarfx::testing
