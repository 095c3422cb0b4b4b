#pragma once

#include <filesystem>
#include <string>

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
// CON, PRN, AUX, NUL, COM1-9, LPT1-9, compared in upper case on the part before the first dot.
bool IsReservedDeviceName(const std::string& text);

} // namespace guitarfx
