// The /dev/shm of their own that the end-to-end tests give JACK and the application, for whoever
// runs the tests: a plain user as well as root (a root run checks as nobody too).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateSharedMemoryFolder.h"
#include "tests/support/ScopedCurrentFolder.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::PrivateSharedMemoryFolder;

constexpr auto kWait = 120s;

testing::ProgramRun Run(const PrivateSharedMemoryFolder& folder, std::vector<std::string> arguments,
                        const fs::path& workingFolder = {}) {
    ChildProcess::Options options;
    options.arguments = std::move(arguments);
    options.workingFolder = workingFolder;
    options.sharedMemory = &folder;
    return testing::RunProgram(options, kWait);
}

std::string MountNamespaceOfThisThread() {
    std::error_code error;
    return fs::read_symlink("/proc/thread-self/ns/mnt", error).string();
}

// Every check below, as text: empty when all held. It runs in a copy of this process that may
// have dropped root, where gtest's assertions would be lost.
std::string ProgramsShareTheirFolderWithNoOneElse() {
    std::ostringstream failures;
    const auto check = [&](bool held, const std::string& what, const testing::ProgramRun& run = {}) {
        if (!held) {
            failures << what << " (status " << (run.status ? std::to_string(*run.status) : "none") << ", output \""
                     << run.output << "\")\n";
        }
    };
    const std::string before = MountNamespaceOfThisThread();
    const PrivateSharedMemoryFolder first;
    const PrivateSharedMemoryFolder second;
    if (!first.Ready() || !second.Ready()) {
        return "no private /dev/shm: " + first.Error() + " / " + second.Error();
    }

    // A file one program makes there is seen by the next program in the same folder only.
    const std::string marker = "/dev/shm/tollhaven-private-" + std::to_string(::getpid());
    auto run = Run(first, {"/usr/bin/touch", marker});
    check(run.status == 0, "touch in the first", run);
    run = Run(first, {"/usr/bin/test", "-e", marker});
    check(run.status == 0, "the first does not see its file", run);
    run = Run(second, {"/usr/bin/test", "-e", marker});
    check(run.status == 1, "the second sees the first's file", run);
    check(!fs::exists(marker), "the first's file is in this process's /dev/shm");
    run = Run(second, {"/usr/bin/ls", "-A", "/dev/shm"});
    check(run.status == 0 && run.output.empty(), "the second's /dev/shm is not empty", run);

    // Joining a mount namespace moves a process to its root: the working folder, named or ours,
    // is where the program runs all the same.
    const testing::TempFolder temp;
    run = Run(first, {"/usr/bin/touch", "named"}, temp.Path());
    check(run.status == 0 && fs::exists(temp / "named"), "the named working folder was not kept", run);
    {
        const testing::ScopedCurrentFolder here(temp.Path());
        run = Run(first, {"/usr/bin/touch", "ours"});
    }
    check(run.status == 0 && fs::exists(temp / "ours"), "our working folder was not kept", run);

    // The program's output still goes where it is sent.
    run = Run(first, {"/usr/bin/id", "-u"});
    check(run.status == 0 && run.output == std::to_string(::geteuid()) + "\n",
          "the program runs as another user, or its output was lost", run);

    check(MountNamespaceOfThisThread() == before, "this thread moved to another mount namespace");
    return failures.str();
}

// Runs `check` in a fork of this process as a user without privileges: as nobody when we are root.
std::string AsPlainUser(const std::function<std::string()>& check) {
    std::array<int, 2> channel{};
    if (::pipe2(channel.data(), O_CLOEXEC) != 0) {
        return std::string("pipe2: ") + std::strerror(errno);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        constexpr uid_t kNobody = 65534;
        std::string answer;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                                 ::setresuid(kNobody, kNobody, kNobody) != 0)) {
            answer = std::string("becoming nobody: ") + std::strerror(errno);
        } else if (::chdir("/") != 0) {
            answer = "no way into /";
        } else {
            // A change of user leaves the process undumpable, its /proc files root's; a user's own is not.
            ::prctl(PR_SET_DUMPABLE, 1);
            answer = check();
        }
        for (std::size_t sent = 0; sent < answer.size();) {
            const ssize_t written = ::write(channel[1], answer.data() + sent, answer.size() - sent);
            if (written <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno != EINTR) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    ::close(channel[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        answer += "\nthe plain user's copy did not end normally";
    }
    return answer;
}

TEST(PrivateSharedMemoryFolder, ProgramsInOneShareItsDevShmWithNoOneElseForAnyUser) {
    // There is one way: namespaces made and joined by the unsanitized helper, in every build mode.
    const std::string way = "a user and mount namespace of its own, made and joined by guitarfx-namespace-helper";
    ::testing::Test::RecordProperty("isolation", way);
    std::cout << "isolation: " << way << std::endl;
    const struct {
        const char* who;
        std::function<std::string()> run;
    } cases[] = {
        {"whoever runs the test", ProgramsShareTheirFolderWithNoOneElse},
        {"a plain user", [] { return AsPlainUser(ProgramsShareTheirFolderWithNoOneElse); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), "") << c.who;
    }
}

TEST(PrivateSharedMemoryFolder, AProgramThatCannotStartInItIsRefusedWithTheReason) {
    const PrivateSharedMemoryFolder folder;
    ASSERT_TRUE(folder.Ready()) << folder.Error();
    const testing::TempFolder temp;
    const struct {
        const char* what;
        fs::path program;
        fs::path workingFolder;
        const char* reason;
    } cases[] = {
        {"no such program", temp / "no-such-program", {}, "execve for "},
        {"no such working folder", "/usr/bin/true", temp / "no-such-folder", "entering the working folder for "},
    };
    for (const auto& c : cases) {
        ChildProcess program;
        ChildProcess::Options options;
        options.arguments = {c.program.string()};
        options.workingFolder = c.workingFolder;
        options.sharedMemory = &folder;
        EXPECT_FALSE(program.Start(options)) << c.what;
        EXPECT_FALSE(program.Running()) << c.what;
        EXPECT_NE(program.StartError().find(c.reason), std::string::npos) << c.what << ": " << program.StartError();
        EXPECT_NE(program.StartError().find("No such file or directory"), std::string::npos) << program.StartError();
    }
}

} // namespace
} // namespace guitarfx
