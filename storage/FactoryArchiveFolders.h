#pragma once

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

// The archive's "presetFolders" rebuilt: nodes without a name are dropped with their children,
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
