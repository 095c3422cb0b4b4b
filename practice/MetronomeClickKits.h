#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "practice/MetronomeClick.h"

namespace guitarfx {

// A selectable pair of click samples; a path may be empty.
struct MetronomeClickKit {
    std::string id;
    std::string label;
    std::filesystem::path lowPath;
    std::filesystem::path highPath;
};

// Where relative sample paths are looked for; an empty folder is skipped.
struct MetronomeSampleFolders {
    std::filesystem::path resourceRoot;
    std::filesystem::path applicationFolder;
};

// The kit used when no configured kit has a sample file, and its settings entry.
MetronomeClickKit BuiltInMetronomeClickKit(const MetronomeSampleFolders& folders);
nlohmann::json BuiltInMetronomeClickConfig();

// An absolute path unchanged; a relative one as the first existing of resource root/ui, resource
// root, application folder/ui, application folder; else unchanged. Empty text, or a relative path
// climbing out with "..", gives an empty path.
std::filesystem::path ResolveMetronomeSamplePath(const std::string& text, const MetronomeSampleFolders& folders);

// The kits of a "metronome.clickConfig" value: entries that are objects with an id and at least one
// existing sample file, in order. Empty when none qualifies.
std::vector<MetronomeClickKit> ParseMetronomeClickKits(const nlohmann::json& clickConfig,
                                                       const MetronomeSampleFolders& folders);

// Reads one sample and resamples it to the device rate; logs and leaves `channels` empty on failure.
void LoadMetronomeClickSample(double sampleRate, const std::filesystem::path& path,
                              std::vector<std::vector<float>>& channels, const char* kind);

// Both samples of a kit at the device rate; null when the rate is not positive or neither loads.
std::shared_ptr<const MetronomeClickSamples> MakeMetronomeClickSamples(const MetronomeClickKit& kit,
                                                                       double sampleRate);

// The kit with the id, else the first kit; none for an empty list.
std::optional<MetronomeClickKit> FindMetronomeClickKit(const std::vector<MetronomeClickKit>& kits,
                                                       const std::string& id);

} // namespace guitarfx
