/*
 * Opens a path once and judges what it names by the open descriptor. The RegularFile constructor
 * leaves its verdict in status, and size is set only when that verdict is Read. Both
 * ReadRegularFile overloads go to one template, which hands a refusal on unchanged, applies the
 * bound before it allocates and then calls Read until the size taken at opening is filled.
 */
#include "platform/RegularFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace guitarfx {

namespace {

template <typename Bytes>
RegularFileStatus ReadWhole(const std::filesystem::path& path, std::uintmax_t maxBytes, Bytes& contents) {
    contents.clear();
    RegularFile file(path);
    if (!file.IsOpen()) {
        return file.Status();
    }
    if (file.Size() > maxBytes) {
        return RegularFileStatus::TooLarge;
    }
    // An empty file skips the loop and still counts as Read. The loop is needed because one read
    // may deliver less than was asked for.
    contents.resize(static_cast<std::size_t>(file.Size()));
    std::size_t filled = 0;
    while (filled < contents.size()) {
        const long long count = file.Read(contents.data() + filled, contents.size() - filled);
        if (count <= 0) {
            // A file that shrank would otherwise come back padded with zeros.
            contents.clear();
            return RegularFileStatus::Unreadable;
        }
        filled += static_cast<std::size_t>(count);
    }
    // What grew after the size was taken is left out: the bound holds either way.
    return RegularFileStatus::Read;
}

} // namespace

RegularFile::RegularFile(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, perhaps forever.
    descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        // Errors not listed below, such as EACCES, leave status at its initial Unreadable.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) {
            status = RegularFileStatus::Missing;
        } else if (error == ENXIO || error == ENODEV || error == EISDIR) {
            status = RegularFileStatus::NotRegular; // a socket, or a device without a driver
        }
        return;
    }
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        status = RegularFileStatus::NotRegular;
        return;
    }
    // Non-blocking mode was only needed for the open; the other flags are kept. On failure the
    // descriptor is still open, and the destructor closes it.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return;
    }
    size = static_cast<std::uintmax_t>(info.st_size);
    status = RegularFileStatus::Read;
}

RegularFile::~RegularFile() {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

long long RegularFile::Read(void* buffer, std::size_t count) {
    if (!IsOpen()) {
        return -1;
    }
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, count);
        // A signal that arrives before any data was read is no failure, so the call is repeated.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got;
    }
}

RegularFileStatus ReadRegularFile(const std::filesystem::path& path, std::uintmax_t maxBytes, std::string& contents) {
    return ReadWhole(path, maxBytes, contents);
}

RegularFileStatus ReadRegularFile(const std::filesystem::path& path, std::uintmax_t maxBytes,
                                  std::vector<std::uint8_t>& contents) {
    return ReadWhole(path, maxBytes, contents);
}

} // namespace guitarfx
