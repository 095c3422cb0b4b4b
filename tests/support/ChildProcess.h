#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace guitarfx::testing {

class PrivateSharedMemoryFolder;

// A program a test starts, stopped (SIGTERM, then SIGKILL after a grace time) and reaped when the
// object goes, on every path.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments;     // the program first, as a path
        std::vector<std::string> environment;   // "NAME=value", added to (or replacing in) ours
        std::filesystem::path workingFolder;    // empty: ours
        std::filesystem::path outputFile;       // standard output and error; empty: ours
        // Set: the program runs in its namespaces, with its /dev/shm.
        const PrivateSharedMemoryFolder* sharedMemory = nullptr;
        // Descriptors of ours the program gets under their numbers (ours close on exec).
        std::vector<int> keptDescriptors;
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const Options& options);
    // Why the last Start failed.
    const std::string& StartError() const { return startError; }
    bool Running() const { return pid > 0; }
    // The running program's process id; -1 when it does not run.
    pid_t Pid() const { return pid; }

    // The exit status once the program has ended (128 + the signal when a signal ended it), or
    // nothing when it still runs after `timeout`.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

    // Sends a signal to the running program; false when it does not run.
    bool Signal(int signal);

private:
    bool StartInNamespaces(const Options& options);

    pid_t pid = -1;
    std::string startError;
};

// Runs a program to its end, at most `timeout`; its exit status and everything it printed.
struct ProgramRun {
    std::optional<int> status;
    std::string output;
};
ProgramRun RunProgram(ChildProcess::Options options, std::chrono::milliseconds timeout);

} // namespace guitarfx::testing
