#include "tests/support/PrivateSharedMemoryFolder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace guitarfx::testing {

PrivateSharedMemoryFolder::PrivateSharedMemoryFolder() {
    const auto fail = [this](const char* step) { error = std::string(step) + ": " + std::strerror(errno); };
    originalNamespace = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    originalFolder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (originalNamespace < 0 || originalFolder < 0) {
        fail("opening the current mount namespace and folder");
        Leave();
        return;
    }
    // Only this thread moves (it gets its own file-system context); the test's other threads stay.
    if (::unshare(CLONE_NEWNS) != 0) {
        fail("unshare(CLONE_NEWNS)");
        Leave();
        return;
    }
    // Private first, so the tmpfs is not propagated back into the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("making / private");
    } else if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        fail("mounting a tmpfs on /dev/shm");
    }
    if (!error.empty()) {
        Leave();
    }
}

PrivateSharedMemoryFolder::~PrivateSharedMemoryFolder() { Leave(); }

void PrivateSharedMemoryFolder::Leave() {
    if (originalNamespace >= 0) {
        // Joining a mount namespace moves the thread to its root; the working folder is put back.
        // The private namespace goes with the last program still in it.
        ::setns(originalNamespace, CLONE_NEWNS);
        ::close(originalNamespace);
        originalNamespace = -1;
    }
    if (originalFolder >= 0) {
        if (::fchdir(originalFolder) != 0 && error.empty()) {
            error = std::string("returning to the working folder: ") + std::strerror(errno);
        }
        ::close(originalFolder);
        originalFolder = -1;
    }
}

} // namespace guitarfx::testing
