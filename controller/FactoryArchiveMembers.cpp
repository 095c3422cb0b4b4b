#include "controller/PluginController.h"

#include <iostream>

#include "library/ResourceLibraryFile.h"
#include "storage/AppPaths.h"
#include "storage/FactoryArchiveImport.h"

namespace guitarfx {
namespace {

// The controller's resource library as the factory import sees it: entries go into the index as
// they come, and the import asks for one save per archive.
class ControllerFactoryResourceIndex : public FactoryResourceIndex {
public:
    ControllerFactoryResourceIndex(ResourceLibraryIndex& index, std::function<void()> save)
        : index(index), save(std::move(save)) {}

    bool Contains(const std::string& type, const std::string& id) const override { return index.Contains(type, id); }

    void Upsert(const FactoryResourceEntry& entry) override {
        // An archive's resource of a type the page could not be shown is not stored.
        if (!IsUsableResourceType(entry.type))
            return;
        index.Upsert(ResourceLibraryEntry{.type = entry.type,
                                          .id = entry.id,
                                          .name = entry.name,
                                          .category = entry.category,
                                          .description = entry.description,
                                          .filePath = entry.filePath,
                                          .hash = entry.hash,
                                          .tags = entry.tags,
                                          .metadata = ResourceMetadataFromJson(entry.metadata)});
    }

    void Save() override { save(); }

private:
    ResourceLibraryIndex& index;
    std::function<void()> save;
};

} // namespace

void PluginController::LoadFactoryPresetArchives() {
    factoryArchivePresets.clear();
    factoryArchivePresetIds.clear();
    factoryMappedPresetIds.clear();
    presetIdAliases.clear();
    factoryBlendIds.clear();

    ControllerFactoryResourceIndex index(resourceLibraryIndex, [this] { SaveResourceLibrary(); });
    FactoryArchiveImport import;
    try {
        import = ImportFactoryPresetArchives(GetFactoryArchiveImportPlaces(FactoryPresetsFolder(), userPresetFolder),
                                             IsFactoryArchiveLoadingEnabled(), blendList, index,
                                             [this](const std::string& line) {
                                                 std::cout << "[Plugin] " << line << std::endl;
                                                 LogSessionLine(line);
                                             });
    } catch (const std::exception& error) {
        // Start-up goes on without the archives; what was imported before the failure stays on disk.
        std::cerr << "[Plugin] ERROR: Factory preset archive import failed: " << error.what() << std::endl;
        return;
    }

    for (auto& [id, preset] : import.archivePresets)
        AddFactoryArchivePreset(id, preset);
    // Ids the state document records count as archive presets even while loading is off, so that
    // their files in the user folder are kept out of the lists.
    factoryArchivePresetIds.insert(import.factoryArchivePresetIds.begin(), import.factoryArchivePresetIds.end());
    for (const std::string& id : import.loadedFactoryArchivePresetIds)
        AddMappedFactoryPresetId(id);
    presetIdAliases = std::move(import.presetIdAliases);
    factoryBlendIds = std::move(import.factoryBlendIds);
}

} // namespace guitarfx
