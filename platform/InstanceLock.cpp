/*
 * Keeps one process per folder through a file lock, and lets a later start signal the running one
 * over a local socket. Acquire opens or creates the lock file and keeps its descriptor open, since
 * the lock lasts as long as that descriptor. Listen binds a socket name derived from the folder
 * and starts a thread that waits on the socket and a stop pipe; Ring derives the same name and
 * sends a fixed message. The destructor writes to the pipe and joins the thread before it closes
 * the descriptors.
 */
#include "platform/InstanceLock.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/Fnv1a.h"

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

// Both sides use sizeof minus 1, which leaves out the terminating zero: 6 bytes on the wire.
constexpr char kRingMessage[] = "raise\n";

std::string ErrnoText(int error) { return std::generic_category().message(error); }

int OpenLockFile(const fs::path& file, int extraFlags) {
    // O_NOFOLLOW: a link planted in the folder must not make us create or lock a file elsewhere.
    return ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | extraFlags, 0600);
}

// Both copies must reach the same name for one folder, however it was spelt.
fs::path NormalFolder(const fs::path& folder) {
    std::error_code error;
    // Links are resolved in the part of the path that exists, so the folder itself may still be
    // missing.
    fs::path normal = fs::weakly_canonical(fs::absolute(folder, error), error);
    return error ? folder.lexically_normal() : normal;
}

sockaddr_un DoorbellAddress(const fs::path& folder, socklen_t& length) {
    // A hash of the folder keeps the name short and free of the path's own characters.
    const std::uint64_t hash = Fnv1a64(NormalFolder(folder).string());
    // The prefix takes 17 characters and the hash 16, so written is 33 and fits with its
    // terminator.
    std::array<char, 64> name{};
    const int written = std::snprintf(name.data(), name.size(), "tollhaven-guitar/%016llx",
                                      static_cast<unsigned long long>(hash));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays 0: an abstract name, gone with the process, nothing in the file system.
    std::memcpy(address.sun_path + 1, name.data(), static_cast<std::size_t>(written));
    // An abstract name is delimited by this length, not by a zero byte. Passing the whole
    // structure size would make the trailing zeros part of the name, so bind and connect must both
    // use the length computed here.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(written));
    return address;
}

} // namespace

InstanceLock InstanceLock::Acquire(const fs::path& folder) {
    // Starts as Unavailable with no descriptor, so the failure paths below need to set only a
    // reason.
    InstanceLock lock;
    const fs::path file = folder / kFileName;
    int descriptor = OpenLockFile(file, 0);
    // Only a missing file or folder leads to creation; other errors are reported as they are. A
    // failure to create the folder is not checked here because the second open then fails and
    // supplies the reason.
    if (descriptor < 0 && errno == ENOENT) {
        std::error_code error;
        fs::create_directories(folder, error);
        descriptor = OpenLockFile(file, O_CREAT);
    }
    if (descriptor < 0) {
        lock.reason = "cannot open " + file.string() + ": " + ErrnoText(errno);
        return lock;
    }
    // The type is read from the open descriptor, not the path, so it describes the very file that
    // gets locked.
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        lock.reason = file.string() + " is not a regular file";
        return lock;
    }
    // The lock belongs to this one open of the file, so a second Acquire within the same process
    // is also told HeldByAnother.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because close may overwrite errno.
        const int error = errno;
        ::close(descriptor);
        if (error == EWOULDBLOCK) {
            lock.outcome = Outcome::HeldByAnother;
        } else {
            lock.reason = "cannot lock " + file.string() + ": " + ErrnoText(error);
        }
        return lock;
    }
    lock.descriptor = descriptor;
    lock.outcome = Outcome::Held;
    return lock;
}

