/*
 * Reads the resource index from its JSON file, writes it back, and builds the view of it that the
 * page receives. Loading turns each element's path text into a full path and upserts the entry
 * into the index; saving walks the same index and turns paths back into text. Both directions take
 * the parent of the index file's folder as the resources folder, so the two path helpers have to
 * change together. The page's view comes from the index alone, but it leaves out unusable types
 * and looks on disk for each published record's file.
 */
#include "library/ResourceLibraryFile.h"

#include "engine/PathText.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Compares the first path component, not the leading characters: "../a.nam" matches, while a
// folder named "..a" does not.
bool StartsWithParent(const fs::path& relative) {
    return !relative.empty() && *relative.begin() == "..";
}

// Relative to the resources folder when the file lies inside it; the path as stored otherwise.
std::string IndexTextFromPath(const fs::path& filePath, const fs::path& resourcesFolder) {
    if (filePath.empty()) {
        return {};
    }
    // weakly_canonical resolves links in the part of a path that exists and accepts a missing
    // tail, so a record whose file has gone can still get relative text. If either path fails to
    // resolve, the stored path is written instead.
    std::error_code fileError;
    std::error_code folderError;
    const fs::path canonicalFile = fs::weakly_canonical(filePath, fileError);
    const fs::path canonicalFolder = fs::weakly_canonical(resourcesFolder, folderError);
    if (!fileError && !folderError) {
        const fs::path relative = canonicalFile.lexically_relative(canonicalFolder);
        // An empty result means no relative form exists, "." is the folder itself, and a leading
        // ".." lies outside it. With the folder /u/resources, /u/resources/content/a.nam becomes
        // "content/a.nam", but /u/other/a.nam would give "../other/a.nam" and is therefore written
        // in full.
        if (!relative.empty() && relative != "." && !StartsWithParent(relative)) {
            return PathToGenericUtf8(relative);
        }
    }
    return PathToGenericUtf8(filePath);
}

// The error_code overload makes a failed lookup count as absent instead of throwing, so one
// unreachable path cannot stop a load or a state build.
bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Relative paths were written against the resources folder; older files used the index folder.
fs::path PathFromIndexText(const std::string& text, const fs::path& indexFolder) {
    if (text.empty()) {
        return {};
    }
    const fs::path path = PathFromUtf8(text);
    if (path.is_absolute()) {
        return path;
    }
    const fs::path besideIndex = indexFolder / path;
    const fs::path inResources = indexFolder.parent_path() / path;
    // A file found beside the index wins, even when the resources folder has one too. With neither
    // on disk the text decides: "../content/a.nam" is taken from the index folder, "content/a.nam"
    // from the resources folder, so a missing file still gets a definite path.
    if (Exists(besideIndex) || (!Exists(inResources) && StartsWithParent(path))) {
        return besideIndex;
    }
    return inResources;
}

// An absent member reads as an empty string, but a present one of another type, null included,
// throws; the loader catches that and skips the element.
std::string StringMember(const json& element, const char* key) {
    const auto found = element.find(key);
    return found == element.end() ? std::string() : found->get<std::string>();
}

// An object element; throws json::type_error for a member of the wrong type.
ResourceLibraryEntry EntryFromJson(const json& element, const fs::path& indexFolder) {
    ResourceLibraryEntry entry;
    entry.type = StringMember(element, "type");
    entry.id = StringMember(element, "id");
    entry.name = StringMember(element, "name");
    entry.category = StringMember(element, "category");
    entry.description = StringMember(element, "description");
    entry.hash = StringMember(element, "hash");
    entry.filePath = PathFromIndexText(StringMember(element, "filePath"), indexFolder);
    // A "tags" member that is not an array is ignored, whereas a tag inside the array that is not
    // a string throws and costs the whole element.
    if (const auto tags = element.find("tags"); tags != element.end() && tags->is_array()) {
        for (const auto& tag : *tags) {
            entry.tags.push_back(tag.get<std::string>());
        }
    }
    if (const auto metadata = element.find("metadata"); metadata != element.end()) {
        entry.metadata = ResourceMetadataFromJson(*metadata);
    }
    return entry;
}

json MetadataToJson(const std::map<std::string, std::string>& metadata) {
    json object = json::object();
    for (const auto& [key, value] : metadata) {
        object[key] = value;
    }
    return object;
}

} // namespace

fs::path GetResourceLibraryIndexPath(const fs::path& userDataRoot) {
    return userDataRoot / "resources" / "indexes" / "resources-index.json";
}

