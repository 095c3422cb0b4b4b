#include "engine/ResourceLibraryIndex.h"

namespace guitarfx {

std::optional<std::filesystem::path> ResourceLibraryIndex::ResolvePath(const ResourceBinding& binding) const {
    if (!binding.resourceType.empty() && !binding.resourceId.empty()) {
        if (auto entryPath = FindEntryPath(binding.resourceType, binding.resourceId)) {
            return entryPath;
        }
    }
    if (!binding.filePath.empty() && std::filesystem::exists(binding.filePath)) {
        return binding.filePath;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> ResourceLibraryIndex::FindEntryPath(const std::string&,
                                                                         const std::string&) const {
    return std::nullopt;
}

} // namespace guitarfx
