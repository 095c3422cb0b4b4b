/*
 * Rebuilds the folder tree of a factory archive and splices it into the user's preset-folders
 * document. Each rebuilt folder gets an id made from the archive's key and the folder's path, and
 * the merge uses that id's prefix to recognise and drop what the same archive added earlier.
 * Merging an archive again therefore replaces its folders instead of doubling them. The merge
 * loads the document, filters the old list, appends the new tree and saves; it gives up before
 * writing if the user's data could not be read or kept aside.
 */
#include "storage/FactoryArchiveFolders.h"

#include <algorithm>
#include <vector>

#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "storage/JsonDocument.h"
#include "storage/PresetOrganisation.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view FolderIdPrefix = "factory-archive-folder::";

// The closing "::" keeps one key from matching a longer one: the prefix for "rock" does not fit an
// id made for "rock2".
std::string ArchiveFolderPrefix(const std::string& key) { return std::string(FolderIdPrefix) + key + "::"; }

} // namespace

fs::path GetPresetFoldersPath() { return GetPresetDocumentPath(GetUserDataRoot(), PresetDocument::Folders); }

std::string MakeFactoryArchiveFolderId(const std::string& key, const std::string& folderPath) {
    // The generic form uses "/" on every platform, so the replacement below finds each separator.
    // A path "Amps/Clean" that is already safe ends the id as "Amps_Clean".
    std::string safe = BuildSafeRelativePath(folderPath).generic_string();
    std::replace(safe.begin(), safe.end(), '/', '_');
    return ArchiveFolderPrefix(key) + (safe.empty() ? std::string("folder") : safe);
}

namespace {

// Copies an archive's folder tree, depth first, up to kMaxArchiveFolderNodes nodes and
// kMaxArchiveFolderDepth levels: the depth cap also keeps the recursion shallow.
struct ArchiveFolderCopy {
    const std::string& key;
    const std::unordered_map<std::string, std::string>& presetIdMap;
    // Shared by the whole recursion, so the node limit holds for the tree and not for each level;
    // once it is reached, the outer levels stop at their next node too.
    std::size_t count = 0;

    void CopyNodes(const json& nodes, const std::string& parentPath, std::size_t depth, json& built) {
        for (const json& node : nodes) {
            if (count >= kMaxArchiveFolderNodes) {
                return;
            }
            const auto name = node.is_object() ? node.find("name") : node.end();
            // The order matters: get_ref throws on a value that is not a string, so the type is
            // tested before the length. A node that is not an object ends up here as one without a
            // name.
            if (name == node.end() || !name->is_string() || name->get_ref<const std::string&>().empty() ||
                name->get_ref<const std::string&>().size() > kMaxArchiveFolderNameBytes) {
                continue;
            }
            const std::string path =
                parentPath.empty() ? name->get<std::string>() : parentPath + "/" + name->get<std::string>();
            json presetIds = json::array();
            if (const auto ids = node.find("presetIds"); ids != node.end() && ids->is_array()) {
                for (const json& id : *ids) {
                    if (!id.is_string()) {
                        continue;
                    }
                    if (const auto mapped = presetIdMap.find(id.get<std::string>()); mapped != presetIdMap.end()) {
                        presetIds.push_back(mapped->second);
                    }
                }
            }
            // The folder is appended before its children are copied, so the recursion can fill
            // built.back() directly. That reference stays valid because only the child array grows
            // meanwhile. Depth starts at 1, so a folder at level 30 is copied but its children are
            // not.
            built.push_back({{"id", MakeFactoryArchiveFolderId(key, path)},
                             {"name", *name},
                             {"presetIds", std::move(presetIds)},
                             {"children", json::array()}});
            ++count;
            const auto children = node.find("children");
            if (children != node.end() && children->is_array() && depth < kMaxArchiveFolderDepth) {
                CopyNodes(*children, path, depth + 1, built.back()["children"]);
            }
        }
    }
};

} // namespace

json BuildFactoryArchiveFolders(const std::string& key, const json& presetFolders,
                                const std::unordered_map<std::string, std::string>& presetIdMap) {
    json result = json::array();
    if (presetFolders.is_array()) {
        ArchiveFolderCopy{key, presetIdMap}.CopyNodes(presetFolders, "", 1, result);
    }
    return result;
}

bool MergeFactoryArchiveFolders(const fs::path& document, const std::string& key, const json& presetFolders,
                                const std::unordered_map<std::string, std::string>& presetIdMap) {
    LoadedJsonDocument loaded;
    try {
        loaded = LoadShapedJsonDocument(document, IsJsonObject);
    } catch (const fs::filesystem_error&) {
        return false;
    }
    if (IsDamagedDocument(loaded.state) && !loaded.setAside) {
        return false; // the user's folders could not be kept aside: never write over them
    }
    json stored = std::move(loaded.value);
    if (!stored.is_object()) {
        stored = json::object();
    }
    // operator[] inserts null for a missing key, so a missing and a wrongly typed member both get
    // the default. A stored choice is kept.
    if (!stored["activeFolderId"].is_string()) {
        stored["activeFolderId"] = "__all__";
    }
    const std::string earlier = ArchiveFolderPrefix(key);
    json folders = json::array();
    if (const json& old = stored["folders"]; old.is_array()) {
        // Only top-level folders are tested, and a dropped one goes with its whole subtree. The
        // reference points into the stored document, so the new list is built separately and
        // assigned after the loop.
        for (const json& folder : old) {
            const auto id = folder.is_object() ? folder.find("id") : folder.end();
            const bool ours = id != folder.end() && id->is_string() && id->get_ref<const std::string&>().starts_with(earlier);
            if (!ours) {
                folders.push_back(folder);
            }
        }
    }
    for (json& folder : BuildFactoryArchiveFolders(key, presetFolders, presetIdMap)) {
        folders.push_back(std::move(folder));
    }
    stored["folders"] = std::move(folders);
    return SaveJsonDocument(document, stored);
}

} // namespace guitarfx