// Closing the descriptor releases the lock. The file stays in the folder, and its presence alone
// means nothing.
InstanceLock::~InstanceLock() {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

// The source gives up its descriptor, so just one of the two destructors closes it and the lock
// survives the move.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1)), outcome(other.outcome), reason(std::move(other.reason)) {
    other.outcome = Outcome::Unavailable;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // A lock already held here is released before the other is taken over.
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        descriptor = std::exchange(other.descriptor, -1);
        outcome = std::exchange(other.outcome, Outcome::Unavailable);
        reason = std::move(other.reason);
    }
    return *this;
}

std::string DescribeFolderInUse(const fs::path& folder) {
    return "Tollhaven Guitar is already running with " + folder.string();
}

bool InstanceDoorbell::Listen(const fs::path& folder, std::function<void()> onRing) {
    if (listener.joinable()) {
        return false;
    }
    socklen_t length = 0;
    const sockaddr_un address = DoorbellAddress(folder, length);
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int stopPipe[2] = {-1, -1};
    // The steps run in order and stop at the first failure; bind fails when another process
    // already has the name. The pipe comes last, so on failure the socket is the one thing to
    // close.
    if (socketFd < 0 || ::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(socketFd, 4) != 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) {
        if (socketFd >= 0) {
            ::close(socketFd);
        }
        return false;
    }
    socketDescriptor = socketFd;
    stopRead = stopPipe[0];
    stopWrite = stopPipe[1];
    ringHandler = std::move(onRing);
    // Started after the fields are set, since Run reads them without a lock.
    listener = std::thread([this] { Run(); });
    return true;
}

// Serves one peer at a time until the stop pipe becomes readable or poll fails for good.
void InstanceDoorbell::Run() {
    for (;;) {
        std::array<pollfd, 2> watched{{{socketDescriptor, POLLIN, 0}, {stopRead, POLLIN, 0}}};
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the socket, so a waiting ring cannot delay the shutdown.
        if (watched[1].revents != 0) {
            return;
        }
        // The listening socket is non-blocking: if the peer has gone since poll, this fails and
        // the loop waits again instead of hanging.
        const int peer = ::accept4(socketDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            continue;
        }
        // An abstract socket is open to every user of the machine: only our own user may ring.
        ucred credentials{};
        socklen_t credentialsLength = sizeof credentials;
        const bool sameUser = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) == 0 &&
                              credentials.uid == ::geteuid();
        // A peer that connects and says nothing must not hold the doorbell: wait a moment only.
        pollfd incoming{peer, POLLIN, 0};
        std::array<char, sizeof kRingMessage> text{};
        // The wait is at most 1000 ms, and the message must arrive whole in a single read of 6
        // bytes.
        const bool rang = sameUser && ::poll(&incoming, 1, 1000) == 1 &&
                          ::recv(peer, text.data(), text.size() - 1, MSG_DONTWAIT) ==
                              static_cast<ssize_t>(sizeof kRingMessage - 1) &&
                          std::memcmp(text.data(), kRingMessage, sizeof kRingMessage - 1) == 0;
        ::close(peer);
        if (rang && ringHandler) {
            // Runs on the listening thread, so a slow handler holds up later rings and the
            // destructor's join. It must not destroy this object, as the thread would then join
            // itself.
            ringHandler();
        }
    }
}

InstanceDoorbell::~InstanceDoorbell() {
    if (listener.joinable()) {
        const char stop = 1;
        [[maybe_unused]] const auto written = ::write(stopWrite, &stop, 1);
        listener.join();
    }
    for (const int descriptor : {socketDescriptor, stopRead, stopWrite}) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
}

bool InstanceDoorbell::Ring(const fs::path& folder) {
    socklen_t length = 0;
    const sockaddr_un address = DoorbellAddress(folder, length);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return false;
    }
    // True means the message was handed to the socket, not that the listener accepted it.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    const bool sent = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                      ::send(descriptor, kRingMessage, sizeof kRingMessage - 1, MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(sizeof kRingMessage - 1);
    ::close(descriptor);
    return sent;
}

} // namespace guitarfx
