#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/CompositeEffectDefinition.h"
#include "engine/Preset.h"
#include "engine/ResourceLibraryIndex.h"

namespace guitarfx {

// Removing resources the page no longer wants from the library, never one that something can
// still load, and deleting their files only inside the library's own content folder.

// type + ":" + id, the index's key.
std::string MakeResourceKey(const std::string& type, const std::string& id);

// Every binding with a type and an id adds its key; bindings by file or embedded id only do not.
void CollectGraphResourceKeys(std::set<std::string>& keys, const GraphDefinition& graph);
// The working graph, every scene and the global chain's two graphs.
void CollectPresetResourceKeys(std::set<std::string>& keys, const Preset& preset);
// "nam" keys of every blend: its "models" (texts, or objects with an "id") and its "modelMappings".
void CollectBlendResourceKeys(std::set<std::string>& keys, const nlohmann::json& blendList);

// Everything whose resources count as in use.
struct ResourceUseSources {
    // The current preset and the presets of the active mixer slots.
    std::vector<Preset> loadedPresets;
    // Stored user presets, every one of the folder.
    std::filesystem::path userPresetFolder;
    // Saved mixer set-ups: each slot's preset is looked up by id (user or factory preset).
    std::filesystem::path compositePresetFolder;
    std::function<std::optional<Preset>(const std::string& presetId)> findPresetById;
    const std::vector<CompositeEffectDefinition>* compositeDefinitions = nullptr;
    const nlohmann::json* blendList = nullptr;
};

// The keys of every resource the sources reference. Unreadable files are passed over.
std::set<std::string> CollectInUseResourceKeys(const ResourceUseSources& sources);

struct ResourceCleanupResult {
    // Set when the request cannot run; nothing was changed: "Missing resource list", or
    // "Resource index could not be read" for an index file that exists but does not read as an array.
    std::optional<std::string> error;
    std::size_t requested = 0;
    std::size_t removed = 0;
    std::size_t skipped = 0;
    std::size_t skippedUsed = 0;
    std::vector<std::string> removedKeys;
};

// "cleanupResourceLibrary": removes each listed record that is in the library, not in use, and known
// to the index file or kept in the content folder; deletes its file when "removeFiles" (default true)
// and the file lies inside resources/content and no remaining record uses it. The index file is then
// rewritten from its own elements minus the removed ones, so members and elements the library does
// not read survive; without an index file the library in memory is written.
ResourceCleanupResult CleanupResourceLibrary(ResourceLibraryIndex& index, const nlohmann::json& request,
                                             const std::set<std::string>& inUseKeys,
                                             const std::filesystem::path& userDataRoot);

} // namespace guitarfx
