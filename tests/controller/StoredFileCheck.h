#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/PluginController.h"
#include "engine/PathText.h"
#include "engine/PresetFile.h"
#include "engine/PresetJson.h"
#include "library/ResourceData.h"
#include "storage/AppPaths.h"
#include "tests/support/FileText.h"

namespace guitarfx::testing {

// Every "filePath" text in a document, at any depth.
inline void CollectFilePaths(const nlohmann::json& document, std::vector<std::string>& paths) {
    if (document.is_object()) {
        for (const auto& [key, value] : document.items()) {
            if (key == "filePath" && value.is_string() && !value.get<std::string>().empty())
                paths.push_back(value.get<std::string>());
            else
                CollectFilePaths(value, paths);
        }
    } else if (document.is_array()) {
        for (const nlohmann::json& element : document)
            CollectFilePaths(element, paths);
    }
}

// A file that something stored names and that is missing or a preview's.
struct StoredFileFault {
    // "user preset", "host state", "resource library" or "composite".
    std::string store;
    // The stored document's file, where there is one.
    std::string document;
    std::string path;
    // "missing" or "in the preview folder".
    std::string problem;

    std::string Describe() const {
        return store + (document.empty() ? "" : " " + document) + " names " + path + " (" + problem + ")";
    }
};

// What anything stored names that does not exist or lies in the preview folder: the user presets,
// the host state a close would write, the resource library and the composite definitions.
inline std::vector<StoredFileFault> FindStoredFileFaults(const PluginController& controller,
                                                         const std::filesystem::path& userPresets) {
    namespace fs = std::filesystem;
    struct Named {
        std::string store;
        std::string document;
        std::string path;
    };
    std::vector<Named> named;
    auto collect = [&named](const std::string& store, const std::string& document, const nlohmann::json& json) {
        std::vector<std::string> paths;
        CollectFilePaths(json, paths);
        for (std::string& path : paths)
            named.push_back({store, document, std::move(path)});
    };
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(userPresets, ignored)) {
        if (const std::optional<Preset> preset = LoadPresetFile(entry.path()))
            collect("user preset", entry.path().filename().string(), nlohmann::json::parse(SerializePreset(*preset)));
    }
    collect("host state", "", nlohmann::json::parse(controller.GetState()));
    for (const ResourceLibraryEntry& entry : controller.GetResourceLibraryIndex().GetAll())
        named.push_back({"resource library", "", PathToUtf8(entry.filePath)});
    for (const auto& entry : fs::directory_iterator(GetUserCompositesDirectory(), ignored))
        collect("composite", entry.path().filename().string(), nlohmann::json::parse(ReadFileText(entry.path())));

    const fs::path temp = GetPreviewFolder(GetUserDataRoot());
    std::vector<StoredFileFault> faults;
    for (const Named& name : named) {
        const fs::path path = PathFromUtf8(name.path);
        if (!fs::exists(path, ignored))
            faults.push_back({name.store, name.document, name.path, "missing"});
        if (IsInPreviewFolder(temp, path))
            faults.push_back({name.store, name.document, name.path, "in the preview folder"});
    }
    return faults;
}

} // namespace guitarfx::testing
