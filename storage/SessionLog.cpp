/*
 * Appends time-stamped entries to a text log, each on one line whatever the text contains. An
 * append makes the folder, puts the local time before the escaped text and writes the finished
 * line in one call. Escaping works on bytes and looks for multi-byte line breaks before single
 * control characters.
 */
#include "storage/SessionLog.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/AtomicFileWriter.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

// U+0085, U+2028 and U+2029 end lines in some viewers, as the ASCII controls do.
std::size_t LineBreakingSequenceLength(std::string_view text, std::size_t at, std::uint32_t& codePoint) {
    // Unchecked access: the size tests below must come before each read past the first byte.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    // In UTF-8 the controls U+0080 to U+009F are 0xc2 followed by a byte equal to the code point.
    if (byte(0) == 0xc2 && at + 1 < text.size() && byte(1) >= 0x80 && byte(1) <= 0x9f) {
        codePoint = byte(1);
        return 2;
    }
    if (byte(0) == 0xe2 && at + 2 < text.size() && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9)) {
        // For the last byte 0xa8 this gives 0x2000 + 0xa8 - 0x80 = 0x2028.
        codePoint = 0x2000u + byte(2) - 0x80u;
        return 3;
    }
    return 0;
}

} // namespace

std::string EscapeLogText(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t codePoint = 0;
        if (const std::size_t length = LineBreakingSequenceLength(text, i, codePoint); length > 0) {
            escaped += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                escaped += kHex[(codePoint >> shift) & 0xfu];
            }
            // The loop's own increment steps over the last byte of the sequence.
            i += length - 1;
        } else if (c == '\\') {
            // Doubled, so a backslash and "n" in the text stay distinct from an escaped line feed.
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            escaped += "\\x";
            escaped += kHex[c >> 4];
            escaped += kHex[c & 0xfu];
        } else {
            // Bytes from 0x80 up pass unchanged, which keeps other UTF-8 text readable.
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

fs::path GetSessionLogPath(const fs::path& userDataRoot) { return userDataRoot / "logs" / "session-log.txt"; }

void AppendSessionLog(const fs::path& userDataRoot, std::string_view text) {
    if (text.empty()) {
        return;
    }
    const fs::path path = GetSessionLogPath(userDataRoot);
    EnsureDirectory(path.parent_path());
    std::string line = FormatLocalTimestamp();
    line += ' ';
    line += EscapeLogText(text);
    line += '\n';
    AppendToFile(path, line);
}

std::string FormatLocalTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    // The result has 19 characters for a four-digit year, well within the buffer.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

} // namespace guitarfx
