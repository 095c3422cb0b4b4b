#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace guitarfx {

// The bytes of a library resource for the page, and the temporary files of resource previews.

// A reply carries the whole file as base64 in one page message; beyond this the page is refused
// rather than handed a message of hundreds of megabytes. Models and impulse responses are far smaller.
// The one bound of resource bytes the page sends too (previews, tone-sharing packs): what plays as a
// preview can be kept in the library, and the library can hand it back.
inline constexpr std::uintmax_t kMaxResourceDataBytes = 64u * 1024u * 1024u;

// The bound as the page is told it: "64 MB" (whole mebibytes), else the bytes.
std::string FormatByteBound(std::uintmax_t bytes);

// "temp" under the user-data root.
std::filesystem::path GetPreviewFolder(const std::filesystem::path& userDataRoot);
// "preview_" + the 64-bit FNV-1a of the id's bytes in decimal + ".wav" for type "ir", ".nam" otherwise:
// the first name a preview of this id and type takes.
std::string MakePreviewFileName(const std::string& tempResourceId, const std::string& resourceType);
// One spelling per file, for telling whether two paths name it: absolute (a relative path is taken
// from the working folder, as the engine opens it), without ".", ".." or doubled separators, and
// with the links of the part that exists resolved. Empty for an empty path.
std::filesystem::path NormalisedFilePath(const std::filesystem::path& path);
// Whether the file lies directly in the preview folder (links and ".." resolved): such files go
// away with their preview, so nothing may keep naming one.
bool IsInPreviewFolder(const std::filesystem::path& previewFolder, const std::filesystem::path& file);

} // namespace guitarfx
