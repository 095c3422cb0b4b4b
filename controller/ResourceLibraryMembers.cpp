#include "controller/PluginController.h"

#include <iostream>

#include "library/ResourceLibraryFile.h"
#include "storage/AppPaths.h"

namespace guitarfx {

std::filesystem::path PluginController::ResourceLibraryIndexFile() const {
    return GetResourceLibraryIndexPath(GetUserDataRoot());
}

void PluginController::LoadResourceLibrary() {
    const std::filesystem::path indexFile = ResourceLibraryIndexFile();
    resourceLibraryIndex.Clear();
    const ResourceLibraryLoad load = LoadResourceLibraryFile(resourceLibraryIndex, indexFile);
    if (load.state == LoadedJsonDocument::State::Missing) {
        std::cout << "[Plugin] Resource library file not found: " << indexFile.string() << std::endl;
        return;
    }
    std::cout << "[Plugin] Loaded resource library from " << indexFile.string() << std::endl;
    if (load.elementsSkipped > 0)
        std::cerr << "[Plugin] WARNING: Skipped " << load.elementsSkipped << " unusable resource library entries"
                  << std::endl;
    if (load.entriesUnpublished > 0)
        std::cerr << "[Plugin] WARNING: " << load.entriesUnpublished
                  << " resource library entries have an invalid type and are not shown" << std::endl;
    if (load.setAside)
        std::cerr << "[Plugin] WARNING: Resource library file could not be used; kept as " << load.setAside->string()
                  << std::endl;
}

bool PluginController::StoreResourceEntry(const ResourceLibraryEntry& entry) {
    if (!IsUsableResourceType(entry.type))
        return false;
    resourceLibraryIndex.Upsert(entry);
    return SaveResourceLibrary();
}

bool PluginController::SaveResourceLibrary() {
    const std::filesystem::path indexFile = ResourceLibraryIndexFile();
    if (SaveResourceLibraryFile(resourceLibraryIndex, indexFile))
        return true;
    // The change stays in memory and reaches the file with the next store.
    std::cerr << "[Plugin] ERROR: Could not write resource library " << indexFile.string() << std::endl;
    return false;
}

std::optional<std::filesystem::path> PluginController::ResolveResourcePath(const ResourceBinding& binding) const {
    return resourceLibraryIndex.ResolvePath(binding);
}

} // namespace guitarfx
