/*
 * Keeps the resource index in memory and its file on disk in step. LoadResourceLibrary replaces
 * the index with what the file holds, and StoreResourceEntry changes one record, writes the index
 * and undoes the change if a step fails. Log lines go to the console, while callers get a short
 * reason through the optional why pointer.
 */
#include "controller/PluginController.h"

#include <iostream>

#include "library/ResourceLibraryFile.h"
#include "platform/AtomicFileWriter.h"
#include "storage/AppPaths.h"

namespace guitarfx {

std::filesystem::path PluginController::ResourceLibraryIndexFile() const {
    return GetResourceLibraryIndexPath(GetUserDataRoot());
}

void PluginController::LoadResourceLibrary() {
    const std::filesystem::path indexFile = ResourceLibraryIndexFile();
    // Cleared before the load, so a missing file leaves an empty library and not the former
    // records.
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

bool PluginController::StoreResourceEntry(const ResourceLibraryEntry& entry, std::string* why, StagedFile* file) {
    if (!IsUsableResourceType(entry.type)) {
        if (why != nullptr)
            *why = "Invalid resource type";
        return false;
    }
    // A copy taken before the Upsert, as the index holds the new record afterwards. Without a
    // previous record, undoing means removing the entry; with one, writing it back.
    const std::optional<ResourceLibraryEntry> previous = resourceLibraryIndex.Find(entry.type, entry.id);
    const auto putBack = [&] {
        if (previous)
            resourceLibraryIndex.Upsert(*previous);
        else
            resourceLibraryIndex.Remove(entry.type, entry.id);
    };
    resourceLibraryIndex.Upsert(entry);
    // The library keeps what is stored: a change the file cannot take would otherwise stay in
    // memory and make every later store fail with it. The new bytes replace the record's file only
    // once the record is stored, so the stored record and its file never part.
    if (!SaveResourceLibrary(why)) {
        putBack();
        return false;
    }
    // A record without new bytes passes a null file and is done once the index is saved.
    if (file == nullptr || file->Commit())
        return true;
    std::cerr << "[Plugin] ERROR: Could not move the new file in for resource " << entry.type << ":" << entry.id
              << std::endl;
    if (why != nullptr)
        *why = "Failed to write file";
    putBack();
    // The index file already holds the new record, so it is written again with the old state. No
    // why is passed: the reason set above stays the one the caller sees.
    SaveResourceLibrary();
    return false;
}

bool PluginController::SaveResourceLibrary(std::string* why) {
    const std::filesystem::path indexFile = ResourceLibraryIndexFile();
    std::string reason;
    if (SaveResourceLibraryFile(resourceLibraryIndex, indexFile, &reason))
        return true;
    std::cerr << "[Plugin] ERROR: Could not write resource library " << indexFile.string() << ": " << reason << std::endl;
    if (why != nullptr)
        *why = "The resource library was not saved: " + reason;
    return false;
}

std::optional<std::filesystem::path> PluginController::ResolveResourcePath(const ResourceBinding& binding) const {
    return resourceLibraryIndex.ResolvePath(binding);
}

} // namespace guitarfx
