#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace guitarfx {

// One running copy per user folder. Two copies on one folder would each rewrite its documents from
// their own memory, so the later writer silently undoes the other's changes.
//
// The lock is an exclusive flock on "instance.lock" in the folder: the kernel drops it when the
// process ends, however it ends, so a copy that crashed or was killed never blocks the next start.
class InstanceLock {
public:
    enum class Outcome {
        Held,          // this process holds the folder until the lock goes
        HeldByAnother, // another process holds it: do not write into the folder
        Unavailable,   // no lock could be taken (folder not writable, lock file not a regular file)
    };

    // Tries once, without waiting. Creates the folder only when it has no lock file yet, so a
    // second start on a folder in use writes nothing into it.
    static InstanceLock Acquire(const std::filesystem::path& folder);

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Outcome GetOutcome() const { return outcome; }
    // Why the lock is unavailable; empty otherwise.
    const std::string& Reason() const { return reason; }

    static constexpr const char* kFileName = "instance.lock";

private:
    int descriptor = -1;
    Outcome outcome = Outcome::Unavailable;
    std::string reason;
};

// "Tollhaven Guitar is already running with <folder>": what a second start says before it ends.
std::string DescribeFolderInUse(const std::filesystem::path& folder);

// The running copy's doorbell: a second start rings it to ask the first to bring its window to
// the front. An abstract local socket (nothing in the file system) named after the folder; only a
// process of the same user is heard.
class InstanceDoorbell {
public:
    // Starts listening for `folder` on a thread of its own; `onRing` runs on that thread. False
    // when the socket cannot be had (the copy then simply is not raised by later starts).
    bool Listen(const std::filesystem::path& folder, std::function<void()> onRing);
    ~InstanceDoorbell();

    // Asks the copy that listens for `folder` to come forward. False when nobody listens.
    static bool Ring(const std::filesystem::path& folder);

private:
    void Run();

    int socketDescriptor = -1;
    int stopRead = -1;
    int stopWrite = -1;
    std::function<void()> ringHandler;
    std::thread listener;
};

} // namespace guitarfx
