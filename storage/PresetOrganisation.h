#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace guitarfx {

// The page's own documents about its presets. Their inner structure belongs to the page: members
// are stored and returned as sent, except that folder ids are read to hide factory-archive folders.
enum class PresetDocument {
    Folders,   // "preset-folders.json" in presets: {"activeFolderId", "folders"}
    Ratings,   // "preset-ratings.json" in presets: {"ratings"}
    Favorites, // "preset-favorites.json" in settings/ui: {"favorites"}
    Setlists,  // "setlists.json" in settings/ui: {"activeSetlistId", "setlists"}
};

std::filesystem::path GetPresetDocumentPath(const std::filesystem::path& userDataRoot, PresetDocument document);

// Exactly the document's members, each as stored or with its default ("folders" [],
// "activeFolderId" "__all__", "ratings" {}, "favorites" [], "setlists" [], "activeSetlistId" "").
// A missing file gives the defaults; a damaged or unreadable one, or one that is not an object, is
// set aside as ".corrupt" and gives the defaults. Creates nothing.
nlohmann::json ReadPresetDocument(const std::filesystem::path& userDataRoot, PresetDocument document);

// Replaces the document with the message's members (defaults for the missing ones; other members
// are not stored), through a temporary file. A damaged file is set aside first (false, with nothing
// written, when it cannot be). False when the document could not be written; the old one is then
// unchanged.
bool WritePresetDocument(const std::filesystem::path& userDataRoot, PresetDocument document,
                         const nlohmann::json& message);

// The folders document as shown while factory archives are off: folders that are not objects or
// whose id is a factory-archive folder id are left out, and such an active folder becomes "__all__".
nlohmann::json HideFactoryArchiveFolders(nlohmann::json folders);

} // namespace guitarfx
