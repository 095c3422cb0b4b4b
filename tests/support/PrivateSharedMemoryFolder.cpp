#include "tests/support/PrivateSharedMemoryFolder.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tests/support/ForkReport.h"

namespace guitarfx::testing {

namespace {

constexpr int kReady = -1;

const char* const kSteps[] = {
    "unshare(CLONE_NEWUSER | CLONE_NEWNS)", "writing /proc/self/setgroups", "writing /proc/self/uid_map",
    "writing /proc/self/gid_map",           "making / private",             "mounting a tmpfs on /dev/shm",
};

// One line of /proc/self/uid_map or gid_map: the id stands for itself, and no other.
struct IdMap {
    explicit IdMap(unsigned long id) : length(std::snprintf(text, sizeof text, "%lu %lu 1\n", id, id)) {}
    char text[48];
    int length;
};

bool WriteProcFile(const char* path, const char* text, int length) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return written;
}

// In the helper, step by step: the index in kSteps of the one that failed (errno says why), or kReady.
int MakeNamespaces(const IdMap& user, const IdMap& group) {
    static const char deny[] = "deny";
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return 0;
    }
    // An unprivileged process may map only itself, and its group only once setgroups is denied.
    if (!WriteProcFile("/proc/self/setgroups", deny, sizeof deny - 1)) {
        return 1;
    }
    if (!WriteProcFile("/proc/self/uid_map", user.text, user.length)) {
        return 2;
    }
    if (!WriteProcFile("/proc/self/gid_map", group.text, group.length)) {
        return 3;
    }
    // Private first, so the tmpfs is not propagated back into the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return 4;
    }
    if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        return 5;
    }
    return kReady;
}

} // namespace

PrivateSharedMemoryFolder::PrivateSharedMemoryFolder() {
    // Everything the helper uses is made before the fork: a fork of a process with threads may
    // make only async-signal-safe calls.
    const IdMap user(::geteuid());
    const IdMap group(::getegid());
    ForkReport report;
    if (!report.Open()) {
        error = std::string("pipe2: ") + std::strerror(errno);
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t helper = ::fork();
    if (helper == 0) {
        // A test killed half-way leaves no helper behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        const int step = MakeNamespaces(user, group);
        report.Send(step, errno);
        // Kept until the parent holds the namespaces open.
        while (step == kReady) {
            ::pause();
        }
        ::_exit(1);
    }
    if (helper < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return;
    }

    const auto word = report.Receive();
    if (!word.has_value()) {
        error = "the namespace helper ended before it reported";
    } else if (word->step != kReady) {
        error = std::string(kSteps[word->step]) + ": " + std::strerror(word->error);
    } else {
        const std::string folder = "/proc/" + std::to_string(helper) + "/ns/";
        userNamespace = ::open((folder + "user").c_str(), O_RDONLY | O_CLOEXEC);
        mountNamespace = ::open((folder + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (userNamespace < 0 || mountNamespace < 0) {
            error = "opening the helper's namespaces: " + std::string(std::strerror(errno));
        }
    }
    ::kill(helper, SIGKILL);
    while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!error.empty()) {
        Close();
    }
}

PrivateSharedMemoryFolder::~PrivateSharedMemoryFolder() { Close(); }

void PrivateSharedMemoryFolder::Close() {
    for (int* descriptor : {&userNamespace, &mountNamespace}) {
        if (*descriptor >= 0) {
            ::close(*descriptor);
            *descriptor = -1;
        }
    }
}

} // namespace guitarfx::testing
