/*
 * Finds out which library resources are still in use and removes requested records that are not.
 * The first half walks presets, composite effects and blends and gathers one set of keys; the
 * second half takes such a set and checks each requested resource against it. Both build keys with
 * MakeResourceKey, which is what makes them comparable. The set must be complete before the
 * cleanup starts, because the cleanup looks nowhere else for uses. Removal changes the index in
 * memory first, then the files, and the index file last.
 */
#include "library/ResourceCleanup.h"

#include <system_error>

#include "engine/PresetFile.h"
#include "library/ResourceImport.h"
#include "library/ResourceLibraryFile.h"
#include "storage/CompositePresetFiles.h"
#include "storage/FileUtilities.h"
#include "storage/JsonDocument.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing member and one that is not a string both give an empty text, so callers need a single
// test, and get never throws for a wrong type.
std::string StringMember(const json& object, const char* key) {
    const auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// A pair with an empty half is dropped. Bindings that name only a file path therefore add nothing
// when graphs are collected.
void AddKey(std::set<std::string>& keys, const std::string& type, const std::string& id) {
    if (!type.empty() && !id.empty()) {
        keys.insert(MakeResourceKey(type, id));
    }
}

void AddBlendModels(std::set<std::string>& keys, const json& blend, const char* member) {
    const auto models = blend.find(member);
    if (models == blend.end() || !models->is_array()) {
        return;
    }
    for (const json& model : *models) {
        // A model is either the id itself or an object holding it under "id". Anything else gives
        // an empty id, which AddKey drops.
        AddKey(keys, "nam", model.is_string() ? model.get<std::string>() : model.is_object() ? StringMember(model, "id") : "");
    }
}

// What a folder lister gives, or nothing when the folder cannot be listed.
template <typename Lister>
auto ListQuietly(const fs::path& folder, Lister list) -> decltype(list(folder)) {
    if (folder.empty()) {
        return {};
    }
    try {
        return list(folder);
    } catch (const fs::filesystem_error&) {
        return {};
    }
}

// The record's file, canonical, when it lies below the content folder.
std::optional<fs::path> FileInContentFolder(const fs::path& file, const fs::path& contentFolder) {
    if (file.empty()) {
        return std::nullopt;
    }
    const auto canonicalFile = WeaklyCanonical(file);
    const auto canonicalFolder = WeaklyCanonical(contentFolder);
    // Both paths are compared in the same canonical form. When either cannot be made canonical,
    // the file counts as lying outside, so it is not deleted.
    if (!canonicalFile || !canonicalFolder || !IsPathWithinFolder(*canonicalFile, *canonicalFolder)) {
        return std::nullopt;
    }
    return canonicalFile;
}

bool IsUsedByAnyRecord(const ResourceLibraryIndex& index, const fs::path& canonicalFile) {
    for (const ResourceLibraryEntry& entry : index.GetAll()) {
        // The cheaper comparison of the recorded path goes first; the canonical one catches a
        // record that spells the same file differently. An entry whose path cannot be made
        // canonical does not match there.
        if (IsSameResourceFile(entry.filePath, canonicalFile) ||
            (!entry.filePath.empty() && WeaklyCanonical(entry.filePath) == canonicalFile)) {
            return true;
        }
    }
    return false;
}

// Only a file strictly inside the content folder goes: never the folder itself or a folder in it.
void DeleteContentFile(const fs::path& canonicalFile, const fs::path& contentFolder) {
    std::error_code error;
    // The directory test is needed because fs::remove also deletes an empty directory.
    if (WeaklyCanonical(contentFolder) == canonicalFile || fs::is_directory(canonicalFile, error)) {
        return;
    }
    // A failure is ignored, so one file that will not go does not stop the rest of the cleanup.
    fs::remove(canonicalFile, error);
}

} // namespace

std::string MakeResourceKey(const std::string& type, const std::string& id) {
    return ResourceLibraryIndex::MakeKey(type, id);
}

void CollectGraphResourceKeys(std::set<std::string>& keys, const GraphDefinition& graph) {
    for (const GraphNode& node : graph.nodes) {
        for (const ResourceBinding& binding : node.resources) {
            AddKey(keys, binding.resourceType, binding.resourceId);
        }
    }
}

void CollectPresetResourceKeys(std::set<std::string>& keys, const Preset& preset) {
    CollectGraphResourceKeys(keys, preset.graph);
    // Scenes are searched besides the working graph, because a resource may be bound only in a
    // scene that is not the current one.
    for (const PresetScene& scene : preset.scenes) {
        CollectGraphResourceKeys(keys, scene.graph);
    }
    if (preset.globalSignalChain) {
        CollectGraphResourceKeys(keys, preset.globalSignalChain->preChainGraph);
        CollectGraphResourceKeys(keys, preset.globalSignalChain->postChainGraph);
    }
}

void CollectBlendResourceKeys(std::set<std::string>& keys, const json& blendList) {
    if (!blendList.is_array()) {
        return;
    }
    for (const json& blend : blendList) {
        if (blend.is_object()) {
            // Both members are read, and either may be absent; a model named in both is held once
            // by the set.
            AddBlendModels(keys, blend, "models");
            AddBlendModels(keys, blend, "modelMappings");
        }
    }
}

