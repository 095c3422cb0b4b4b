#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/PathText.h"
#include "practice/RiffLibraryIndex.h"
#include "storage/FileUtilities.h"

namespace guitarfx::fuzz {

// A folder of this process under the temporary folder, taken away at exit, that holds every file
// a controller under fuzzing writes: the user-data root comes from APPDATA (set here), the
// application folder and resource root are given to the host by the caller.
inline std::filesystem::path MakeControllerSandbox(const std::string& name) {
    static const std::filesystem::path folder = [&] {
        const auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        ::setenv("APPDATA", path.c_str(), 1);
        return path;
    }();
    // Every run makes a new folder: take it away with the process. Registered once the path is
    // built, so it runs before the path is destroyed.
    static const bool removedAtExit = std::atexit([] {
                                          std::error_code ignored;
                                          std::filesystem::remove_all(folder, ignored);
                                      }) == 0;
    static_cast<void>(removedAtExit);
    return folder;
}

// The riff library lies wherever the settings say, by design also outside the user folder, and the
// controller creates it there. A fuzzed path that would lie outside the sandbox (or hides a NUL,
// which the system would cut it at) is moved inside, under "elsewhere", keeping its text as a name.
// Whether the value changed.
inline bool KeepRiffLibraryInside(const std::filesystem::path& sandbox, nlohmann::json& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty())
        return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.find('\0') == std::string::npos &&
        IsPathWithinFolder(ResolveRiffLibraryPath(text).lexically_normal(), sandbox))
        return false;
    value = PathToUtf8(sandbox / "elsewhere" / SanitizeFileName(text));
    return true;
}

// The same for every place of a settings object that names the riff library.
inline bool KeepRiffLibraryInsideSettings(const std::filesystem::path& sandbox, nlohmann::json& settings) {
    if (!settings.is_object())
        return false;
    const auto path = settings.find("riffLibrary.path");
    return path != settings.end() && KeepRiffLibraryInside(sandbox, *path);
}

} // namespace guitarfx::fuzz
