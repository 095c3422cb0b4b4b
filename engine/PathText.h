#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace guitarfx {

// Paths cross into documents and messages as valid UTF-8 whatever bytes the file system holds, so
// a non-ASCII path survives a round trip and a message carrying it can always be written. A byte
// that is not part of a valid UTF-8 sequence (a Latin-1 "é" in a folder name) goes out as the
// private-use character U+F700 + byte (U+F780 to U+F7FF); PathFromUtf8 turns it back into the
// byte, so the file is still reached through its native name.
std::string ToValidUtf8(std::string_view bytes);
// The inverse for text that came from ToValidUtf8: those private-use characters become bytes again.
std::string FromValidUtf8(std::string_view text);

inline std::string PathToUtf8(const std::filesystem::path& path) {
    return ToValidUtf8(path.native());
}

// The same, with forward slashes as separators.
inline std::string PathToGenericUtf8(const std::filesystem::path& path) {
    return ToValidUtf8(path.generic_string());
}

inline std::filesystem::path PathFromUtf8(const std::string& text) {
    return std::filesystem::path(FromValidUtf8(text));
}

} // namespace guitarfx
