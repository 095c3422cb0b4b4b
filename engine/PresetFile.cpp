/*
 * Moves presets between memory and JSON files, one preset per file. Saving and loading build the
 * same document form from the file's own folder, so paths written relative to that folder are
 * resolved against it again. The single-file functions turn standard exceptions into false or an
 * empty result, while the directory functions let errors from creating or listing the folder reach
 * the caller.
 */
#include "engine/PresetFile.h"

#include "engine/PresetJson.h"
#include "platform/DocumentFile.h"
#include "platform/JsonNesting.h"
#include "platform/RegularFile.h"
#include "platform/SafeFileNames.h"

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

// A bare name such as "lead.json" has an empty parent path; "." then stands for the current
// folder, so the form still has a base.
fs::path FolderOf(const fs::path& filePath) {
    return filePath.parent_path().empty() ? fs::path(".") : filePath.parent_path();
}

} // namespace

std::string FormatPresetFile(const Preset& preset, const fs::path& filePath) {
    const detail::PresetDocumentForm form{false, FolderOf(filePath)};
    return detail::DumpPresetDocument(detail::PresetToDocument(preset, form));
}

bool SavePresetFile(const Preset& preset, const fs::path& filePath) {
    try {
        if (!filePath.parent_path().empty()) {
            fs::create_directories(filePath.parent_path());
        }
        const std::string text = FormatPresetFile(preset, filePath);
        // The text is complete before the file is touched; the write replaces it whole or not at all.
        return WriteDocumentAtomically(filePath, text);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<Preset> LoadPresetFile(const fs::path& filePath) {
    try {
        std::string text;
        if (ReadRegularFile(filePath, DocumentByteLimit(), text) != RegularFileStatus::Read) {
            return std::nullopt;
        }
        const detail::PresetDocumentForm form{false, FolderOf(filePath)};
        return detail::PresetFromDocument(ParseBoundedJson(text), form);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<Preset> LoadPresetsFromDirectory(const fs::path& folder) {
    std::vector<Preset> presets;
    if (!fs::exists(folder)) {
        return presets;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        // The extension is compared exactly, so "A.JSON" is passed over.
        if (entry.is_regular_file() && entry.path().extension() == ".json") {
            if (auto preset = LoadPresetFile(entry.path())) {
                presets.push_back(std::move(*preset));
            }
        }
    }
    return presets;
}

void SavePresetsToDirectory(const std::vector<Preset>& presets, const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& preset : presets) {
        // Files already in the folder under other names stay there; nothing is deleted.
        SavePresetFile(preset, folder / (SanitizeFileName(preset.id) + ".json"));
    }
}

} // namespace guitarfx
