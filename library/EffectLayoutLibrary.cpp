/*
 * Keeps the index of saved effect layouts and builds from it, the layout files and the factory
 * folder one JSON library for the page. The index maps a lookup key to layout ids and a default,
 * and each id to a folder under layouts/content; path lookups, saves and deletes all go through
 * that mapping. The index functions change only the JSON value passed to them, so a change lasts
 * only once SaveEffectLayoutIndex writes it. BuildEffectLayoutLibrary adds user layouts first,
 * then factory layouts, and settles the defaults last, because that step needs the complete lists.
 * Damaged or missing input mostly costs just the entry concerned.
 */
#include "library/EffectLayoutLibrary.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "engine/PathText.h"
#include "library/LayoutImages.h"
#include "platform/JsonNesting.h"
#include "storage/FileUtilities.h"
#include "storage/JsonDocument.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json DefaultIndex() { return {{"associations", json::object()}, {"version", 1}}; }

// The extension in lower case, so "Knob.PNG" gives ".png". The lambda takes unsigned char because
// std::tolower is undefined for negative values, which bytes of non-ASCII UTF-8 text can be as
// plain char.
std::string LowerExtension(const fs::path& file) {
    std::string extension = PathToUtf8(file.extension());
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// The entries of a folder sorted by name, so that the library comes out the same on every file
// system. Empty when the folder is missing or cannot be listed.
std::vector<fs::directory_entry> SortedEntries(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    // With an error code the iterator reports a failure instead of throwing. A failed step ends
    // the loop, and the entries gathered so far are still sorted and returned.
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    return entries;
}

// Looks for the id from the front and overwrites the entry it finds, so ids stay unique in the
// list and the later image wins without changing the order. A new id goes to the end.
void MergeImage(json& library, const std::string& imageId, const std::string& fileName, std::string dataUrl) {
    json& images = library["images"];
    for (json& image : images) {
        if (image.value("imageId", std::string()) == imageId) {
            image["fileName"] = fileName;
            image["dataUrl"] = std::move(dataUrl);
            return;
        }
    }
    images.push_back({{"imageId", imageId}, {"fileName", fileName}, {"dataUrl", std::move(dataUrl)}});
}

// An image file that cannot be read, is empty or too large to send is left out.
void MergeImageFile(json& library, const std::string& imageId, const fs::path& file) {
    const BinaryFileRead read = ReadBinaryFileUpTo(file, kMaxLayoutImageBytes);
    if (read.status != BinaryFileRead::Status::Read)
        return;
    MergeImage(library, imageId, PathToUtf8(file.filename()), MakeLayoutImageDataUrl(file, read.bytes));
}

// Works on any kind of JSON value: find gives end() for a value that is no object. Absent and not
// a text both come back as empty, which the callers treat as "none".
std::string TextMember(const json& object, const char* name) {
    const auto member = object.find(name);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

constexpr const char* kLayoutFolders = "layoutFolders";
// Lies beside the layout folders in layouts/content, so no layout may take this name.
// RecordedLayoutFolder refuses it and FoldersOfOtherLayouts counts it as taken.
constexpr const char* kSharedImagesFolder = "images";

// The folder the index records for the id, when it is a plain name of layouts/content.
std::optional<std::string> RecordedLayoutFolder(const json& index, const std::string& layoutId) {
    // Both branches yield an iterator of the same value, since the JSON library throws when
    // iterators of different values are compared. The same pattern recurs below.
    const auto folders = index.is_object() ? index.find(kLayoutFolders) : index.end();
    if (folders == index.end() || !folders->is_object())
        return std::nullopt;
    const std::string folder = TextMember(*folders, layoutId.c_str());
    // The name becomes part of a path, and of one offered for deletion, so a recorded name that
    // sanitising would alter is not used. The callers then go on as if there were no record.
    if (folder.empty() || folder != SanitizeFileName(folder) || folder == kSharedImagesFolder)
        return std::nullopt;
    return folder;
}

// Every id some association lists.
std::vector<std::string> ListedLayoutIds(const json& index) {
    // Duplicates are dropped and the first place kept: with "delay" listing a, b and "reverb"
    // listing b, c the result is a, b, c. Members of the wrong kind are passed over.
    std::vector<std::string> ids;
    const auto associations = index.is_object() ? index.find("associations") : index.end();
    if (associations == index.end() || !associations->is_object())
        return ids;
    for (const json& association : *associations) {
        const auto layoutIds = association.is_object() ? association.find("layoutIds") : association.end();
        if (layoutIds == association.end() || !layoutIds->is_array())
            continue;
        for (const json& id : *layoutIds) {
            if (id.is_string() && std::find(ids.begin(), ids.end(), id.get<std::string>()) == ids.end())
                ids.push_back(id.get<std::string>());
        }
    }
    return ids;
}

// Asks about all keys, not one, so an id removed from one effect can still be listed through
// another.
bool IsListed(const json& index, const std::string& layoutId) {
    const std::vector<std::string> ids = ListedLayoutIds(index);
    return std::find(ids.begin(), ids.end(), layoutId) != ids.end();
}

// The folder of a listed id: recorded, or the sanitised name layouts had before records were kept.
std::string ListedLayoutFolder(const json& index, const std::string& layoutId) {
    // Meant for ids the index lists: it does not check for clashes with other folders, as
    // GetLayoutFolderName does for a new id.
    return RecordedLayoutFolder(index, layoutId).value_or(SanitizeFileName(layoutId));
}

// The folders of every listed layout but this one, and the shared images folder.
std::vector<std::string> FoldersOfOtherLayouts(const json& index, const std::string& layoutId) {
    std::vector<std::string> folders{kSharedImagesFolder};
    for (const std::string& id : ListedLayoutIds(index)) {
        if (id != layoutId)
            folders.push_back(ListedLayoutFolder(index, id));
    }
    // Records count even when no association lists their id, so a new layout is not given a folder
    // that is still on record. A folder may appear twice in the result, which is harmless because
    // it is only searched.
    if (const auto records = index.is_object() ? index.find(kLayoutFolders) : index.end();
        records != index.end() && records->is_object()) {
        for (const auto& [id, folder] : records->items()) {
            if (id != layoutId && folder.is_string())
                folders.push_back(folder.get<std::string>());
        }
    }
    return folders;
}

// The user layouts of one association, in index order. A listed layout without a usable file is
// left out; one that cannot be parsed is reported.
json LoadUserLayouts(const fs::path& userDataRoot, const json& index, const json& layoutIds,
                     const std::string& defaultId, json& library, std::vector<std::string>& problems) {
    json entries = json::array();
    for (const json& element : layoutIds) {
        if (!element.is_string() || element.get_ref<const std::string&>().empty())
            continue;
        const std::string& layoutId = element.get_ref<const std::string&>();
        const fs::path file = GetLayoutFilePath(userDataRoot, index, layoutId);
        // The try block covers one layout, so a file that fails to parse adds a problem line and
        // the loop goes on with the next id. A missing file or JSON that is no object is skipped
        // without a line.
        try {
            const std::optional<std::string> text = ReadDocumentText(file);
            if (!text)
                continue;
            json layout = ParseBoundedJson(*text);
            if (!layout.is_object())
                continue;
            // The index names the layout; what the file says is overruled.
            layout["layoutId"] = layoutId;
            // Comes after the checks above, so a layout that is left out does not bring its images
            // into the library.
            ListLayoutImages(library, file.parent_path() / "images");
            entries.push_back({{"layout", std::move(layout)},
                               {"isDefault", layoutId == defaultId},
                               {"layoutId", layoutId},
                               {"filePath", PathToGenericUtf8(file)}});
        } catch (const std::exception& error) {
            problems.push_back("Failed to parse layout file " + PathToGenericUtf8(file) + ": " + error.what());
        }
    }
    return entries;
}

// One factory layout folder: false, with nothing added, when its "layout.json" is not usable.
bool AddFactoryLayout(const fs::path& folder, json& library) {
    const fs::path file = folder / "layout.json";
    const std::optional<std::string> text = ReadDocumentText(file);
    if (!text)
        return false;
    json document = ParseBoundedJson(*text, nullptr, false);
    // A factory file holds the layout one level down, next to its "images" list, whereas a user
    // file is the layout object itself.
    if (!document.is_object() || !document.contains("layout") || !document["layout"].is_object())
        return false;
    json& layout = document["layout"];
    const std::string effectType = TextMember(layout, "effectType");
    if (effectType.empty())
        return false;
    // No index covers factory layouts, so the key is made from the layout's own members. It has to
    // match the key format of the index for both kinds to end up in one list.
    const std::string key = MakeLayoutLookupKey(effectType, TextMember(layout, "blendId"));
    // A layout without an id is named after its folder: "classic" becomes "factory::classic". The
    // id is written back so that the layout and its library entry agree.
    std::string layoutId = TextMember(layout, "layoutId");
    if (layoutId.empty())
        layoutId = "factory::" + PathToUtf8(folder.filename());
    layout["layoutId"] = layoutId;

    const fs::path imageFolder = folder / "images";
    const auto images = document.find("images");
    std::error_code error;
    // Only the images the document lists are taken, under the ids it gives them. User folders
    // differ: there each image file counts and its stem is the id.
    if (images != document.end() && images->is_array() && fs::is_directory(imageFolder, error)) {
        for (const json& image : *images) {
            if (!image.is_object())
                continue;
            const std::string imageId = TextMember(image, "imageId");
            const std::string fileName = TextMember(image, "fileName");
            if (imageId.empty() || fileName.empty())
                continue;
            // The name must be a plain file of the layout's own images folder.
            const fs::path name = PathFromUtf8(fileName);
            // A name with a folder part differs from its own filename(): "sub/a.png" against
            // "a.png". "." and ".." equal theirs and need their own tests.
            if (name != name.filename() || name == "." || name == "..")
                continue;
            MergeImageFile(library, imageId, imageFolder / name);
        }
    }

    // Indexing creates a null member for a key no user layout has filled, which the check turns
    // into an empty array.
    json& keyed = library["byEffectType"][key];
    if (!keyed.is_array())
        keyed = json::array();
    // Goes in at the front, so folders "a" and "b" of one key give the order b, a, then the user
    // layouts. ApplyDefaults walks the list in this order. "isDefault" is provisional until it has
    // run.
    keyed.insert(keyed.begin(), json{{"layout", std::move(layout)},
                                     {"isDefault", false},
                                     {"layoutId", layoutId},
                                     {"isFactory", true},
                                     {"filePath", PathToGenericUtf8(file)}});
    return true;
}

// Runs once all layouts are in. A key with a default from the index keeps it; otherwise the first
// entry marked "isFactory" supplies it. User entries lack that member and so are never picked
// here.
void ApplyDefaults(json& library) {
    json& defaults = library["defaults"];
    for (auto& [key, entries] : library["byEffectType"].items()) {
        std::string defaultId = TextMember(defaults, key.c_str());
        if (defaultId.empty()) {
            for (const json& entry : entries) {
                const std::string layoutId = TextMember(entry, "layoutId");
                if (entry.value("isFactory", false) && !layoutId.empty()) {
                    defaultId = layoutId;
                    defaults[key] = defaultId;
                    break;
                }
            }
        }
        // Set again on each entry, since the default may have been chosen only just now. Without a
        // default no entry is flagged.
        for (json& entry : entries)
            entry["isDefault"] = !defaultId.empty() && TextMember(entry, "layoutId") == defaultId;
    }
}

} // namespace

fs::path GetEffectLayoutIndexPath(const fs::path& userDataRoot) {
    return userDataRoot / "layouts" / "indexes" / "effect-layouts.json";
}

json LoadEffectLayoutIndex(const fs::path& userDataRoot) {
    const fs::path path = GetEffectLayoutIndexPath(userDataRoot);
    LoadedJsonDocument loaded;
    try {
        // Valid JSON of the wrong kind is as damaged as broken text: kept before a save replaces it.
        loaded = LoadShapedJsonDocument(path, IsJsonObject);
    } catch (const fs::filesystem_error&) {
        return DefaultIndex();
    }
    if (loaded.state != LoadedJsonDocument::State::Loaded)
        return DefaultIndex();
    json index = std::move(loaded.value);
    // The repair is made in memory only. BuildEffectLayoutLibrary reads "associations" from a
    // const index, where indexing a missing member is undefined, so the member must exist on
    // return. "layoutFolders" is not repaired here; its readers check it themselves.
    if (!index.contains("associations") || !index["associations"].is_object())
        index["associations"] = json::object();
    if (!index.contains("version") || !index["version"].is_number())
        index["version"] = 1;
    return index;
}

bool SaveEffectLayoutIndex(const fs::path& userDataRoot, const json& index) {
    return SaveJsonDocument(GetEffectLayoutIndexPath(userDataRoot), index);
}

// The order of the three cases matters: a record wins, then the older sanitised name of a listed
// id, and only an unknown id gets a fresh name. Giving a listed id a fresh name would lose sight
// of the folder it already has.
std::string GetLayoutFolderName(const json& index, const std::string& layoutId) {
    if (const std::optional<std::string> recorded = RecordedLayoutFolder(index, layoutId))
        return *recorded;
    if (IsListed(index, layoutId))
        return SanitizeFileName(layoutId);
    // A new id: its own name, unless a sanitised name it shares, or a hash collision, is taken.
    const std::vector<std::string> taken = FoldersOfOtherLayouts(index, layoutId);
    return MakeUnusedName(MakeDistinctFileName(layoutId), [&](const std::string& candidate) {
        return std::find(taken.begin(), taken.end(), candidate) != taken.end();
    });
}

fs::path GetLayoutDirectory(const fs::path& userDataRoot, const json& index, const std::string& layoutId) {
    return userDataRoot / "layouts" / "content" / GetLayoutFolderName(index, layoutId);
}

// Reads the index file on each call, so it does not see changes made to an index in memory but not
// yet saved. Callers that hold an index or loop over ids should use the overload above.
fs::path GetLayoutDirectory(const fs::path& userDataRoot, const std::string& layoutId) {
    return GetLayoutDirectory(userDataRoot, LoadEffectLayoutIndex(userDataRoot), layoutId);
}

fs::path GetLayoutFilePath(const fs::path& userDataRoot, const json& index, const std::string& layoutId) {
    return GetLayoutDirectory(userDataRoot, index, layoutId) / "layout.json";
}

fs::path GetLayoutFilePath(const fs::path& userDataRoot, const std::string& layoutId) {
    return GetLayoutDirectory(userDataRoot, layoutId) / "layout.json";
}

std::string MakeLayoutLookupKey(const std::string& effectType, const std::string& blendId) {
    return blendId.empty() ? effectType : effectType + "::" + blendId;
}

bool IsLayoutImageFile(const fs::path& file) {
    const std::string extension = LowerExtension(file);
    return extension == ".png" || extension == ".jpg" || extension == ".jpeg" || extension == ".svg";
}

std::string LayoutImageMimeType(const fs::path& file) {
    const std::string extension = LowerExtension(file);
    if (extension == ".jpg" || extension == ".jpeg")
        return "image/jpeg";
    if (extension == ".svg")
        return "image/svg+xml";
    return "image/png";
}

// Base64 turns 3 bytes into 4 characters, so an image of 3 MB adds about 4 MB of text. The limit
// in MergeImageFile applies to the bytes before this growth.
std::string MakeLayoutImageDataUrl(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    return "data:" + LayoutImageMimeType(file) + ";base64," + EncodeBase64(bytes);
}

void ListLayoutImages(json& library, const fs::path& folder) {
    for (const fs::directory_entry& entry : SortedEntries(folder)) {
        std::error_code error;
        if (!entry.is_regular_file(error) || !IsLayoutImageFile(entry.path()))
            continue;
        // The stem drops the extension, so "knob.png" and "knob.svg" share the id "knob". The .svg
        // comes later in the sorted order and is the one that stays.
        MergeImageFile(library, PathToUtf8(entry.path().stem()), entry.path());
    }
}

void AddLayoutToIndex(json& index, const std::string& key, const std::string& layoutId) {
    // Named before the id is listed: a listed id without a record has the older sanitised name.
    const std::string folder = GetLayoutFolderName(index, layoutId);
    json& records = index[kLayoutFolders];
    if (!records.is_object())
        records = json::object();
    // From now on the id resolves through its record. For a listed id that had none, this stores
    // the sanitised name it already used, so its folder does not move.
    records[layoutId] = folder;
    json& associations = index["associations"];
    if (!associations.is_object())
        associations = json::object();
    json& association = associations[key];
    if (!association.is_object())
        association = {{"defaultLayoutId", layoutId}, {"layoutIds", json::array()}};
    json& layoutIds = association["layoutIds"];
    if (!layoutIds.is_array())
        layoutIds = json::array();
    // Saving a layout again leaves its place in the list as it is; only the default below changes.
    if (std::find(layoutIds.begin(), layoutIds.end(), json(layoutId)) == layoutIds.end())
        layoutIds.push_back(layoutId);
    association["defaultLayoutId"] = layoutId;
}

void RemoveLayoutFromIndex(json& index, const std::string& key, const std::string& layoutId) {
    json& associations = index["associations"];
    if (!associations.is_object() || !associations.contains(key) || !associations[key].is_object())
        return;
    json& association = associations[key];
    // Rebuilding the list drops each occurrence of the id and keeps the order of the rest.
    json remaining = json::array();
    if (association.contains("layoutIds") && association["layoutIds"].is_array()) {
        for (const json& element : association["layoutIds"]) {
            if (element != json(layoutId))
                remaining.push_back(element);
        }
    }
    // With a, b, c listed and a as default, removing a makes b the default; removing c leaves a in
    // place.
    if (TextMember(association, "defaultLayoutId") == layoutId) {
        association["defaultLayoutId"] =
            !remaining.empty() && remaining[0].is_string() ? remaining[0].get<std::string>() : std::string();
    }
    // Erasing destroys the object `association` refers to, so this has to follow its last use.
    if (remaining.empty())
        associations.erase(key);
    else
        association["layoutIds"] = std::move(remaining);
    // Checked after the list has shrunk, so that this key no longer counts. An id another key
    // still lists keeps its record.
    if (const auto records = index.find(kLayoutFolders);
        records != index.end() && records->is_object() && !IsListed(index, layoutId))
        records->erase(layoutId);
}

std::optional<fs::path> FindDeletableLayoutDirectory(const fs::path& userDataRoot, const json& index,
                                                     const std::string& key, const std::string& layoutId) {
    const auto associations = index.is_object() ? index.find("associations") : index.end();
    if (associations == index.end() || !associations->is_object() || !associations->contains(key))
        return std::nullopt;
    const json& association = (*associations)[key];
    const auto layoutIds = association.is_object() ? association.find("layoutIds") : association.end();
    if (layoutIds == association.end() || !layoutIds->is_array() ||
        std::find(layoutIds->begin(), layoutIds->end(), json(layoutId)) == layoutIds->end())
        return std::nullopt;
    // Taken before the trial removal, which may erase the record the name comes from.
    const std::string folder = ListedLayoutFolder(index, layoutId);
    // The removal is tried on a copy to see what would still be in use. The caller's index is
    // unchanged, and the caller has to remove the id from it separately.
    json after = index;
    RemoveLayoutFromIndex(after, key, layoutId);
    if (IsListed(after, layoutId))
        return std::nullopt; // another effect still shows this layout
    // Two ids without records can share one sanitised name. While the other is still listed the
    // folder is in use, and nothing is returned.
    const std::vector<std::string> others = FoldersOfOtherLayouts(after, layoutId);
    if (std::find(others.begin(), others.end(), folder) != others.end())
        return std::nullopt;
    return userDataRoot / "layouts" / "content" / folder;
}

// The id is only compared with file stems and never becomes part of a path, so one containing a
// separator simply finds nothing. Sorted folders make the choice repeatable when several layouts
// have an image of that id.
std::optional<fs::path> FindLayoutImageSource(const fs::path& userDataRoot, const std::string& imageId) {
    for (const fs::directory_entry& layout : SortedEntries(userDataRoot / "layouts" / "content")) {
        std::error_code error;
        if (!layout.is_directory(error))
            continue;
        for (const fs::directory_entry& image : SortedEntries(layout.path() / "images")) {
            if (image.is_regular_file(error) && PathToUtf8(image.path().stem()) == imageId)
                return image.path();
        }
    }
    return std::nullopt;
}

BuiltLayoutLibrary BuildEffectLayoutLibrary(const fs::path& userDataRoot, const fs::path& factoryFolder) {
    BuiltLayoutLibrary built;
    json& library = built.library;
    // All three members exist from the start, so the page receives them even when no layout is
    // found.
    library = {{"byEffectType", json::object()}, {"defaults", json::object()}, {"images", json::array()}};

    const json index = LoadEffectLayoutIndex(userDataRoot);
    for (const auto& [key, association] : index["associations"].items()) {
        if (!association.is_object())
            continue;
        const auto layoutIds = association.find("layoutIds");
        if (layoutIds == association.end() || !layoutIds->is_array())
            continue;
        // A default that is not a text counts as none.
        const std::string defaultId = TextMember(association, "defaultLayoutId");
        json entries = LoadUserLayouts(userDataRoot, index, *layoutIds, defaultId, library, built.problems);
        // A key whose files are all unusable gets neither entries nor its default from the index.
        // If a factory layout has the same key, ApplyDefaults can then choose that one.
        if (entries.empty())
            continue;
        library["byEffectType"][key] = std::move(entries);
        if (!defaultId.empty())
            library["defaults"][key] = defaultId;
    }

    for (const fs::directory_entry& entry : SortedEntries(factoryFolder)) {
        std::error_code error;
        if (!entry.is_directory(error))
            continue;
        // One try block for each folder, so a failure is noted and the remaining folders still
        // load. A folder AddFactoryLayout merely finds unusable is passed over without a line.
        try {
            AddFactoryLayout(entry.path(), library);
        } catch (const std::exception& failure) {
            built.problems.push_back("Failed to load factory layout from " + PathToGenericUtf8(entry.path()) + ": " +
                                     failure.what());
        }
    }

    ApplyDefaults(library);
    return built;
}

} // namespace guitarfx
