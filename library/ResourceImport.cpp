/*
 * Turns a JSON request to add or change a library resource into a finished record and, when the
 * library keeps its own copy of the bytes, a staged file. Requests are checked first; then the
 * bytes are decoded or read from a preview, given a path that no other record holds, and staged,
 * and the record is built around that path. The index is only read here, so the caller receives
 * record and file together and has to put both in place. A refused request comes back as an
 * outcome with its error text set.
 */
#include "library/ResourceImport.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "engine/PathText.h"
#include "library/ResourceData.h"
#include "library/ResourceLibraryFile.h"
#include "platform/AtomicFileWriter.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing key gives the fallback. A member that is not a string, null included, makes nlohmann's
// value() throw, and so does a request that is not an object; an empty string that is present is
// returned as it is.
std::string Text(const json& request, const char* key, const std::string& fallback = {}) {
    return request.value(key, fallback);
}

// The error_code overload turns a failed lookup into false instead of an exception. Folders are
// refused, while a link to a regular file passes.
bool IsExistingFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// A path from the page, made absolute against the current folder at the request: stored relative,
// it would name another file (or none) once the program runs from elsewhere.
fs::path RequestedFilePath(const std::string& text) {
    const fs::path path = PathFromUtf8(text);
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    // With "/home/x" as current folder, "a/../b.nam" becomes "/home/x/b.nam". The clean-up works
    // on the spelling alone, and links stay as written.
    return error ? path : absolute.lexically_normal();
}

// The view borrows the vector's memory, so the vector must stay alive and unchanged while the view
// is used.
std::string_view BytesText(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Merges instead of replacing: a key in the request overwrites the stored value, and stored keys
// the request does not name stay.
void SetMetadataFromRequest(std::map<std::string, std::string>& metadata, const json& request) {
    if (const auto member = request.find("metadata"); member != request.end()) {
        for (auto& [key, value] : ResourceMetadataFromJson(*member)) {
            metadata[key] = std::move(value);
        }
    }
}

// The order of the list is the order of preference. When all texts are empty the result is empty
// too, so callers that need a value put a non-empty one last or test the result.
std::string FirstNonEmpty(std::initializer_list<const std::string*> texts) {
    for (const std::string* text : texts) {
        if (!text->empty()) {
            return *text;
        }
    }
    return {};
}

std::string DefaultResourceExtension(const std::string& resourceType) { return resourceType == "ir" ? ".wav" : ".nam"; }

// The bytes of a preview's file, or why there are none.
struct PreviewFileRead {
    // Filled when the read succeeded, in which case error is empty; otherwise error holds the text
    // for the page and this stays empty.
    std::vector<std::uint8_t> bytes;
    std::string error;
};

// A preview's file goes away with the preview, so the library never records it where it lies: it
// is read whole (within the bound the page's previews have), or nullopt for any other file.
std::optional<PreviewFileRead> ReadPreviewFile(const fs::path& previewFolder, const fs::path& path) {
    if (!IsInPreviewFolder(previewFolder, path)) {
        return std::nullopt;
    }
    BinaryFileRead read = ReadBinaryFileUpTo(path, kMaxResourceDataBytes);
    switch (read.status) {
    case BinaryFileRead::Status::Read:
        return PreviewFileRead{.bytes = std::move(read.bytes)};
    case BinaryFileRead::Status::TooLarge:
        return PreviewFileRead{.error = "Selected file is larger than " + FormatByteBound(kMaxResourceDataBytes)};
    case BinaryFileRead::Status::Empty:
        return PreviewFileRead{.error = "Selected file is empty"};
    // Leaves the switch for the shared return below, so the function ends with a result whatever
    // the status holds.
    case BinaryFileRead::Status::NotOpened:
        break;
    }
    return PreviewFileRead{.error = "Selected file could not be read"};
}

// Bytes the library keeps a file of its own for, staged under a free name in content/local.
struct LocalCopy {
    // The path the bytes are staged for, which the record will name.
    fs::path path;
    // Without a value when the write failed; callers must test it before they let a record name
    // the path.
    std::optional<StagedFile> file;
};

// The owner decides which existing names may be reused. With an empty id every record of the type
// counts as the owner's, so a second import that leads to the same file name gets the same path,
// and ChooseLocalResourceId then finds the existing record by that path and updates it.
LocalCopy StageLocalCopy(const ResourceLibraryIndex& index, const fs::path& contentFolder, const std::string& name,
                         const ResourceFileOwner& owner, const std::vector<std::uint8_t>& bytes) {
    const fs::path folder = contentFolder / "local";
    EnsureDirectory(folder);
    LocalCopy copy;
    copy.path = ChooseResourceFilePath(index, folder, MakeLocalResourceFileName(name, owner.type), owner);
    copy.file = StagedFile::Write(copy.path, BytesText(bytes));
    return copy;
}

// A preview's file names start again from the same hash in every run, so its copy never takes the
// name as it is: it steps to a name no file in the folder has and no record names, which is also
// no name a text is given.
LocalCopy StagePreviewCopy(const ResourceLibraryIndex& index, const fs::path& contentFolder, const std::string& name,
                           const std::string& type, const std::vector<std::uint8_t>& bytes) {
    const fs::path folder = contentFolder / "local";
    EnsureDirectory(folder);
    const std::vector<ResourceLibraryEntry> entries = index.GetAll();
    const std::string fileName = MakeLocalResourceFileName(name, type);
    const auto taken = [&](const fs::path& candidate) {
        std::error_code error;
        // symlink_status does not follow links, so a link whose target is gone still counts as a
        // taken name.
        const fs::file_type kind = fs::symlink_status(candidate, error).type();
        // "none" is what a failed lookup reports. Counting it as taken would keep the loop below
        // running without end if each lookup failed.
        if (kind != fs::file_type::not_found && kind != fs::file_type::none)
            return true;
        // A record reserves its name even while its file is absent from the disk.
        return std::any_of(entries.begin(), entries.end(),
                           [&](const ResourceLibraryEntry& entry) { return IsSameResourceFile(entry.filePath, candidate); });
    };
    LocalCopy copy;
    // Each record and each file holds one name, so this ends.
    for (int n = 1; copy.path.empty() || taken(copy.path); ++n) {
        // The path starts empty, so the first pass comes here without testing anything and begins
        // with alternative 1; the plain file name is never tried.
        copy.path = folder / PathFromUtf8(MakeAlternativeFileName(fileName, n));
    }
    copy.file = StagedFile::Write(copy.path, BytesText(bytes));
    return copy;
}

} // namespace

