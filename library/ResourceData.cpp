#include "library/ResourceData.h"

#include "storage/FileUtilities.h"

namespace guitarfx {

namespace fs = std::filesystem;

fs::path GetPreviewFolder(const fs::path& userDataRoot) { return userDataRoot / "temp"; }

std::string MakePreviewFileName(const std::string& tempResourceId, const std::string& resourceType) {
    return "preview_" + std::to_string(Fnv1a64(tempResourceId)) + (resourceType == "ir" ? ".wav" : ".nam");
}

} // namespace guitarfx
