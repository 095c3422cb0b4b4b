#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace guitarfx {

// Every file a user, a preset, a message or an index names is read through here: only a regular
// file is read, and never more than the caller's bound. A device (/dev/zero), a FIFO, a socket or a
// folder would otherwise block or never end. The type is checked on the opened descriptor, so a
// file swapped in between a check and the open is still caught.
enum class RegularFileStatus {
    Read,       // the whole file was read (it may be empty)
    Missing,    // nothing by that name, or a parent is not a folder
    NotRegular, // a folder, device, FIFO or socket
    TooLarge,   // larger than the bound; nothing was read
    Unreadable, // could not be opened or read, or shrank while read
};

// Documents (settings, indexes, presets, layouts) are far smaller than this.
inline constexpr std::uintmax_t kMaxDocumentBytes = std::uintmax_t{64} << 20;

// The largest neural model file read: real ones are a few megabytes of JSON.
inline constexpr std::uintmax_t kMaxModelFileBytes = std::uintmax_t{256} << 20;

// An open regular file; closed when it goes. Opening never waits: a FIFO without a writer is
// opened without blocking, then refused.
class RegularFile {
public:
    explicit RegularFile(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    RegularFileStatus Status() const { return status; }
    bool IsOpen() const { return status == RegularFileStatus::Read; }
    std::uintmax_t Size() const { return size; }
    // Up to `count` bytes; 0 at the end of the file, -1 on an error.
    long long Read(void* buffer, std::size_t count);

private:
    int descriptor = -1;
    RegularFileStatus status = RegularFileStatus::Unreadable;
    std::uintmax_t size = 0;
};

// The whole file into `contents` (emptied first) when it is a regular file of at most maxBytes.
RegularFileStatus ReadRegularFile(const std::filesystem::path& path, std::uintmax_t maxBytes, std::string& contents);
RegularFileStatus ReadRegularFile(const std::filesystem::path& path, std::uintmax_t maxBytes,
                                  std::vector<std::uint8_t>& contents);

} // namespace guitarfx
