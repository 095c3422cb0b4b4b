#pragma once

#include <string>

namespace guitarfx::testing {

// An empty /dev/shm of its own for the programs a test starts in it (ChildProcess::Options::
// sharedMemory): a tmpfs in a mount namespace of its own. JACK keeps there its list of servers
// (eight at most), each server's socket and each client's socket, the last named after the client
// alone; two tests running side by side would otherwise turn away or swap each other's clients of
// one name. The mount namespace belongs to an unprivileged user namespace that maps the caller's
// user and group to themselves, so no root is needed (Debian 12 allows such namespaces by
// default). A forked single-threaded helper makes both, since a process with threads cannot enter
// a new user namespace; the test's own threads never enter them. Both live while this object or a
// program started in them does.
class PrivateSharedMemoryFolder {
public:
    PrivateSharedMemoryFolder();
    ~PrivateSharedMemoryFolder();
    PrivateSharedMemoryFolder(const PrivateSharedMemoryFolder&) = delete;
    PrivateSharedMemoryFolder& operator=(const PrivateSharedMemoryFolder&) = delete;

    bool Ready() const { return error.empty(); }
    // What failed, empty when ready.
    const std::string& Error() const { return error; }

    // Descriptors of the namespaces, for setns; -1 when not ready.
    int UserNamespace() const { return userNamespace; }
    int MountNamespace() const { return mountNamespace; }

private:
    void Close();

    int userNamespace = -1;
    int mountNamespace = -1;
    std::string error;
};

} // namespace guitarfx::testing
