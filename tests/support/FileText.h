#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace guitarfx::testing {

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the bytes as the whole file, creating its folders.
inline void WriteFileText(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace guitarfx::testing
