#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace guitarfx {

// Where the factory presets lie: ui/presets/factory of the resource root when that folder exists,
// else presets/factory of the root when that exists, else presets/factory of the user data
// directory (whether it exists or not). An empty resource root skips the first two.
std::filesystem::path GetFactoryPresetsFolder(const std::filesystem::path& resourceRoot,
                                              const std::filesystem::path& userDataDirectory);

// The title with ASCII white space trimmed at both ends and ASCII letters lower-cased, for
// comparing preset titles; other bytes are kept.
std::string NormalizePresetTitle(std::string_view title);

// True for the preset-folder ids of factory archives ("factory-archive::" or
// "factory-archive-folder::" at the front).
bool IsFactoryArchiveFolderId(std::string_view folderId);

} // namespace guitarfx