// Gives the message for the first text over the limit, or nullopt. Sizes are in bytes, and a text
// of exactly the limit passes. Values that are not strings are passed over here.
std::optional<std::string> FindOversizedResourceText(const json& request) {
    const auto tooLong = [](const json& value) {
        return value.is_string() && value.get_ref<const std::string&>().size() > kMaxResourceTextBytes;
    };
    // "data" is left off the list because it carries the file itself in base64, which may be far
    // longer than a descriptive text.
    for (const char* key : {"resourceId", "name", "description", "category", "hash", "provider", "subfolder", "fileName"}) {
        if (const auto member = request.find(key); member != request.end() && tooLong(*member)) {
            return "Resource " + std::string(key) + " is longer than " + std::to_string(kMaxResourceTextBytes) + " bytes";
        }
    }
    if (const auto metadata = request.find("metadata"); metadata != request.end() && metadata->is_object()) {
        for (const auto& [key, value] : metadata->items()) {
            // Keys are measured as well as values, since both end up in the record.
            if (key.size() > kMaxResourceTextBytes || tooLong(value)) {
                return "Resource metadata is longer than " + std::to_string(kMaxResourceTextBytes) + " bytes";
            }
        }
    }
    return std::nullopt;
}

fs::path GetResourcesFolder(const fs::path& userDataRoot) { return userDataRoot / "resources"; }

fs::path GetResourceContentFolder(const fs::path& userDataRoot) { return GetResourcesFolder(userDataRoot) / "content"; }

// The extension is added only when the sanitised name has no dot at all: "amp" of type "ir"
// becomes "amp.wav", while "amp.v2" keeps its name. This runs before the length test, so the added
// extension counts towards the limit.
std::string MakeResourceFileName(const std::string& requestedName, const std::string& resourceType) {
    std::string name = SanitizeFileName(requestedName);
    if (name.find('.') == std::string::npos) {
        name += DefaultResourceExtension(resourceType);
    }
    // A name the file system would refuse is made to fit, its hash telling long names apart.
    return name.size() <= kMaximumNamePartLength ? name
                                                 : MakeDistinctFileNameWithExtension(requestedName, DefaultResourceExtension(resourceType));
}

