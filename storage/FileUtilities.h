#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The file-name utilities (SanitizePathSegment, SanitizeFileName, BuildSafeRelativePath,
// IsReservedDeviceName) live in platform/ so the engine's preset files can use them too.
#include "platform/SafeFileNames.h"

namespace guitarfx {

// Creates the folder and its parents. The path when it was created or something (a folder, or a
// file in the way) stands there afterwards; nothing when the path or a parent is missing or the
// name is invalid. Any other failure to test the path throws std::filesystem::filesystem_error.
std::optional<std::filesystem::path> EnsureDirectory(const std::filesystem::path& folder);

inline constexpr std::uint64_t kFnv1a64Offset = 0xcbf29ce484222325ull;
// 64-bit FNV-1a over the bytes, continuing from `hash`.
std::uint64_t HashFnv1a64(std::string_view bytes, std::uint64_t hash = kFnv1a64Offset);

// 64-bit FNV-1a of the file's bytes as lower-case hex without leading zeros, streamed through one
// 4096-byte buffer; the empty text when the file cannot be opened (or is a folder).
std::string ComputeFileHash(const std::filesystem::path& file);

// Standard and URL-safe alphabets (mixed too), white space skipped, everything after the first "="
// ignored; any other character gives an empty result.
std::vector<std::uint8_t> DecodeBase64(const std::string& text);
// Standard alphabet with "=" padding, no line breaks.
std::string EncodeBase64(const std::vector<std::uint8_t>& bytes);

// The whole file, or empty when it is missing, unreadable, empty, a folder, or shrinks while read.
std::vector<std::uint8_t> ReadBinaryFile(const std::filesystem::path& file);

} // namespace guitarfx
