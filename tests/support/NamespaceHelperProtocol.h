#pragma once

// What the namespace helper (tests/support/namespace-helper) and the tests that start it agree on.
// It reports through a close-on-exec pipe: one Word when a step failed (or, making namespaces,
// when they are ready), nothing when it exec'd the program.
namespace guitarfx::testing::namespace_helper {

struct Word {
    int step = 0;
    int error = 0;  // errno after the step
};

enum Step : int {
    kReady = -1,
    // make
    kUnshare,
    kDenySetgroups,
    kMapUser,
    kMapGroup,
    kPrivateRoot,
    kMountTmpfs,
    // join
    kJoinUser,
    kJoinMount,
    kEnterFolder,
    kExec,
    // either
    kArguments,
};

inline const char* StepName(int step) {
    static const char* const names[] = {
        "unshare(CLONE_NEWUSER | CLONE_NEWNS)",
        "writing /proc/self/setgroups",
        "writing /proc/self/uid_map",
        "writing /proc/self/gid_map",
        "making / private",
        "mounting a tmpfs on /dev/shm",
        "joining the user namespace",
        "joining the mount namespace",
        "entering the working folder",
        "execve",
        "reading the helper's arguments",
    };
    return step >= 0 && step <= kArguments ? names[step] : "an unknown step";
}

} // namespace guitarfx::testing::namespace_helper
