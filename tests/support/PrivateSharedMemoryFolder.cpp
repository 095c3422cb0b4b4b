/*
 * Has a helper process make a user and a mount namespace, then keeps both by descriptor. The
 * constructor starts the helper, waits for its report, opens its namespaces through /proc and ends
 * it; a failure fills error and leaves both descriptors at -1. JoinCommand later puts these
 * descriptors' numbers into the command that runs a program inside.
 */
#include "tests/support/PrivateSharedMemoryFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/ChildProcess.h"
#include "tests/support/HelperReport.h"

namespace guitarfx::testing {

namespace {

// Opened when the test program starts, as whoever runs it: a test that drops root in a fork still
// runs the helper from a build folder only root may enter.
const int kHelperProgram = ::open(GUITARFX_NAMESPACE_HELPER, O_PATH | O_CLOEXEC);

// /proc/self is resolved in the spawned child, which still has the inherited descriptor until its
// exec succeeds.
std::string HelperProgram() {
    return kHelperProgram >= 0 ? "/proc/self/fd/" + std::to_string(kHelperProgram) : GUITARFX_NAMESPACE_HELPER;
}

} // namespace

PrivateSharedMemoryFolder::PrivateSharedMemoryFolder() {
    HelperReport report;
    if (!report.Open()) {
        error = std::string("pipe2: ") + std::strerror(errno);
        return;
    }
    ChildProcess helper;
    ChildProcess::Options options;
    options.arguments = {HelperProgram(), std::to_string(report.WriteEnd()), "make", std::to_string(::getpid())};
    options.keptDescriptors = {report.WriteEnd()};
    if (!helper.Start(options)) {
        error = "starting the namespace helper: " + helper.StartError();
        return;
    }
    const auto word = report.Receive();
    if (!word.has_value()) {
        error = "the namespace helper ended before it reported";
    } else if (word->step != namespace_helper::kReady) {
        error = std::string(namespace_helper::StepName(word->step)) + ": " + std::strerror(word->error);
    } else {
        // The helper waits until we hold them.
        const std::string folder = "/proc/" + std::to_string(helper.Pid()) + "/ns/";
        // An open descriptor keeps a namespace alive after its last process has gone, so the
        // helper may end afterwards.
        userNamespace = ::open((folder + "user").c_str(), O_RDONLY | O_CLOEXEC);
        mountNamespace = ::open((folder + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (userNamespace < 0 || mountNamespace < 0) {
            error = "opening the helper's namespaces: " + std::string(std::strerror(errno));
        }
    }
    // The helper has no more work, so it is killed outright and Stop reaps it. Failed reports pass
    // here too.
    helper.Signal(SIGKILL);
    helper.Stop();
    if (!error.empty()) {
        Close();
    }
}

PrivateSharedMemoryFolder::~PrivateSharedMemoryFolder() { Close(); }

std::vector<std::string> PrivateSharedMemoryFolder::JoinCommand(int report, const std::string& folder) const {
    return {HelperProgram(), std::to_string(report),         "join",
            std::to_string(userNamespace), std::to_string(mountNamespace), folder};
}

// Resetting to -1 lets the destructor call this again after a failed construction.
void PrivateSharedMemoryFolder::Close() {
    for (int* descriptor : {&userNamespace, &mountNamespace}) {
        if (*descriptor >= 0) {
            ::close(*descriptor);
            *descriptor = -1;
        }
    }
}

} // namespace guitarfx::testing
