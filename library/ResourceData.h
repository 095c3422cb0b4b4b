#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/GraphDefinition.h"

namespace guitarfx {

// The bytes of a library resource for the page, and the temporary files of resource previews.

// A reply carries the whole file as base64 in one page message; beyond this the page is refused
// rather than handed a message of hundreds of megabytes. Models and impulse responses are far smaller.
inline constexpr std::uintmax_t kMaxResourceDataBytes = 64u * 1024u * 1024u;

// "temp" under the user-data root.
std::filesystem::path GetPreviewFolder(const std::filesystem::path& userDataRoot);
// "preview_" + the 64-bit FNV-1a of the id's bytes in decimal + ".wav" for type "ir", ".nam" otherwise;
// the same id and type always name the same file.
std::string MakePreviewFileName(const std::string& tempResourceId, const std::string& resourceType);

// The current preview of a page resource on a node: what it replaced and where its file lies.
struct RemoteResourcePreview {
    bool active = false;
    std::string presetId; // the slot the previewed node belongs to
    std::string nodeId;
    int resourceIndex = 0;
    std::string resourceType;
    std::filesystem::path tempPath;
    // The node's whole binding list before the first preview, so a cancel puts back every field
    // (embedded id, parameters) and no slot the preview added stays behind.
    std::vector<ResourceBinding> previousBindings;
    bool hasPrevious = false;
};

} // namespace guitarfx