std::set<std::string> CollectInUseResourceKeys(const ResourceUseSources& sources) {
    std::set<std::string> keys;
    for (const Preset& preset : sources.loadedPresets) {
        CollectPresetResourceKeys(keys, preset);
    }
    for (const Preset& preset : ListQuietly(sources.userPresetFolder, LoadPresetsFromDirectory)) {
        CollectPresetResourceKeys(keys, preset);
    }
    // A composite preset names its presets only by id, so this source needs the lookup and is
    // passed over without it. A slot whose id finds no preset adds nothing.
    if (sources.findPresetById) {
        for (const CompositePreset& setUp : ListQuietly(sources.compositePresetFolder, ListCompositePresets)) {
            for (const CompositePresetSlot& slot : setUp.slots) {
                if (const std::optional<Preset> preset = sources.findPresetById(slot.presetId)) {
                    CollectPresetResourceKeys(keys, *preset);
                }
            }
        }
    }
    if (sources.compositeDefinitions != nullptr) {
        for (const CompositeEffectDefinition& definition : *sources.compositeDefinitions) {
            CollectGraphResourceKeys(keys, definition.innerGraph);
        }
    }
    if (sources.blendList != nullptr) {
        CollectBlendResourceKeys(keys, *sources.blendList);
    }
    return keys;
}

// Each listed element is removed, counted as skipped or counted as used, except that one outside
// the scope is not counted at all. With scope "nam" and four elements, one of another type, one in
// use, one unknown and one removed, requested is 4 while skipped, skippedUsed and removed are 1
// each.
ResourceCleanupResult CleanupResourceLibrary(ResourceLibraryIndex& index, const json& request,
                                             const std::set<std::string>& inUseKeys, const fs::path& userDataRoot) {
    ResourceCleanupResult result;
    const json resources = request.value("resources", json::array());
    const std::string scope = request.value("scope", std::string("all"));
    // Files are deleted too unless the request turns this off.
    const bool removeFiles = request.value("removeFiles", true);
    if (!resources.is_array()) {
        result.error = "Missing resource list";
        return result;
    }

    const fs::path contentFolder = GetResourceContentFolder(userDataRoot);
    const fs::path indexFile = GetResourceLibraryIndexPath(userDataRoot);
    // An index file that exists but does not read is left alone: rewriting it from an empty list
    // would throw away every record it holds.
    const LoadedJsonDocument document = LoadJsonDocument(indexFile);
    const bool indexFileRead = document.state == LoadedJsonDocument::State::Loaded;
    if ((indexFileRead && !document.value.is_array()) || (!indexFileRead && document.state != LoadedJsonDocument::State::Missing)) {
        result.error = "Resource index could not be read";
        return result;
    }
    const json rawIndex = indexFileRead ? document.value : json::array();
    // These are the keys the index file itself holds; the index in memory may hold records that
    // the file does not.
    std::set<std::string> indexedKeys;
    for (const json& element : rawIndex) {
        if (element.is_object()) {
            AddKey(indexedKeys, StringMember(element, "type"), StringMember(element, "id"));
        }
    }

    result.requested = resources.size();
    for (const json& element : resources) {
        if (!element.is_object()) {
            ++result.skipped;
            continue;
        }
        const std::string type = StringMember(element, "type");
        const std::string id = StringMember(element, "id");
        if (type.empty() || id.empty()) {
            ++result.skipped;
            continue;
        }
        if (scope != "all" && scope != type) {
            continue;
        }
        const std::string key = MakeResourceKey(type, id);
        // Asked before the index is searched, so a resource in use is reported as used even when
        // it has no record.
        if (inUseKeys.contains(key)) {
            ++result.skippedUsed;
            continue;
        }
        // A resource listed twice is removed the first time; the second time nothing is found and
        // it counts as skipped.
        const std::optional<ResourceLibraryEntry> entry = index.Find(type, id);
        if (!entry) {
            ++result.skipped;
            continue;
        }
        const std::optional<fs::path> contentFile = FileInContentFolder(entry->filePath, contentFolder);
        // One of two things is enough to go on: a record in the index file, or a file inside the
        // content folder. A record with neither is left in memory.
        if (!indexedKeys.contains(key) && !contentFile) {
            ++result.skipped;
            continue;
        }
        // The record must go before IsUsedByAnyRecord runs, or it would match its own file and the
        // file would never be deleted. When two listed records share a file, the first removal
        // leaves it, since the second still points at it, and the second removal deletes it.
        index.Remove(type, id);
        result.removedKeys.push_back(key);
        ++result.removed;
        // A file another record still points at stays with that record.
        if (removeFiles && contentFile && !IsUsedByAnyRecord(index, *contentFile)) {
            DeleteContentFile(*contentFile, contentFolder);
        }
    }

    // With nothing removed, the index file is not rewritten.
    if (result.removedKeys.empty()) {
        return result;
    }
    // Without an index file there are no raw elements to filter, so the file is written from the
    // index in memory, which has already lost the removed records.
    if (!indexFileRead) {
        SaveResourceLibraryFile(index, indexFile);
        return result;
    }
    const std::set<std::string> removed(result.removedKeys.begin(), result.removedKeys.end());
    // The file is filtered element by element instead of being rebuilt from the index, so members
    // and elements this code does not know stay as they were.
    json kept = json::array();
    for (const json& element : rawIndex) {
        const bool wasRemoved = element.is_object() && removed.contains(MakeResourceKey(StringMember(element, "type"),
                                                                                          StringMember(element, "id")));
        // An element without a type or an id is kept whatever its key looks like, because only
        // complete pairs can have been removed above.
        const bool keyed = element.is_object() && !StringMember(element, "type").empty() && !StringMember(element, "id").empty();
        if (!(keyed && wasRemoved)) {
            kept.push_back(element);
        }
    }
    EnsureDirectory(indexFile.parent_path());
    SaveJsonDocument(indexFile, kept);
    return result;
}

} // namespace guitarfx