std::map<std::string, std::string> ResourceMetadataFromJson(const json& metadata) {
    std::map<std::string, std::string> converted;
    if (!metadata.is_object()) {
        return converted;
    }
    for (const auto& [key, value] : metadata.items()) {
        if (value.is_string()) {
            converted[key] = value.get<std::string>();
        } else if (value.is_boolean() || value.is_number()) {
            // dump() gives the JSON text, so 48000 becomes "48000". The next save writes it as a
            // string, which later loads take through the branch above.
            converted[key] = value.dump();
        }
    }
    return converted;
}

ResourceLibraryLoad LoadResourceLibraryFile(ResourceLibraryIndex& index, const fs::path& indexFile,
                                            const DocumentReader& read) {
    ResourceLibraryLoad load;
    LoadedJsonDocument document = LoadJsonDocument(indexFile, read);
    load.state = document.state;
    load.setAside = document.setAside;
    if (document.state != LoadedJsonDocument::State::Loaded) {
        return load;
    }
    if (!document.value.is_array()) {
        // Not a library file at all: keep it for the user rather than let the next store replace it.
        load.state = LoadedJsonDocument::State::Unparseable;
        load.setAside = SetDocumentAside(indexFile);
        return load;
    }
    const fs::path indexFolder = indexFile.parent_path();
    for (const auto& element : document.value) {
        if (!element.is_object()) {
            ++load.elementsSkipped;
            continue;
        }
        // The try sits inside the loop, so a bad member costs one element only. The entry is built
        // completely before Upsert, so an element that throws leaves no partial record in the
        // index.
        try {
            ResourceLibraryEntry entry = EntryFromJson(element, indexFolder);
            if (entry.type.empty() || entry.id.empty()) {
                ++load.elementsSkipped;
                continue;
            }
            // Counts elements, not distinct records: two elements with the same key add two here,
            // though the index keeps one. Entries of an unusable type are counted here as well and
            // still upserted, so the next save retains them.
            ++load.entriesRead;
            if (!IsUsableResourceType(entry.type)) {
                ++load.entriesUnpublished;
            }
            index.Upsert(std::move(entry));
        } catch (const json::exception&) {
            ++load.elementsSkipped;
        }
    }
    return load;
}

// With no such file the result is the default one, state Missing and all counts zero. Relative
// paths inside "library.json" are tried against this folder and then its parent, as for the main
// index.
ResourceLibraryLoad LoadResourceLibraryFromDirectory(ResourceLibraryIndex& index, const fs::path& folder) {
    const fs::path file = folder / "library.json";
    if (!Exists(folder) || !Exists(file)) {
        return {};
    }
    return LoadResourceLibraryFile(index, file);
}

json ResourceLibraryToJson(const ResourceLibraryIndex& index, const fs::path& indexFile) {
    // Two steps up from the file: resources/indexes/resources-index.json gives resources. The
    // index file need not exist, as only its path is used.
    const fs::path resourcesFolder = indexFile.parent_path().parent_path();
    json array = json::array();
    for (const auto& entry : index.GetAll()) {
        json element = {
            {"type", entry.type},
            {"id", entry.id},
            {"name", entry.name},
            {"category", entry.category},
            {"description", entry.description},
            {"filePath", IndexTextFromPath(entry.filePath, resourcesFolder)},
            {"hash", entry.hash},
            {"tags", entry.tags},
        };
        if (!entry.metadata.empty()) {
            element["metadata"] = MetadataToJson(entry.metadata);
        }
        array.push_back(std::move(element));
    }
    return array;
}

bool SaveResourceLibraryFile(const ResourceLibraryIndex& index, const fs::path& indexFile, std::string* why) {
    return SaveJsonDocument(indexFile, ResourceLibraryToJson(index, indexFile), why);
}

json BuildResourceLibraryState(const ResourceLibraryIndex& index) {
    json state = json::object();
    std::size_t published = 0;
    for (const auto& entry : index.GetAll()) {
        // A record stored under another type by an older version stays in the file but out of the
        // page's view: under "totalCount" it would break every "state".
        if (!IsUsableResourceType(entry.type)) {
            continue;
        }
        json record = {
            {"id", entry.id},
            {"name", entry.name},
            {"category", entry.category},
            {"description", entry.description},
            {"filePath", PathToUtf8(entry.filePath)},
            {"hash", entry.hash},
            {"fileMissing", entry.filePath.empty() || !Exists(entry.filePath)},
        };
        if (!entry.metadata.empty()) {
            record["metadata"] = MetadataToJson(entry.metadata);
        }
        // The first record of a type creates the member, and push_back turns its null value into
        // an array; a type without published records therefore has no member at all.
        state[entry.type].push_back(std::move(record));
        ++published;
    }
    state["totalCount"] = published;
    return state;
}

} // namespace guitarfx
