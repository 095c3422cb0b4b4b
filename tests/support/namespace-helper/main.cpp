// The namespace steps of PrivateSharedMemoryFolder, in a program built without the sanitizers:
// only a single-threaded process may make or join a user namespace, and a sanitizer runtime may
// keep a thread of its own (ThreadSanitizer's, even in a fork of a single-threaded process).
//
//   guitarfx-namespace-helper <report fd> make <parent pid>
//     Makes a user namespace that maps our user and group to themselves and, owned by it, a mount
//     namespace with an empty tmpfs on /dev/shm; reports kReady and waits to be killed (the
//     parent holds both namespaces by descriptor by then) or for the parent to end.
//   guitarfx-namespace-helper <report fd> join <user ns fd> <mount ns fd> <folder> <program> [argument...]
//     Joins both namespaces, enters the folder (named whole) and execs the program with our
//     environment and none of these descriptors.
//
// A failed step is reported on <report fd> (NamespaceHelperProtocol.h).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tests/support/NamespaceHelperProtocol.h"

extern char** environ;

namespace {

using namespace guitarfx::testing::namespace_helper;

bool ReadNumber(const char* text, int& number) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > INT_MAX) {
        return false;
    }
    number = static_cast<int>(value);
    return true;
}

void Report(int report, int step, int error) {
    const Word word{step, error};
    // Smaller than PIPE_BUF: written whole or not at all.
    while (::write(report, &word, sizeof word) < 0 && errno == EINTR) {
    }
}

bool WriteProcFile(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const auto length = static_cast<ssize_t>(std::strlen(text));
    const bool written = ::write(fd, text, static_cast<size_t>(length)) == length;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return written;
}

int MakeNamespaces() {
    char user[48];
    char group[48];
    // One line of uid_map or gid_map: the id stands for itself, and no other.
    std::snprintf(user, sizeof user, "%lu %lu 1\n", static_cast<unsigned long>(::geteuid()),
                  static_cast<unsigned long>(::geteuid()));
    std::snprintf(group, sizeof group, "%lu %lu 1\n", static_cast<unsigned long>(::getegid()),
                  static_cast<unsigned long>(::getegid()));
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return kUnshare;
    }
    // An unprivileged process may map only itself, and its group only once setgroups is denied.
    if (!WriteProcFile("/proc/self/setgroups", "deny")) {
        return kDenySetgroups;
    }
    if (!WriteProcFile("/proc/self/uid_map", user)) {
        return kMapUser;
    }
    if (!WriteProcFile("/proc/self/gid_map", group)) {
        return kMapGroup;
    }
    // Private first, so the tmpfs is not propagated back into the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return kPrivateRoot;
    }
    if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        return kMountTmpfs;
    }
    return kReady;
}

int Join(int report, int userNamespace, int mountNamespace, const char* folder, char* const program[]) {
    // The user namespace first: it gives the rights to join the mount namespace it owns.
    if (::setns(userNamespace, CLONE_NEWUSER) != 0) {
        return kJoinUser;
    }
    if (::setns(mountNamespace, CLONE_NEWNS) != 0) {
        return kJoinMount;
    }
    if (::chdir(folder) != 0) {
        return kEnterFolder;
    }
    // The report closing on exec tells the parent the program runs.
    for (const int fd : {report, userNamespace, mountNamespace}) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(program[0], program, environ);
    return kExec;
}

} // namespace

int main(int argc, char** argv) {
    int report = -1;
    if (argc < 3 || !ReadNumber(argv[1], report)) {
        return 127;
    }
    const char* const mode = argv[2];
    int parent = 0;
    if (std::strcmp(mode, "make") == 0 && argc == 4 && ReadNumber(argv[3], parent)) {
        // A test killed half-way leaves no helper behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            return 1;
        }
        const int step = MakeNamespaces();
        Report(report, step, errno);
        while (step == kReady) {
            ::pause();
        }
        return 1;
    }
    int userNamespace = -1;
    int mountNamespace = -1;
    if (std::strcmp(mode, "join") == 0 && argc >= 7 && ReadNumber(argv[3], userNamespace) &&
        ReadNumber(argv[4], mountNamespace)) {
        const int step = Join(report, userNamespace, mountNamespace, argv[5], argv + 6);
        Report(report, step, errno);
        return 127;
    }
    Report(report, kArguments, EINVAL);
    return 127;
}
