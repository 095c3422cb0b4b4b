#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace guitarfx {

// "logs/session-log.txt" under the user-data root: one line per operation the user should be able
// to trace afterwards. Message thread only; the file is never rewritten or trimmed.
std::filesystem::path GetSessionLogPath(const std::filesystem::path& userDataRoot);

// The text with backslashes and control characters escaped (as \n, \x1b, \u2028), so text from a
// page cannot end its entry and start another.
std::string EscapeLogText(std::string_view text);

// Appends the local time stamp, a blank and the escaped text, creating the folder and file as
// needed. An empty text does nothing at all. A file that cannot be opened is skipped silently; a
// failure of the folder's existence query throws std::filesystem::filesystem_error.
void AppendSessionLog(const std::filesystem::path& userDataRoot, std::string_view text);

// The current local time as "%Y-%m-%d %H:%M:%S".
std::string FormatLocalTimestamp();

} // namespace guitarfx
