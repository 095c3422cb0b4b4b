#include "platform/AtomicFileWriter.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

bool WriteAll(int fd, std::string_view contents) {
    const char* data = contents.data();
    std::size_t remaining = contents.size();
    while (remaining > 0) {
        const ssize_t written = ::write(fd, data, remaining);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        remaining -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes, syncs and closes; the descriptor is closed whatever happens.
bool FinishFile(int fd, std::string_view contents) {
    bool ok = WriteAll(fd, contents);
    // Character devices (a terminal, /dev/null) cannot sync; for them the write result stands.
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok && regular && ::fsync(fd) != 0) {
        ok = false;
    }
    if (::close(fd) != 0) {
        ok = false;
    }
    return ok;
}

std::string TemporaryName(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    static const unsigned seed = std::random_device{}();
    // Never ends in the target's extension, so a left-over temporary is not taken for a document.
    // Appended piece by piece: GCC 12 at -O3 takes `"." + string` for an overlapping copy.
    std::string name = ".";
    name += target.filename().string();
    const unsigned long numbers[] = {static_cast<unsigned long>(::getpid()), seed, counter.fetch_add(1)};
    const char separators[] = {'.', '-', '-'};
    for (int i = 0; i < 3; ++i) {
        name += separators[i];
        name += std::to_string(numbers[i]);
    }
    name += ".tmp";
    return name;
}

// Creates a new empty file beside `target` under a name no other file has: its descriptor, with
// the name in `made`, or -1 when the folder takes no new file.
int CreateUniqueFile(const fs::path& folder, const fs::path& target, fs::path& made) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        made = folder / TemporaryName(target);
        const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// The file a link names, so that it is replaced and the link stays; nothing when the link cannot be
// resolved or the path names no file.
std::optional<fs::path> FollowLink(const fs::path& requested) {
    fs::path path = requested;
    std::error_code notALink;
    if (fs::is_symlink(requested, notALink)) {
        std::error_code error;
        path = fs::weakly_canonical(requested, error);
        if (error) {
            return std::nullopt;
        }
    }
    if (path.filename().empty()) {
        return std::nullopt;
    }
    return path;
}

} // namespace

bool WriteWholeFile(const fs::path& path, std::string_view contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    return FinishFile(fd, contents);
}

bool AppendToFile(const fs::path& path, std::string_view contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    const bool written = WriteAll(fd, contents);
    return ::close(fd) == 0 && written;
}

StagedFile::StagedFile(fs::path target, fs::path temporary) : target(std::move(target)), temporary(std::move(temporary)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target(std::move(other.target)), temporary(std::exchange(other.temporary, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        Discard();
        target = std::move(other.target);
        temporary = std::exchange(other.temporary, {});
    }
    return *this;
}

StagedFile::~StagedFile() { Discard(); }

void StagedFile::Discard() {
    if (!temporary.empty()) {
        ::unlink(temporary.c_str());
        temporary.clear();
    }
}

std::optional<StagedFile> StagedFile::Write(const fs::path& requested, std::string_view contents) {
    const std::optional<fs::path> path = FollowLink(requested);
    if (!path) {
        return std::nullopt;
    }
    struct stat target {};
    const bool exists = ::stat(path->c_str(), &target) == 0;
    // Only a regular file can be replaced by a rename.
    if (exists && !S_ISREG(target.st_mode)) {
        return std::nullopt;
    }
    const fs::path folder = path->parent_path().empty() ? fs::path(".") : path->parent_path();
    fs::path temporary;
    const int fd = CreateUniqueFile(folder, *path, temporary);
    if (fd < 0) {
        return std::nullopt;
    }
    if (exists) {
        ::fchmod(fd, target.st_mode & 07777);
    }
    if (!FinishFile(fd, contents)) {
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    return StagedFile(*path, std::move(temporary));
}

bool StagedFile::Commit() {
    if (temporary.empty()) {
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        Discard();
        return false;
    }
    temporary.clear();
    return true;
}

bool WriteFileAtomically(const fs::path& requested, std::string_view contents) {
    const std::optional<fs::path> path = FollowLink(requested);
    if (!path) {
        return false;
    }
    // A device or pipe cannot be replaced, only written: renaming over it would put a plain file
    // where the device node was.
    struct stat target {};
    if (::stat(path->c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
        return WriteWholeFile(*path, contents);
    }
    std::optional<StagedFile> staged = StagedFile::Write(*path, contents);
    return staged && staged->Commit();
}

bool CanCreateFilesIn(const fs::path& folder) {
    if (folder.empty()) {
        return false;
    }
    fs::path probe;
    const int fd = CreateUniqueFile(folder, "write-probe", probe);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

FileWriteStatus WriteFileThroughTemporary(const fs::path& path, std::string_view contents, const fs::path& temporary) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return FileWriteStatus::TemporaryNotOpened;
    }
    if (!FinishFile(fd, contents)) {
        ::unlink(temporary.c_str());
        return FileWriteStatus::NotWritten;
    }
    if (::rename(temporary.c_str(), path.c_str()) == 0) {
        return FileWriteStatus::Written;
    }
    // Some file systems refuse the rename onto a file they still let us write.
    const bool copied = WriteWholeFile(path, contents);
    ::unlink(temporary.c_str());
    return copied ? FileWriteStatus::Written : FileWriteStatus::NotReplaced;
}

} // namespace guitarfx
