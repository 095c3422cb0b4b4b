#pragma once

#include <filesystem>
#include <fstream>
#include <map>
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

// Every file under the folder with its bytes, the session log's "logs" folder aside: two readings
// compare equal when nothing stored changed.
inline std::map<std::filesystem::path, std::string> StoredFiles(const std::filesystem::path& folder) {
    std::map<std::filesystem::path, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().parent_path().filename() != "logs")
            files[entry.path()] = ReadFileText(entry.path());
    }
    return files;
}

} // namespace guitarfx::testing
