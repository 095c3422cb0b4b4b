/*
 * Manages a JSON list in which the user's blends and the factory's stand together, with a separate
 * set of ids telling which are the factory's. AddFactoryBlends fills both, and SaveBlendLibrary
 * uses the set to keep factory blends out of the file. Saving or deleting a blend works on copies
 * and changes the caller's list only once the file is written, so a failed write leaves memory as
 * it was.
 */
#include "storage/BlendLibrary.h"

#include <algorithm>
#include <system_error>

#include "storage/JsonDocument.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Anything that is not an object with a text "id" has the empty id: it is kept and never matches.
std::string_view BlendId(const json& blend) {
    // The returned view points into `blend`, so it is valid only while that value lives unchanged.
    if (!blend.is_object()) {
        return {};
    }
    const auto id = blend.find("id");
    return id != blend.end() && id->is_string() ? std::string_view(id->get_ref<const std::string&>())
                                                : std::string_view();
}

bool IsFactoryBlend(const json& blend, const std::unordered_set<std::string>& factoryBlendIds) {
    const std::string_view id = BlendId(blend);
    // Entries without an id count as the user's, so saving keeps them in the file.
    return !id.empty() && factoryBlendIds.contains(std::string(id));
}

// Drops every entry with the id, duplicates included, and keeps the order of the rest. A list that
// is not an array gives an empty one, and `matched` is overwritten in either case.
json WithoutId(const json& list, std::string_view blendId, bool& matched) {
    json kept = json::array();
    matched = false;
    if (list.is_array()) {
        for (const json& blend : list) {
            if (BlendId(blend) == blendId) {
                matched = true;
            } else {
                kept.push_back(blend);
            }
        }
    }
    return kept;
}

// Missing, null and "" mean no category; any other value must be one of the accepted texts exactly.
bool IsAcceptedCategory(const json& category) {
    if (category.is_null()) {
        return true;
    }
    if (!category.is_string()) {
        return false;
    }
    const std::string& text = category.get_ref<const std::string&>();
    return text.empty() || std::find(BlendCategories.begin(), BlendCategories.end(), text) != BlendCategories.end();
}

const char* const kNotWritten = "Could not write the blend library";

} // namespace

fs::path GetBlendLibraryPath(const fs::path& userDataRoot) { return userDataRoot / "blends" / "library.json"; }

json LoadBlendLibrary(const fs::path& file) {
    try {
        LoadedJsonDocument loaded = LoadJsonDocument(file);
        // The shape is not tested: a file holding an object is returned as that object, and
        // SaveBlendDefinition deals with it later.
        if (loaded.state == LoadedJsonDocument::State::Loaded) {
            return std::move(loaded.value);
        }
    } catch (const fs::filesystem_error&) {
    }
    return json::array();
}

bool SaveBlendLibrary(const fs::path& file, const json& list, const std::unordered_set<std::string>& factoryBlendIds) {
    // A list that is not an array is written as an empty array.
    json stored = json::array();
    if (list.is_array()) {
        for (const json& blend : list) {
            if (!IsFactoryBlend(blend, factoryBlendIds)) {
                stored.push_back(blend);
            }
        }
    }
    return SaveJsonDocument(file, stored);
}

json FindBlendDefinition(const json& list, std::string_view blendId) {
    if (list.is_array() || list.is_object()) {
        for (const json& blend : list) {
            // A non-object entry gives its own end iterator, so the test below stops before
            // anything is dereferenced. The first match wins, and for an object as list its member
            // values are searched.
            const auto id = blend.is_object() ? blend.find("id") : blend.end();
            if (id != blend.end() && id->is_string() && id->get_ref<const std::string&>() == blendId) {
                return blend;
            }
        }
    }
    return json::object();
}

void AddFactoryBlends(json& list, std::unordered_set<std::string>& factoryBlendIds, const json& archiveBlends) {
    if (!list.is_array() || !archiveBlends.is_array()) {
        return;
    }
    for (const json& blend : archiveBlends) {
        const std::string_view id = BlendId(blend);
        // An empty result means not found, since a match has at least its "id". An id already
        // listed is skipped and not marked as the factory's, so the user's version stays and is
        // still saved; of two archive blends with one id, the first is taken.
        if (id.empty() || !FindBlendDefinition(list, id).empty()) {
            continue;
        }
        factoryBlendIds.emplace(id);
        list.push_back(blend);
    }
}

std::optional<std::string> SaveBlendDefinition(const fs::path& file, json& list,
                                               std::unordered_set<std::string>& factoryBlendIds, const json& blend) {
    if (!blend.is_object()) {
        return "Missing blend payload";
    }
    const std::string id(BlendId(blend));
    if (id.empty()) {
        return "Missing blend id";
    }
    if (const auto category = blend.find("category"); category != blend.end() && !IsAcceptedCategory(*category)) {
        return "Invalid category";
    }
    if (!list.is_array()) {
        // The file held something other than a list: keep it before the list replaces it.
        std::error_code ignored;
        if (fs::exists(file, ignored)) {
            SetDocumentAside(file);
        }
    }
    bool matched = false;
    json updated = WithoutId(list, id, matched);
    // A replaced blend moves to the end: saving b into a, b, c gives a, c, b.
    updated.push_back(blend);
    std::unordered_set<std::string> factoryIds = factoryBlendIds;
    // Saving under a factory id makes the blend the user's own. The id must leave the set before
    // the write, or SaveBlendLibrary would filter the new blend out of the file.
    factoryIds.erase(id);
    if (!SaveBlendLibrary(file, updated, factoryIds)) {
        return kNotWritten;
    }
    list = std::move(updated);
    factoryBlendIds = std::move(factoryIds);
    return std::nullopt;
}

std::optional<std::string> DeleteBlendDefinition(const fs::path& file, json& list,
                                                 const std::unordered_set<std::string>& factoryBlendIds,
                                                 std::string_view blendId) {
    if (blendId.empty()) {
        return "Missing blend id";
    }
    bool matched = false;
    json kept = WithoutId(list, blendId, matched);
    // Tested before the factory check, so a factory id that is no longer listed is reported as not
    // found.
    if (!matched) {
        return "Blend not found";
    }
    if (factoryBlendIds.contains(std::string(blendId))) {
        return "Factory blends cannot be deleted";
    }
    // `kept` still holds the factory blends: they are left out of the file but stay in the list in
    // memory.
    if (!SaveBlendLibrary(file, kept, factoryBlendIds)) {
        return kNotWritten;
    }
    list = std::move(kept);
    return std::nullopt;
}

} // namespace guitarfx
