/*
 * Loads and saves four small JSON documents of preset organisation under the user data root. A
 * fixed table gives each document its file name, folder and default members, and both reading and
 * writing pass through it, so callers and disk see just those members. A separate filter takes
 * factory archive folders out of a folders document held in memory; neither reading nor writing
 * applies it.
 */
#include "storage/PresetOrganisation.h"

#include <utility>
#include <vector>

#include "storage/FactoryPresetLocations.h"
#include "storage/JsonDocument.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct DocumentForm {
    const char* fileName;
    bool inPresetsFolder;
    std::vector<std::pair<const char*, json>> members;
};

// The forms are function-local statics, so the returned reference stays valid after the call.
const DocumentForm& FormOf(PresetDocument document) {
    static const DocumentForm folders{"preset-folders.json", true, {{"folders", json::array()}, {"activeFolderId", "__all__"}}};
    static const DocumentForm ratings{"preset-ratings.json", true, {{"ratings", json::object()}}};
    static const DocumentForm favorites{"preset-favorites.json", false, {{"favorites", json::array()}}};
    static const DocumentForm setlists{"setlists.json", false, {{"setlists", json::array()}, {"activeSetlistId", ""}}};
    switch (document) {
    case PresetDocument::Folders:
        return folders;
    case PresetDocument::Ratings:
        return ratings;
    case PresetDocument::Favorites:
        return favorites;
    case PresetDocument::Setlists:
        break;
    }
    return setlists;
}

// The form's members taken from the source object, each with its default when absent.
json TakeMembers(const DocumentForm& form, const json& source) {
    // Members the form doesn't list are dropped, and a source that is no object, such as null,
    // yields all defaults. Values aren't type-checked: a "folders" member holding a number passes
    // through.
    json document = json::object();
    for (const auto& [key, fallback] : form.members) {
        const auto found = source.is_object() ? source.find(key) : source.end();
        document[key] = found != source.end() ? *found : fallback;
    }
    return document;
}

bool IsFactoryArchiveText(const json& value) {
    return value.is_string() && IsFactoryArchiveFolderId(value.get_ref<const std::string&>());
}

} // namespace

fs::path GetPresetDocumentPath(const fs::path& userDataRoot, PresetDocument document) {
    const DocumentForm& form = FormOf(document);
    const fs::path folder = form.inPresetsFolder ? userDataRoot / "presets" : userDataRoot / "settings" / "ui";
    return folder / form.fileName;
}

json ReadPresetDocument(const fs::path& userDataRoot, PresetDocument document) {
    json stored;
    try {
        // If this throws, `stored` stays null and the caller gets the defaults.
        stored = LoadShapedJsonDocument(GetPresetDocumentPath(userDataRoot, document), IsJsonObject).value;
    } catch (const fs::filesystem_error&) {
        // A folder that cannot even be searched reads like a missing document.
    }
    return TakeMembers(FormOf(document), stored);
}

bool WritePresetDocument(const fs::path& userDataRoot, PresetDocument document, const json& message) {
    const fs::path path = GetPresetDocumentPath(userDataRoot, document);
    try {
        // Loading sets a damaged file aside, so the write below never destroys the only copy.
        const LoadedJsonDocument stored = LoadShapedJsonDocument(path, IsJsonObject);
        if (IsDamagedDocument(stored.state) && !stored.setAside)
            return false;
    } catch (const fs::filesystem_error&) {
        return false;
    }
    // The stored content isn't merged in: a folders message without "activeFolderId" saves
    // "__all__", whatever was on file.
    return SaveJsonDocument(path, TakeMembers(FormOf(document), message));
}

json HideFactoryArchiveFolders(json folders) {
    // Indexing adds a null "folders" member when there is none; the array check then leaves it
    // alone.
    json& list = folders["folders"];
    if (list.is_array()) {
        json kept = json::array();
        for (json& folder : list) {
            // The object test must come first, because value() throws on other types. Entries that
            // aren't objects are dropped too.
            if (folder.is_object() && !IsFactoryArchiveText(folder.value("id", json()))) {
                kept.push_back(std::move(folder));
            }
        }
        list = std::move(kept);
    }
    // A selection pointing at a hidden folder falls back to "__all__".
    if (IsFactoryArchiveText(folders.value("activeFolderId", json()))) {
        folders["activeFolderId"] = "__all__";
    }
    return folders;
}

} // namespace guitarfx
