#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "library/ResourceData.h"

namespace guitarfx {

// Tone-sharing packs the page downloaded: kept as one file each, exactly the bytes received, in
// imports/tone-sharing under the user-data root. Nothing here opens or unpacks them.

std::filesystem::path GetToneSharingPackFolder(const std::filesystem::path& userDataRoot);

// The wished name, else "tone-sharing-pack-<packId>.zip" (or "tone-sharing-pack.zip" without an
// id), made a file name no other name shares (MakeDistinctFileNameWithExtension): a safe lower-case
// name with an extension and without the mark of a made name stays as it is; any other gets a hash
// of the name, and ".zip" when it has no extension of its own. The same name always gives the same file, so importing it again
// replaces that pack.
std::string MakeToneSharingPackFileName(const std::string& fileName, const std::string& packId);

struct ToneSharingPackImport {
    std::optional<std::string> error; // "Missing pack data", "Invalid pack payload", "Failed to write imported pack"
    std::string detail;               // why, where the error alone does not say it
    std::string fileName;
    std::filesystem::path path;
    std::size_t byteSize = 0;
};

// Decodes the base64 data and stores it in the pack folder (created as needed), replacing a pack of
// the same name whole or not at all. Data that decodes to more than maxBytes is "Invalid pack
// payload" with a detail that says so, told before it is decoded and before anything is written.
ToneSharingPackImport ImportToneSharingPack(const std::filesystem::path& packFolder, const std::string& packId,
                                            const std::string& data, const std::string& fileName,
                                            std::uintmax_t maxBytes = kMaxResourceDataBytes);

struct ToneSharingPackDeletion {
    // "Missing pack path", "Unable to resolve import directory", "Imported pack path is invalid",
    // "Refusing to delete outside tone-sharing imports", "Failed to delete imported pack".
    std::optional<std::string> error;
    std::filesystem::path path; // resolved
    bool removed = false;
};

// Removes a stored pack (a file, or an empty folder) given by its path. Only what resolves, links
// and ".." followed, to the pack folder or below it is touched.
ToneSharingPackDeletion DeleteToneSharingPack(const std::filesystem::path& packFolder, const std::string& pathText);

} // namespace guitarfx
