#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace guitarfx {

// Writes the bytes as the whole content of the file, replacing an existing one. Creates no
// folders. True only when every byte reached the file: a failed open and a failed write (a full
// disk) are both false, because callers take true as stored. Never throws.
bool WriteBinaryFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

} // namespace guitarfx
