#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/ResourceLibraryIndex.h"
#include "platform/AtomicFileWriter.h"

namespace guitarfx {

// How resource files enter the library and how its records change. Files written for the library
// lie under resources/content, one folder per provider ("local" for bytes the page sends with a
// local save, "remote" by default for downloads); files the user picks on disk stay where they are.
// These functions write files aside and build records; the caller stores the records, then moves
// the files in.

// resources under the user-data root, and its "content" folder.
std::filesystem::path GetResourcesFolder(const std::filesystem::path& userDataRoot);
std::filesystem::path GetResourceContentFolder(const std::filesystem::path& userDataRoot);

// The name made safe; without any dot it gets ".wav" for type "ir" and ".nam" for any other type.
// A name longer than kMaximumNamePartLength follows MakeDistinctFileNameWithExtension, so it fits.
std::string MakeResourceFileName(const std::string& requestedName, const std::string& resourceType);
// The file of local bytes in content/local. A save without an id takes over the record of its file,
// so two names must never share one: MakeDistinctFileNameWithExtension with the type's extension
// ("resource" and that extension for no name at all).
std::string MakeLocalResourceFileName(const std::string& requestedName, const std::string& resourceType);

// content/<provider>[/<subfolder>], the provider made a safe name and the subfolder a safe relative
// path, so neither can leave the content folder.
std::filesystem::path GetProviderFolder(const std::filesystem::path& contentFolder, const std::string& provider,
                                        const std::string& subfolder);

// Paths as the library compares them: lexically normal, "/" separators, exact text.
bool IsSameResourceFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Who may replace a file in the library's folders: the record of this type and id when `id` is set,
// else any record of this type (a local save without an id takes over the record of its file).
struct ResourceFileOwner {
    std::string type;
    std::string id;
};

// folder/fileName, unless another record's file is already there: then the first free of its
// alternative names (MakeAlternativeFileName 1, 2, ...), so two resources never share one file, a
// later import never changes the content of an earlier record, and no later save of a text is given
// the name stepped to. A preview's copy always takes an alternative name that no file in the folder
// has and no record names.
std::filesystem::path ChooseResourceFilePath(const ResourceLibraryIndex& index, const std::filesystem::path& folder,
                                             const std::string& fileName, const ResourceFileOwner& owner);

// "local:" + the safe stem [+ ":" + the first 12 characters of the hash]; while the id is taken
// within the type, "-2", "-3", ... is appended to that base.
std::string MakeLocalResourceId(const ResourceLibraryIndex& index, const std::string& type,
                                const std::filesystem::path& file, const std::string& hash);

// The id of a local save: the requested id; else the first record of the type with the same file;
// else the first record of the type with the same non-empty hash; else a new id.
std::string ChooseLocalResourceId(const ResourceLibraryIndex& index, const std::string& type,
                                  const std::string& requestedId, const std::filesystem::path& file,
                                  const std::string& hash);

// The longest text a record takes from a request (an id, name, description, category, hash,
// provider, folder or file name, a metadata key or value): a description is a few lines, never
// megabytes, and a library index of such records must stay readable.
inline constexpr std::size_t kMaxResourceTextBytes = std::size_t{64} << 10;
// "Resource <member> is longer than 65536 bytes" (or "Resource metadata is longer ...") for the
// first text of the request past kMaxResourceTextBytes; nothing when every one fits. The imports
// and the update below refuse such a request before anything is written.
std::optional<std::string> FindOversizedResourceText(const nlohmann::json& request);

// A record built from a request, or the reason it could not be.
struct ResourceImportOutcome {
    std::optional<ResourceLibraryEntry> entry;
    std::string error;
    // The bytes the request brought, written beside entry->filePath: the caller moves them in
    // (Commit) once the record is stored, so a refused store leaves the file as it was.
    std::optional<StagedFile> file;
};

// "saveLocalLibraryResource": records a file on disk where it lies ("filePath"; a relative one is
// made absolute against the current folder), or stages the page's bytes ("data") for
// content/local; fills the record from the request over the stored one, with "provider" "local"
// and "sourceFileName". Errors: "Missing resource type", "Missing
// local file path or file data", "Selected file does not exist", "Invalid file data", "Failed to
// write local resource file". Members of the wrong JSON type throw before anything is written.
// A file in `previewFolder` is a preview's, which goes away: its bytes are staged for
// content/local like the page's. Such a file is read whole up to kMaxResourceDataBytes, the bound
// of a preview: "Selected file is larger than 64 MB", "Selected file is empty" or "Selected file
// could not be read" when it cannot be.
ResourceImportOutcome ImportLocalResource(const ResourceLibraryIndex& index, const nlohmann::json& request,
                                          const std::filesystem::path& contentFolder,
                                          const std::filesystem::path& previewFolder = {});

// "importRemoteResource": stages the page's bytes for content/<provider>[/<subfolder>] and builds
// a new record (it replaces a stored one of the same type and id whole). Errors: "Missing resource
// metadata", "Invalid base64 payload", "Failed to write file".
ResourceImportOutcome ImportRemoteResource(const ResourceLibraryIndex& index, const nlohmann::json& request,
                                           const std::filesystem::path& contentFolder);

// "updateLibraryResource": the stored record with the fields present in the request, the
// metadata replaced when an object is given (keeping "provider", else "local"), a new file when a
// non-empty "filePath" (made absolute like a local save's) names an existing one. A file in
// `previewFolder` is staged for content/local, as in a local save (with its errors). Errors:
// "Selected file does not exist", "Failed to write local resource file"; the record is left as it was.
ResourceImportOutcome ApplyLibraryResourceUpdate(const ResourceLibraryIndex& index, const ResourceLibraryEntry& entry,
                                                 const nlohmann::json& request,
                                                 const std::filesystem::path& contentFolder = {},
                                                 const std::filesystem::path& previewFolder = {});

} // namespace guitarfx
