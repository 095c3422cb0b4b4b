#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/Preset.h"

namespace guitarfx {

// The start-up import of the factory preset archives: their resource files go into the resource
// library, their blends into the blend list, their presets into the user presets folder under ids
// scoped by the archive, and their folder trees into the preset-folders document. A state document
// keeps each preset's scoped id from run to run, so unchanged archives write nothing again.

// A library entry made for one imported resource file.
struct FactoryResourceEntry {
    std::string type;
    std::string id; // scoped by the archive key
    std::string name;
    std::string category;
    std::string description;
    std::filesystem::path filePath;
    std::string hash;
    std::vector<std::string> tags;
    nlohmann::json metadata = nlohmann::json::object();
};

// The resource library index as the import uses it. Entries are upserted as they come; Save writes
// the index file and is called at most once per archive.
class FactoryResourceIndex {
public:
    virtual ~FactoryResourceIndex() = default;
    virtual bool Contains(const std::string& type, const std::string& id) const = 0;
    virtual void Upsert(const FactoryResourceEntry& entry) = 0;
    virtual void Save() = 0;
};

struct FactoryArchiveImportPlaces {
    std::filesystem::path factoryPresetsFolder;
    std::filesystem::path userPresetsFolder; // may be empty: then no preset file can be written
    std::filesystem::path resourcesFolder;   // one sub-folder per archive key
    std::filesystem::path stateFile;
    std::filesystem::path presetFoldersFile;
};

// The application's places: "factory-archives" in resources/content of the user-data root, the
// state document and the preset-folders document of the user-data root.
FactoryArchiveImportPlaces GetFactoryArchiveImportPlaces(const std::filesystem::path& factoryPresetsFolder,
                                                         const std::filesystem::path& userPresetsFolder);

// What the import leaves for the controller's preset lookup and lists.
struct FactoryArchiveImport {
    std::map<std::string, Preset> archivePresets;                // scoped id -> preset, this run
    std::unordered_set<std::string> factoryArchivePresetIds;     // every id ever given (also when off)
    std::unordered_set<std::string> loadedFactoryArchivePresetIds; // the same, only when the import is on
    std::unordered_map<std::string, std::string> presetIdAliases; // mapping key -> scoped id, only when on
    std::unordered_set<std::string> factoryBlendIds;             // blends the archives added to the list
};

// Rewrites the blend and resource references of the preset's working graph and scene graphs that
// the archive's id maps know.
void RemapArchivePresetReferences(Preset& preset, const std::unordered_map<std::string, std::string>& resourceIds,
                                  const std::unordered_map<std::string, std::string>& blendIds);

// Runs the import once. `blendList` receives the archives' blends (unless it is not an array, which
// is left as found so the user's file is never replaced by it); `log` gets each session-log line.
// With `archiveLoadingEnabled` false only the recorded ids are read and nothing is written.
// A preset file is never replaced unless the import wrote it: the state keeps the hash of every
// preset file the import wrote ("presetFileHashes"), and a file whose content differs from it (the
// user saved over the preset) is kept and logged. Without a recorded id (a lost state document) a
// file holding exactly what the import would write is taken as the import's own, keeping its id.
FactoryArchiveImport ImportFactoryPresetArchives(const FactoryArchiveImportPlaces& places, bool archiveLoadingEnabled,
                                                 nlohmann::json& blendList, FactoryResourceIndex& resourceIndex,
                                                 const std::function<void(const std::string&)>& log);

} // namespace guitarfx
