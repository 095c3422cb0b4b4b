#pragma once

#include <string>
#include <vector>

namespace guitarfx::testing {

// An empty /dev/shm of its own for the programs a test starts in it (ChildProcess::Options::
// sharedMemory): a tmpfs in a mount namespace of its own. JACK keeps there its list of servers
// (eight at most), each server's socket and each client's socket, the last named after the client
// alone; two tests running side by side would otherwise turn away or swap each other's clients of
// one name. The mount namespace belongs to an unprivileged user namespace that maps the caller's
// user and group to themselves, so no root is needed (Debian 12 allows such namespaces by
// default). Only a single-threaded process may make or enter a user namespace, so a helper program
// built without the sanitizers (tests/support/namespace-helper) makes both and, for each program,
// joins them and execs it; the test's own threads never enter them. Both live while this object or
// a program started in them does.
class PrivateSharedMemoryFolder {
public:
    PrivateSharedMemoryFolder();
    ~PrivateSharedMemoryFolder();
    PrivateSharedMemoryFolder(const PrivateSharedMemoryFolder&) = delete;
    PrivateSharedMemoryFolder& operator=(const PrivateSharedMemoryFolder&) = delete;

    bool Ready() const { return error.empty(); }
    // What failed, empty when ready.
    const std::string& Error() const { return error; }

    // Descriptors of the namespaces; -1 when not ready.
    int UserNamespace() const { return userNamespace; }
    int MountNamespace() const { return mountNamespace; }

    // What goes before a program's arguments to run it in the namespaces, in `folder` (named
    // whole). The helper it starts needs both namespace descriptors and `report` (the write end of
    // a HelperReport, which then says what failed) kept open under their numbers.
    std::vector<std::string> JoinCommand(int report, const std::string& folder) const;

private:
    void Close();

    int userNamespace = -1;
    int mountNamespace = -1;
    std::string error;
};

} // namespace guitarfx::testing
