#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/Preset.h"

namespace guitarfx {

// One preset per file: the preset document without "designedPeakInputDbfs", with every file path
// stored relative to the file's folder when it lies inside it, so a preset and the resources
// beside it can move together.

// The text SavePresetFile writes for the preset into this file. Throws what serialising throws.
std::string FormatPresetFile(const Preset& preset, const std::filesystem::path& filePath);
// Creates missing folders and replaces the file whole (temporary file, checked, renamed over it):
// false on any failure, and then an existing file is left as it was.
bool SavePresetFile(const Preset& preset, const std::filesystem::path& filePath);
// Nothing when the file cannot be read or is not a preset document. Never throws.
std::optional<Preset> LoadPresetFile(const std::filesystem::path& filePath);
// Every ".json" regular file (links followed) of the folder that loads, in listing order; a missing
// folder gives an empty list. File-system errors are thrown.
std::vector<Preset> LoadPresetsFromDirectory(const std::filesystem::path& folder);
// Each preset as its id made safe plus ".json". Only a folder that cannot be created is thrown;
// single failed saves do not stop the others.
void SavePresetsToDirectory(const std::vector<Preset>& presets, const std::filesystem::path& folder);

} // namespace guitarfx
