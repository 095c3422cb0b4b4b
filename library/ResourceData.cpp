/*
 * Words a size limit for messages, names preview files and tells whether a path lies in the
 * preview folder. That test puts both paths through the same normalisation before comparing them,
 * so relative spellings, ".." and links do not hide a match.
 */
#include "library/ResourceData.h"

#include <system_error>

#include "storage/FileUtilities.h"

namespace guitarfx {

namespace fs = std::filesystem;

std::string FormatByteBound(std::uintmax_t bytes) {
    constexpr std::uintmax_t kMebibyte = std::uintmax_t{1} << 20;
    // 67108864 gives "64 MB" and 1048577 gives "1048577 bytes"; a rounded figure would misstate
    // the limit.
    if (bytes % kMebibyte == 0)
        return std::to_string(bytes / kMebibyte) + " MB";
    return std::to_string(bytes) + " bytes";
}

fs::path GetPreviewFolder(const fs::path& userDataRoot) { return userDataRoot / "temp"; }

std::string MakePreviewFileName(const std::string& tempResourceId, const std::string& resourceType) {
    return "preview_" + std::to_string(Fnv1a64(tempResourceId)) + (resourceType == "ir" ? ".wav" : ".nam");
}

fs::path NormalisedFilePath(const fs::path& path) {
    if (path.empty())
        return {};
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    if (!error)
        return resolved;
    // A part that cannot be looked at: the spelling alone decides.
    resolved = fs::absolute(path, error);
    return (error ? path : resolved).lexically_normal();
}

bool IsInPreviewFolder(const fs::path& previewFolder, const fs::path& file) {
    if (previewFolder.empty() || file.empty())
        return false;
    fs::path folder = NormalisedFilePath(previewFolder);
    if (!folder.has_filename()) // a trailing separator
        folder = folder.parent_path();
    // Just the direct parent is compared, so a file in a subfolder does not count.
    return NormalisedFilePath(file).parent_path() == folder;
}

} // namespace guitarfx
