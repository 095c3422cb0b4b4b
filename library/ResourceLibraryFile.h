#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/ResourceLibraryIndex.h"
#include "storage/JsonDocument.h"

namespace guitarfx {

// The resource library's file "resources-index.json": a JSON array, one object per entry in key
// order. File paths under the resources folder (the index folder's parent) are written relative to
// it, others in full, both with "/" separators.

// resources/indexes/resources-index.json under the given user-data root.
std::filesystem::path GetResourceLibraryIndexPath(const std::filesystem::path& userDataRoot);

// Metadata as the file holds it: strings as they are, booleans as "true"/"false", numbers in their
// shortest JSON text; null, arrays and objects are dropped. Nothing for a value that is not an object.
std::map<std::string, std::string> ResourceMetadataFromJson(const nlohmann::json& metadata);

struct ResourceLibraryLoad {
    LoadedJsonDocument::State state = LoadedJsonDocument::State::Missing;
    std::size_t entriesRead = 0;
    std::size_t elementsSkipped = 0; // malformed, or without type or id
    std::size_t entriesUnpublished = 0; // kept, but under a type the page is never shown (IsUsableResourceType)
    // Where a file that could not be used as a whole was set aside before any store replaces it.
    std::optional<std::filesystem::path> setAside;
};

// Adds the file's entries to the index without clearing it; a later element with the same key
// replaces an earlier one. A malformed element is skipped and reading goes on. A file that cannot
// be read, does not parse or is not an array adds nothing and is set aside, so the next store
// cannot silently drop what it held.
ResourceLibraryLoad LoadResourceLibraryFile(ResourceLibraryIndex& index, const std::filesystem::path& indexFile,
                                            const DocumentReader& read = ReadDocumentText);

// "library.json" in the folder, when there is one.
ResourceLibraryLoad LoadResourceLibraryFromDirectory(ResourceLibraryIndex& index, const std::filesystem::path& folder);

// The file form of the whole index for an index file at indexFile.
nlohmann::json ResourceLibraryToJson(const ResourceLibraryIndex& index, const std::filesystem::path& indexFile);

// Writes the whole index (creating its folders) through a temporary file; false, with the old file
// untouched, when it cannot be written or would not be read back (`why` says which).
bool SaveResourceLibraryFile(const ResourceLibraryIndex& index, const std::filesystem::path& indexFile,
                             std::string* why = nullptr);

// The "resourceLibrary" member of "state": "totalCount" and one array per entry type, entries in
// key order with full native paths and "fileMissing". Entries of an unusable type are left out.
nlohmann::json BuildResourceLibraryState(const ResourceLibraryIndex& index);

} // namespace guitarfx
