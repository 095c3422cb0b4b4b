#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace guitarfx {

// Blends are the page's designs of several neural models; the system reads only "id" and
// "category" and keeps everything else as received. The list is normally a JSON array; factory
// archives add their blends to it, and those are never written to the user's file.

inline constexpr std::array<std::string_view, 5> BlendCategories = {"pedal", "preamp", "amp", "full-rig", "cab"};

// "blends/library.json" under the user-data root.
std::filesystem::path GetBlendLibraryPath(const std::filesystem::path& userDataRoot);

// The stored list as it is (whatever its JSON type), or an empty array when the file is missing,
// unreadable or damaged; a damaged or unreadable file is set aside as ".corrupt" first.
nlohmann::json LoadBlendLibrary(const std::filesystem::path& file);

// Writes every blend of the list whose id is not a factory blend id, in order, through a temporary
// file. False when it could not be written.
bool SaveBlendLibrary(const std::filesystem::path& file, const nlohmann::json& list,
                      const std::unordered_set<std::string>& factoryBlendIds);

// A copy of the first blend (array element or object member) whose "id" is the id; {} when none.
nlohmann::json FindBlendDefinition(const nlohmann::json& list, std::string_view blendId);

// Adds the factory archive's blends whose ids the list does not hold yet, and marks those ids as
// factory blends. A blend the user already keeps under that id stays the user's.
void AddFactoryBlends(nlohmann::json& list, std::unordered_set<std::string>& factoryBlendIds,
                      const nlohmann::json& archiveBlends);

// The page's save: replaces every blend with the blend's id by the blend, at the end of the list,
// and writes the file. A factory blend saved by the user becomes the user's own, stored in the file,
// so it survives the next start. Nothing changes in memory unless the file was written. The error
// detail on failure: "Missing blend payload", "Missing blend id", "Invalid category" or
// "Could not write the blend library".
std::optional<std::string> SaveBlendDefinition(const std::filesystem::path& file, nlohmann::json& list,
                                               std::unordered_set<std::string>& factoryBlendIds,
                                               const nlohmann::json& blend);

// The page's delete: removes every blend with the id and writes the file. A factory blend cannot be
// deleted (its archive brings it back at every start). Error details: "Missing blend id",
// "Blend not found", "Factory blends cannot be deleted", "Could not write the blend library".
std::optional<std::string> DeleteBlendDefinition(const std::filesystem::path& file, nlohmann::json& list,
                                                 const std::unordered_set<std::string>& factoryBlendIds,
                                                 std::string_view blendId);

} // namespace guitarfx
