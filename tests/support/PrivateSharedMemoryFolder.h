#pragma once

#include <string>

namespace guitarfx::testing {

// An empty /dev/shm of its own for the calling thread and every program it starts while this
// lives: a tmpfs in a mount namespace of its own. JACK keeps there its list of servers (eight at
// most), each server's socket and each client's socket, the last named after the client alone; two
// tests running side by side would otherwise turn away or swap each other's clients of one name.
// Creating a mount namespace needs root (CAP_SYS_ADMIN).
class PrivateSharedMemoryFolder {
public:
    PrivateSharedMemoryFolder();
    // Returns the thread to the mount namespace and working folder it had.
    ~PrivateSharedMemoryFolder();
    PrivateSharedMemoryFolder(const PrivateSharedMemoryFolder&) = delete;
    PrivateSharedMemoryFolder& operator=(const PrivateSharedMemoryFolder&) = delete;

    bool Ready() const { return error.empty(); }
    // What failed, empty when ready.
    const std::string& Error() const { return error; }

private:
    void Leave();

    int originalNamespace = -1;
    int originalFolder = -1;
    std::string error;
};

} // namespace guitarfx::testing
