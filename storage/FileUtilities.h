#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The file-name utilities (SanitizePathSegment, SanitizeFileName, BuildSafeRelativePath,
// IsReservedDeviceName) live in platform/ so the engine's preset files can use them too.
#include "platform/SafeFileNames.h"
// Fnv1a64, which ComputeFileHash and the names below use, lives in platform/ for the same reason.
#include "platform/Fnv1a.h"

namespace guitarfx {

// Creates the folder and its parents. The path when it was created or something (a folder, or a
// file in the way) stands there afterwards; nothing when the path or a parent is missing or the
// name is invalid. Any other failure to test the path throws std::filesystem::filesystem_error.
std::optional<std::filesystem::path> EnsureDirectory(const std::filesystem::path& folder);

// 64-bit FNV-1a of the file's bytes as lower-case hex without leading zeros, streamed through one
// 4096-byte buffer; the empty text when it is not a regular file that can be read, or is larger
// than kMaxHashedFileBytes.
inline constexpr std::uintmax_t kMaxHashedFileBytes = std::uintmax_t{4} << 30;
std::string ComputeFileHash(const std::filesystem::path& file);

// The hash as ComputeFileHash writes it: lower-case hex without leading zeros.
std::string FormatFnv1aHash(std::uint64_t hash);
// ComputeFileHash of a file that would hold exactly these bytes.
std::string ComputeTextHash(std::string_view bytes);

// Names made from outside text stay well below the 255 bytes a file name may have, so a folder,
// a suffix and an extension still fit.
inline constexpr std::size_t kMaximumNamePartLength = 100;
// The name cut to at most maxLength bytes, between UTF-8 characters.
std::string LimitFileNameLength(std::string name, std::size_t maxLength = kMaximumNamePartLength);

// One rule for every file or folder name made from a user's or the page's text, so two different
// texts never share a file. A text stays as it stands only when it is a plain lower-case name (its
// own sanitised form, no capitals, within the length limit) without the mark of a made name: "-"
// followed by kNameHashMinimumDigits or more lower-case hex digits. Any other text gets its
// sanitised, shortened form, "-" and the FNV-1a hash of the whole text in at least that many hex
// digits. Kept names never carry the mark and made names always do, and the hash sits after the
// last "-", so two texts share a name only when their hashes collide. The same text always gives
// the same name, so saving it again replaces its own file.
inline constexpr std::size_t kNameHashMinimumDigits = 13;
// "-" followed by kNameHashMinimumDigits or more of 0-9 and a-f somewhere in the text.
bool HasNameHashShape(std::string_view text);
// The rule for a name without an extension (folders, ids).
std::string MakeDistinctFileName(const std::string& id);
// The rule for a name whose extension matters (two names of non-ASCII letters and ".zip" would both
// sanitise to "zip"): the text itself when it is such a name with an extension (or without one when
// defaultExtension is empty); otherwise the sanitised, shortened part before the last dot, "-", the
// text's hash, and the ASCII letters and digits after that dot as its extension, or defaultExtension
// when none are left ("resource-<hash>.zip").
std::string MakeDistinctFileNameWithExtension(const std::string& text, std::string_view defaultExtension);
// The n-th (from 1) name to step to when the file name made for a text is held by something else:
// its sanitised stem, "-", a hash of the name and n (of another family than a text's own hash) and
// its extension. It has the mark of a made name, so no text is ever given it.
std::string MakeAlternativeFileName(const std::string& fileName, int n);
// The base when it is not taken, else the first of base + "-2", "-3" ... that is not; `taken` must
// hold for finitely many names only (the files of a folder, the records of an index).
std::string MakeUnusedName(const std::string& base, const std::function<bool(const std::string&)>& taken);

// The path with its existing leading part resolved through the file system and the rest normalised;
// nothing when that fails.
std::optional<std::filesystem::path> WeaklyCanonical(const std::filesystem::path& path);
// Element-wise: every element of the folder equals the path's element at the same place, so
// "/a/bc" is not inside "/a/b". Both should be canonical already; the folder itself counts as inside.
bool IsPathWithinFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Standard and URL-safe alphabets (mixed too), white space skipped, everything after the first "="
// ignored; any other character gives an empty result.
std::vector<std::uint8_t> DecodeBase64(const std::string& text);
// Whether DecodeBase64 would give more than maxBytes, told without decoding (the characters it
// would read are counted): a payload too large is refused before it takes that memory.
bool DecodesToMoreThan(std::string_view base64, std::uintmax_t maxBytes);
// Standard alphabet with "=" padding, no line breaks.
std::string EncodeBase64(const std::vector<std::uint8_t>& bytes);

// The whole file, or empty when it is missing, unreadable, empty, not a regular file (a folder, a
// device, a FIFO), larger than kMaxReadFileBytes, or shrinks while read.
inline constexpr std::uintmax_t kMaxReadFileBytes = std::uintmax_t{1} << 30;
std::vector<std::uint8_t> ReadBinaryFile(const std::filesystem::path& file);

struct BinaryFileRead {
    enum class Status { Read, NotOpened, Empty, TooLarge };
    Status status = Status::NotOpened;
    std::vector<std::uint8_t> bytes;
};
// The same, saying why nothing came back; a file larger than maxBytes is not read at all (TooLarge).
// A file that is not regular, or shrinks while read, counts as not opened.
BinaryFileRead ReadBinaryFileUpTo(const std::filesystem::path& file, std::uintmax_t maxBytes);

} // namespace guitarfx
