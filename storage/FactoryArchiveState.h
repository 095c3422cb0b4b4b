#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace guitarfx {

// What the factory-archive import remembers between runs, so a preset keeps its id: per archive
// key, the archive's file name, its hash at the last import and, under "presetMappings", the
// scoped id given to each preset's mapping key. Entries are never removed.

// "factory-archive-state.json" in the presets folder of the user-data root.
std::filesystem::path GetFactoryArchiveStatePath();

// The archive's file name without its archive ending (".tollhaven.presets", ".tollhaven.preset",
// ".presets" or ".preset", matched without regard to case), made a file name no other archive name
// shares (MakeDistinctFileName): "metal-pack.presets" gives "metal-pack", "Metal Pack.presets" and
// "Metal_Pack.presets" each "Metal_Pack-" and a hash of their own.
std::string GetFactoryArchiveKey(const std::filesystem::path& archive);

// The key earlier versions gave: the name without its ending made a safe file name, which two
// archives could share ("Metal Pack" and "Metal_Pack" both gave "Metal_Pack"). Only read to carry an
// archive's recorded ids over to its own key.
std::string GetLegacyFactoryArchiveKey(const std::filesystem::path& archive);

// The key, "__" and the archive's own id made a safe file name.
std::string MakeArchiveScopedId(std::string_view key, std::string_view archiveId);

// The state as an object with "schemaVersion" 1 and an "archives" object. A missing file gives an
// empty state; a damaged or unreadable one is set aside as ".corrupt" first, so the ids it
// recorded can still be recovered by hand.
nlohmann::json ReadFactoryArchiveState(const std::filesystem::path& file);

// Through a temporary file; false when it could not be written.
bool WriteFactoryArchiveState(const std::filesystem::path& file, const nlohmann::json& state);

// Every (mapping key, scoped id) pair the state records with a non-empty text id, archive by archive.
std::vector<std::pair<std::string, std::string>> RecordedArchivePresetMappings(const nlohmann::json& state);

} // namespace guitarfx
