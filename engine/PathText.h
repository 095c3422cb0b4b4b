#pragma once

#include <filesystem>
#include <string>

namespace guitarfx {

// Paths cross into documents and messages as UTF-8 whatever the platform's code page, so a
// non-ASCII path survives a round trip.
inline std::string PathToUtf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

// The same, with forward slashes as separators.
inline std::string PathToGenericUtf8(const std::filesystem::path& path) {
    const auto text = path.generic_u8string();
    return {text.begin(), text.end()};
}

inline std::filesystem::path PathFromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

} // namespace guitarfx
