#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/Preset.h"

namespace guitarfx {

// A preset archive is a ZIP file holding "preset.json" (one preset) or "presets.json" (several),
// plus the files under "resources/" that its presets use. Entry names are matched whole, with
// ASCII letters compared without regard to case.

// What one archive may unpack to in all, each entry counted once: a few bytes of deflate data can
// claim gigabytes.
inline constexpr std::uint64_t kMaxArchiveUnpackedBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxArchiveExpansion = 100;
inline constexpr std::uint64_t kArchiveExpansionFloor = std::uint64_t{64} << 20;

// The error of an archive refused for what it unpacks to.
inline constexpr const char* kArchiveUnpacksTooLarge = "Archive unpacks to more than its size allows";

// One resource file carried by an archive, with its uncompressed bytes. Resources that name the
// same entry share one copy of its bytes.
struct ArchiveResource {
    std::string id;
    std::string name;
    std::string category;
    std::string type;
    std::string fileName;
    std::string hash;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

struct PresetArchiveContents {
    std::vector<Preset> presets;
    std::vector<nlohmann::json> blends;
    std::vector<ArchiveResource> resources;
    nlohmann::json presetFolders = nlohmann::json::array();
    std::size_t toneSharingResourceCount = 0;
};

// True when the file's extension is ".preset" or ".presets", ASCII case ignored.
bool IsPresetArchiveFile(const std::filesystem::path& file);

// Reads one archive held in memory. On failure the result is empty and `error` tells why:
// "Invalid zip archive", "Archive is missing preset.json or presets.json", the JSON parser's
// message, "Archive JSON is invalid", "Archive resource missing: resources/<fileName>",
// "Archive resource name is not allowed: resources/<fileName>", "Archive has no presets data",
// "Archive has no preset data", "Failed to parse preset JSON from archive <file name>" or
// "Archive unpacks to more than its size allows" (kMaxArchiveUnpackedBytes in all, or more than
// kMaxArchiveExpansion times the archive's own size once past kArchiveExpansionFloor).
// `archivePath` only names the archive in that last text. Never throws, logs nothing.
std::optional<PresetArchiveContents> ReadPresetArchive(const std::filesystem::path& archivePath,
                                                       const std::vector<std::uint8_t>& bytes, std::string& error);

// A resource file name that stays inside the folder it is read from or written to: not empty,
// not absolute, no backslash, no ":" and no "." or ".." part.
bool IsSafeArchiveResourceName(const std::string& fileName);

} // namespace guitarfx
