#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace guitarfx {

// An archive's own folder tree, rebuilt with ids of the archive's key and merged into the user's
// preset-folders document in place of what the same archive put there before.

// "preset-folders.json" in the presets folder of the user-data root.
std::filesystem::path GetPresetFoldersPath();

// "factory-archive-folder::", the key, "::" and the folder path (names joined by "/") made a safe
// relative path with "_" for its separators; "folder" when that is empty.
std::string MakeFactoryArchiveFolderId(const std::string& key, const std::string& folderPath);

// An archive's tree is bounded: each folder's id holds the names of all above it, and the stored
// document is held to the nesting every document is.
inline constexpr std::size_t kMaxArchiveFolderDepth = 30;
inline constexpr std::size_t kMaxArchiveFolderNodes = 2000;
inline constexpr std::size_t kMaxArchiveFolderNameBytes = 256;

// The archive's "presetFolders" rebuilt: nodes without a name, or with a name longer than
// kMaxArchiveFolderNameBytes, are dropped with their children, as are the children of a folder
// kMaxArchiveFolderDepth levels down and every node after the first kMaxArchiveFolderNodes.
// "presetIds" keeps only the ids the preset-id map (mapping key to scoped id) knows, mapped.
nlohmann::json BuildFactoryArchiveFolders(const std::string& key, const nlohmann::json& presetFolders,
                                          const std::unordered_map<std::string, std::string>& presetIdMap);

// Removes the archive's earlier folders from the document, appends its rebuilt ones after the rest
// and writes the document through a temporary file; its other members stay. A damaged document is
// set aside before it is replaced. False when the document could not be written.
bool MergeFactoryArchiveFolders(const std::filesystem::path& document, const std::string& key,
                                const nlohmann::json& presetFolders,
                                const std::unordered_map<std::string, std::string>& presetIdMap);

} // namespace guitarfx