// Unlike MakeResourceFileName, each name goes through the distinct-name helper, not just one that
// is too long. An empty name stands in as "resource.wav" for type "ir" and "resource.nam"
// otherwise.
std::string MakeLocalResourceFileName(const std::string& requestedName, const std::string& resourceType) {
    const std::string extension = DefaultResourceExtension(resourceType);
    return MakeDistinctFileNameWithExtension(requestedName.empty() ? "resource" + extension : requestedName, extension);
}

// Both parts can come from the request, so each is cleaned before it is joined to the content
// folder. A subfolder that is empty, or of which nothing usable remains, leaves the provider's own
// folder.
fs::path GetProviderFolder(const fs::path& contentFolder, const std::string& provider, const std::string& subfolder) {
    fs::path folder = contentFolder / SanitizeFileName(provider);
    if (const fs::path below = BuildSafeRelativePath(subfolder); !below.empty()) {
        folder /= below;
    }
    return folder;
}

// Compares spellings without touching the disk, so it also works for files that do not exist:
// "local/./a.nam" equals "local/a.nam", but a link and its target differ. Empty paths match
// nothing, which keeps records without a file from being taken for one another.
bool IsSameResourceFile(const fs::path& a, const fs::path& b) {
    return !a.empty() && !b.empty() && a.lexically_normal().generic_u8string() == b.lexically_normal().generic_u8string();
}

fs::path ChooseResourceFilePath(const ResourceLibraryIndex& index, const fs::path& folder, const std::string& fileName,
                                const ResourceFileOwner& owner) {
    const std::vector<ResourceLibraryEntry> entries = index.GetAll();
    const auto takenByAnother = [&](const fs::path& candidate) {
        for (const ResourceLibraryEntry& entry : entries) {
            // For owner type "nam" and id "a", the file of record "a" may be reused, while that of
            // "nam" record "b" makes the search step on. Files on disk that no record names do not
            // count as taken here.
            const bool owned = entry.type == owner.type && (owner.id.empty() || entry.id == owner.id);
            if (!owned && IsSameResourceFile(entry.filePath, candidate)) {
                return true;
            }
        }
        return false;
    };
    fs::path candidate = folder / PathFromUtf8(fileName);
    // Each record holds one file, so this ends after at most as many steps as there are records.
    // The names stepped to are no text's own name, so no later save of a text lands on them.
    for (int n = 1; takenByAnother(candidate); ++n) {
        candidate = folder / PathFromUtf8(MakeAlternativeFileName(fileName, n));
    }
    return candidate;
}

// A file "Amp.nam" with hash "0123456789abcdef" gives the base "local:Amp:0123456789ab", provided
// sanitising leaves the stem alone. A shorter hash is used whole. The callback then rejects ids
// that this type already has; another type may hold the same id.
std::string MakeLocalResourceId(const ResourceLibraryIndex& index, const std::string& type, const fs::path& file,
                                const std::string& hash) {
    std::string base = "local:" + SanitizeFileName(PathToUtf8(file.stem()));
    if (!hash.empty()) {
        base += ":" + hash.substr(0, 12);
    }
    return MakeUnusedName(base, [&](const std::string& id) { return index.Contains(type, id); });
}

// Tries the requested id, then a record with the same file, then one with the same hash, and makes
// a new id last. Importing known content again without an id therefore updates its record instead
// of adding a second one.
std::string ChooseLocalResourceId(const ResourceLibraryIndex& index, const std::string& type,
                                  const std::string& requestedId, const fs::path& file, const std::string& hash) {
    if (!requestedId.empty()) {
        return requestedId;
    }
    const std::vector<ResourceLibraryEntry> entries = index.ListByType(type);
    for (const ResourceLibraryEntry& entry : entries) {
        if (IsSameResourceFile(entry.filePath, file)) {
            return entry.id;
        }
    }
    // Without this test an import lacking a hash would match the first record that has none
    // either.
    if (!hash.empty()) {
        for (const ResourceLibraryEntry& entry : entries) {
            if (entry.hash == hash) {
                return entry.id;
            }
        }
    }
    return MakeLocalResourceId(index, type, file, hash);
}

