#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace guitarfx {

// Writes the whole contents to the file (created or truncated) and reports true only when every
// byte reached it: the write, the flush to the device and the close are all checked.
bool WriteWholeFile(const std::filesystem::path& path, std::string_view contents);

// Appends the contents to the file (created when missing) in one write, so lines of two writers
// never interleave. True only when every byte reached the file.
bool AppendToFile(const std::filesystem::path& path, std::string_view contents);

// Replaces the file's contents all at once: writes a temporary file in the same folder, checks it
// and renames it over the target. On any failure the target keeps its old contents and the
// temporary file is removed. A replaced file keeps its permission bits; a symbolic link is followed
// and stays a link. A device or pipe standing at the path is written directly, never replaced.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view contents);

// New contents for a file, written whole beside it under a temporary name, that replace it only
// when committed: what refers to the file can be stored first, and the file keeps its old contents
// when that store fails. Dropped without a commit, the temporary file is removed.
class StagedFile {
public:
    // Nothing (and nothing left behind) when the contents could not be written whole, or when a
    // folder, device or pipe stands at the path. A link is followed, as WriteFileAtomically does.
    static std::optional<StagedFile> Write(const std::filesystem::path& path, std::string_view contents);

    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Renames the new contents over the file; a replaced file keeps its permission bits. False when
    // the rename fails: the file keeps its contents and the temporary file is removed.
    bool Commit();

private:
    StagedFile(std::filesystem::path target, std::filesystem::path temporary);
    void Discard();

    std::filesystem::path target;
    std::filesystem::path temporary; // empty once committed or discarded
};

// Whether a new file can be made in the folder: one is created there and removed again. Permission
// bits alone do not say so: root passes them, yet a read-only mount or a file standing in the
// folder's place still stops it.
bool CanCreateFilesIn(const std::filesystem::path& folder);

enum class FileWriteStatus {
    Written,
    TemporaryNotOpened, // nothing was written; the target is untouched
    NotWritten,         // the temporary file could not be written completely; the target is untouched
    NotReplaced,        // neither the rename nor the copy fallback reached the target
};

// Replaces the file's contents through the named temporary file (created or truncated). The
// contents are checked in the temporary file before anything touches the target. When the rename
// onto the target fails, the contents are written over the target instead and the temporary file
// is removed. A temporary file that was opened is never left behind.
FileWriteStatus WriteFileThroughTemporary(const std::filesystem::path& path, std::string_view contents,
                                          const std::filesystem::path& temporary);

} // namespace guitarfx
