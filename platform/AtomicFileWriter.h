#pragma once

#include <filesystem>
#include <string_view>

namespace guitarfx {

// Writes the whole contents to the file (created or truncated) and reports true only when every
// byte reached it: the write, the flush to the device and the close are all checked.
bool WriteWholeFile(const std::filesystem::path& path, std::string_view contents);

// Replaces the file's contents all at once: writes a temporary file in the same folder, checks it
// and renames it over the target. On any failure the target keeps its old contents and the
// temporary file is removed. A replaced file keeps its permission bits; a symbolic link is followed
// and stays a link.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view contents);

} // namespace guitarfx