ResourceImportOutcome ImportLocalResource(const ResourceLibraryIndex& index, const json& request,
                                          const fs::path& contentFolder, const fs::path& previewFolder) {
    const std::string type = Text(request, "resourceType");
    const std::string requestedId = Text(request, "resourceId");
    const std::string filePath = Text(request, "filePath");
    const std::string data = Text(request, "data");
    const std::string fileName = Text(request, "fileName");
    const std::string name = Text(request, "name");
    const std::string description = Text(request, "description");
    const std::string category = Text(request, "category");
    std::string hash = Text(request, "hash");

    if (std::optional<std::string> oversized = FindOversizedResourceText(request)) {
        return {.error = std::move(*oversized)};
    }
    if (type.empty()) {
        return {.error = "Missing resource type"};
    }
    if (!IsUsableResourceType(type)) {
        return {.error = "Invalid resource type"};
    }
    // One source is enough; when both are sent, the file path wins and the data is not looked at.
    if (filePath.empty() && data.empty()) {
        return {.error = "Missing local file path or file data"};
    }
    fs::path path;
    std::optional<StagedFile> staged;
    std::vector<std::uint8_t> bytes;
    fs::path previewFile;
    std::string previewName;
    if (!filePath.empty()) {
        path = RequestedFilePath(filePath);
        if (!IsExistingFile(path)) {
            return {.error = "Selected file does not exist"};
        }
        // A preview's bytes are taken over for a copy. Any other file stays where it is: the
        // record will name it directly, and it is read just to fill in a missing hash.
        if (std::optional<PreviewFileRead> preview = ReadPreviewFile(previewFolder, path)) {
            if (!preview->error.empty()) {
                return {.error = std::move(preview->error)};
            }
            bytes = std::move(preview->bytes);
            previewFile = path;
            previewName = PathToUtf8(path.filename());
        } else if (hash.empty()) {
            hash = ComputeFileHash(path);
        }
    } else {
        bytes = DecodeBase64(data);
        if (bytes.empty()) {
            return {.error = "Invalid file data"};
        }
    }
    // Bytes are present for decoded data and for previews, as the empty cases have returned by
    // now. They stay empty for an ordinary file on disk, which needs no copy.
    if (!bytes.empty()) {
        LocalCopy copy = previewFile.empty()
                             ? StageLocalCopy(index, contentFolder, FirstNonEmpty({&fileName, &requestedId, &name}),
                                              {type, requestedId}, bytes)
                             : StagePreviewCopy(index, contentFolder,
                                                FirstNonEmpty({&fileName, &requestedId, &name, &previewName}), type, bytes);
        path = std::move(copy.path);
        staged = std::move(copy.file);
        if (!staged) {
            return {.error = "Failed to write local resource file"};
        }
        // A hash sent with the request is kept as it is; one is computed only when it is missing.
        if (hash.empty()) {
            hash = ComputeTextHash(BytesText(bytes));
        }
    }

    // Has to follow the steps above, because the search for an existing record uses the final path
    // and hash.
    const std::string id = ChooseLocalResourceId(index, type, requestedId, path, hash);
    // Starting from the stored record lets fields the request leaves empty keep their values; a
    // new id starts from a blank one.
    ResourceLibraryEntry entry = index.Find(type, id).value_or(ResourceLibraryEntry{});
    entry.type = type;
    entry.id = id;
    const std::string stem = PathToUtf8(path.stem());
    // The request's name comes first, then the stored one, the file's stem and finally the id, so
    // a re-import without a name does not rename the resource.
    entry.name = FirstNonEmpty({&name, &entry.name, &stem, &id});
    entry.category = FirstNonEmpty({&category, &entry.category});
    if (entry.category.empty()) {
        entry.category = "Local";
    }
    if (!description.empty()) {
        entry.description = description;
    }
    entry.filePath = path;
    entry.hash = hash;
    SetMetadataFromRequest(entry.metadata, request);
    // Set after the merge, so these two keys override whatever the request's metadata says about
    // them.
    entry.metadata["provider"] = "local";
    entry.metadata["sourceFileName"] = PathToUtf8(path.filename());
    return {.entry = std::move(entry), .file = std::move(staged)};
}

