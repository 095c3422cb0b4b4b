/*
 * Stores downloaded packs as single files in one folder and deletes them again by path. An import
 * runs from cheap checks on the text through decoding to the write, and the first failure returns
 * with its error set. A deletion resolves both the folder and the given path before comparing
 * them, then removes the resolved path. No state is kept between calls, so both need the same
 * folder from the caller.
 */
#include "library/ToneSharingPacks.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "engine/PathText.h"
#include "platform/AtomicFileWriter.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace fs = std::filesystem;

fs::path GetToneSharingPackFolder(const fs::path& userDataRoot) { return userDataRoot / "imports" / "tone-sharing"; }

std::string MakeToneSharingPackFileName(const std::string& fileName, const std::string& packId) {
    std::string name = fileName;
    if (name.empty()) {
        name = packId.empty() ? "tone-sharing-pack.zip" : "tone-sharing-pack-" + packId + ".zip";
    }
    return MakeDistinctFileNameWithExtension(name, ".zip");
}

ToneSharingPackImport ImportToneSharingPack(const fs::path& packFolder, const std::string& packId,
                                            const std::string& data, const std::string& fileName,
                                            std::uintmax_t maxBytes) {
    ToneSharingPackImport result;
    if (data.empty()) {
        result.error = "Missing pack data";
        return result;
    }
    // Sanitising drops a control character, so "a\0.zip" would replace the pack "a.zip".
    if (HasControlCharacter(fileName) || HasControlCharacter(packId)) {
        result.error = "Invalid pack name";
        return result;
    }
    // Set before the payload is checked, so the later failures also report the file name; byteSize
    // stays 0 until the write has succeeded.
    result.fileName = MakeToneSharingPackFileName(fileName, packId);
    if (DecodesToMoreThan(data, maxBytes)) {
        result.error = "Invalid pack payload";
        result.detail = "The pack is larger than " + FormatByteBound(maxBytes);
        return result;
    }
    const std::vector<std::uint8_t> bytes = DecodeBase64(data);
    // A result without bytes is refused whatever the reason, so an empty pack file is never
    // written.
    if (bytes.empty()) {
        result.error = "Invalid pack payload";
        return result;
    }
    result.path = packFolder / result.fileName;
    EnsureDirectory(packFolder);
    // The view carries an explicit length, so zero bytes in the pack do not end it. It borrows
    // from `bytes`, which must live until the write returns.
    if (!WriteFileAtomically(result.path,
                             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        result.error = "Failed to write imported pack";
        return result;
    }
    result.byteSize = bytes.size();
    return result;
}

ToneSharingPackDeletion DeleteToneSharingPack(const fs::path& packFolder, const std::string& pathText) {
    ToneSharingPackDeletion result;
    if (pathText.empty()) {
        result.error = "Missing pack path";
        return result;
    }
    // The folder is resolved as well: if the user-data root is reached through a link, a resolved
    // pack path would not match the folder as given.
    const std::optional<fs::path> folder = WeaklyCanonical(packFolder);
    if (!folder) {
        result.error = "Unable to resolve import directory";
        return result;
    }
    // A NUL would cut the path short on its way to the system: it could name the folder itself.
    const std::optional<fs::path> path =
        HasControlCharacter(pathText) ? std::nullopt : WeaklyCanonical(PathFromUtf8(pathText));
    if (!path) {
        result.error = "Imported pack path is invalid";
        return result;
    }
    result.path = *path;
    if (!IsPathWithinFolder(*path, *folder)) {
        result.error = "Refusing to delete outside tone-sharing imports";
        return result;
    }
    std::error_code error;
    // remove returns false without an error when nothing is there, so a pack already gone gives
    // `removed` false and no error.
    result.removed = fs::remove(*path, error);
    if (error) {
        result.removed = false;
        result.error = "Failed to delete imported pack";
    }
    return result;
}

} // namespace guitarfx
