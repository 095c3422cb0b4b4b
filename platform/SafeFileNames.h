#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace guitarfx {

// Turning outside text (names from the page, ids, archive entry names) into file names and relative
// paths that stay inside their folder on every platform we write for. They never fail.

// Keeps ASCII letters, digits, "-", "_" (and "." with allowDot), turns white space into "_", drops
// every other byte, strips dots at both ends; an empty, "." or ".." result becomes "resource", and a
// reserved device name gets "_" in front.
std::string SanitizePathSegment(const std::string& text, bool allowDot);
std::string SanitizeFileName(const std::string& text);
// Splits at "/" and "\", skips empty segments and sanitises each one (dots allowed); always relative,
// never climbs ("..": "resource"), may be empty.
std::filesystem::path BuildSafeRelativePath(const std::string& text);
// A control character (below 0x20, or 0x7F): a NUL cuts a name on its way to the system, so
// "notes\0" would name "notes".
bool HasControlCharacter(std::string_view text);
// An id or name used as one file name as it stands: not empty, neither "." nor "..", and without
// "/", "\", ":" or a control character. Anything else names no file.
bool IsPlainFileName(std::string_view text);
// CON, PRN, AUX, NUL, COM1-9, LPT1-9, compared in upper case on the part before the first dot.
bool IsReservedDeviceName(const std::string& text);

} // namespace guitarfx