ResourceImportOutcome ImportRemoteResource(const ResourceLibraryIndex& index, const json& request,
                                           const fs::path& contentFolder) {
    const std::string type = Text(request, "resourceType");
    const std::string id = Text(request, "resourceId");
    // The id stands in for a missing name here; a name sent as an empty string is caught where the
    // entry is built.
    const std::string name = Text(request, "name", id);
    const std::string description = Text(request, "description");
    const std::string category = Text(request, "category");
    const std::string provider = Text(request, "provider", "remote");
    const std::string subfolder = Text(request, "subfolder");
    const std::string data = Text(request, "data");
    const std::string fileName = Text(request, "fileName");
    const std::string hash = Text(request, "hash");
    if (type.empty() || id.empty() || data.empty()) {
        return {.error = "Missing resource metadata"};
    }
    if (std::optional<std::string> oversized = FindOversizedResourceText(request)) {
        return {.error = std::move(*oversized)};
    }
    if (!IsUsableResourceType(type)) {
        return {.error = "Invalid resource type"};
    }
    // The provider and subfolder choose the folder; the provider reaches the record's metadata
    // only if the request's own metadata names it.
    const fs::path folder = GetProviderFolder(contentFolder, provider, subfolder);
    EnsureDirectory(folder);
    const std::string safeName = MakeResourceFileName(fileName.empty() ? id : fileName, type);

    const std::vector<std::uint8_t> bytes = DecodeBase64(data);
    if (bytes.empty()) {
        return {.error = "Invalid base64 payload"};
    }
    // Sending the same type and id again may reuse that record's file name, while a name held by
    // another record leads to an alternative.
    const fs::path path = ChooseResourceFilePath(index, folder, safeName, {type, id});
    std::optional<StagedFile> staged = StagedFile::Write(path, BytesText(bytes));
    if (!staged) {
        return {.error = "Failed to write file"};
    }
    // Built from the request alone, unlike a local import: category, description and metadata of
    // an earlier record with this id are not carried over, and the hash is stored as sent, even if
    // empty.
    ResourceLibraryEntry entry{.type = type,
                               .id = id,
                               .name = name.empty() ? id : name,
                               .category = category,
                               .description = description,
                               .filePath = path,
                               .hash = hash};
    SetMetadataFromRequest(entry.metadata, request);
    return {.entry = std::move(entry), .file = std::move(staged)};
}

// Works on a copy, so the caller's entry is unchanged when the update is refused. Type and id are
// never altered, and a new hash comes from the new file, not from the request.
ResourceImportOutcome ApplyLibraryResourceUpdate(const ResourceLibraryIndex& index, const ResourceLibraryEntry& entry,
                                                 const json& request, const fs::path& contentFolder,
                                                 const fs::path& previewFolder) {
    if (std::optional<std::string> oversized = FindOversizedResourceText(request)) {
        return {.error = std::move(*oversized)};
    }
    ResourceLibraryEntry copy = entry;
    for (auto [key, field] : {std::pair{"name", &copy.name}, std::pair{"category", &copy.category},
                              std::pair{"description", &copy.description}}) {
        // Presence decides, not content: a missing member keeps the old value, while an empty
        // string clears the field.
        if (const auto member = request.find(key); member != request.end()) {
            *field = member->get<std::string>();
        }
    }
    if (const auto metadata = request.find("metadata"); metadata != request.end() && metadata->is_object()) {
        // Points into the original entry, not the copy, so it stays valid when the copy's metadata
        // is replaced on the next line.
        const auto oldProvider = entry.metadata.find("provider");
        copy.metadata = ResourceMetadataFromJson(*metadata);
        // The new metadata replaces the old as a whole, but the provider survives: old "provider"
        // "x" with new {"a": "b"} gives both keys. If neither has one, it becomes "local".
        if (!copy.metadata.contains("provider")) {
            copy.metadata["provider"] = oldProvider != entry.metadata.end() ? oldProvider->second : "local";
        }
    }
    std::optional<StagedFile> staged;
    if (const std::string filePath = Text(request, "filePath"); !filePath.empty()) {
        const fs::path path = RequestedFilePath(filePath);
        if (!IsExistingFile(path)) {
            return {.error = "Selected file does not exist"};
        }
        if (std::optional<PreviewFileRead> preview = ReadPreviewFile(previewFolder, path)) {
            if (!preview->error.empty()) {
                return {.error = std::move(preview->error)};
            }
            // The copy gets a name that no record holds, this entry's current file included, so
            // the old file is not overwritten by the update.
            LocalCopy local =
                StagePreviewCopy(index, contentFolder, PathToUtf8(path.filename()), entry.type, preview->bytes);
            if (!local.file) {
                return {.error = "Failed to write local resource file"};
            }
            copy.filePath = std::move(local.path);
            copy.hash = ComputeTextHash(BytesText(preview->bytes));
            staged = std::move(local.file);
        } else {
            // An ordinary file is named where it lies; no file is staged, and the outcome's file
            // stays without a value.
            copy.filePath = path;
            copy.hash = ComputeFileHash(path);
        }
        // Follows the metadata replacement above, so the name of the new file wins over one sent
        // in the request.
        copy.metadata["sourceFileName"] = PathToUtf8(copy.filePath.filename());
    }
    return {.entry = std::move(copy), .file = std::move(staged)};
}

} // namespace guitarfx
