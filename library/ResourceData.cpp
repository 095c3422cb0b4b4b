#include "library/ResourceData.h"

#include <system_error>

#include "storage/FileUtilities.h"

namespace guitarfx {

namespace fs = std::filesystem;

std::string FormatByteBound(std::uintmax_t bytes) {
    constexpr std::uintmax_t kMebibyte = std::uintmax_t{1} << 20;
    if (bytes % kMebibyte == 0)
        return std::to_string(bytes / kMebibyte) + " MB";
    return std::to_string(bytes) + " bytes";
}

fs::path GetPreviewFolder(const fs::path& userDataRoot) { return userDataRoot / "temp"; }

std::string MakePreviewFileName(const std::string& tempResourceId, const std::string& resourceType) {
    return "preview_" + std::to_string(Fnv1a64(tempResourceId)) + (resourceType == "ir" ? ".wav" : ".nam");
}

bool IsInPreviewFolder(const fs::path& previewFolder, const fs::path& file) {
    if (previewFolder.empty() || file.empty())
        return false;
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(previewFolder, error);
    if (error)
        return false;
    const fs::path resolved = fs::weakly_canonical(file, error);
    return !error && resolved.parent_path() == folder;
}

} // namespace guitarfx
