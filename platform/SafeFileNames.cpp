/*
 * Judges names as they stand and rewrites arbitrary text into usable file names and relative
 * paths. SanitizeFileName and BuildSafeRelativePath both go through SanitizePathSegment, so its
 * rules hold for each part of a path too, and it asks IsReservedDeviceName about its own result.
 * No state is kept between calls.
 */
#include "platform/SafeFileNames.h"

#include <array>
#include <string_view>

namespace guitarfx {

namespace {

bool IsAsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

bool HasControlCharacter(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
        // character without the cast.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

bool IsPlainFileName(std::string_view text) {
    return !text.empty() && text != "." && text != ".." && text.find_first_of("/\\:") == std::string_view::npos &&
           !HasControlCharacter(text);
}

bool IsReservedDeviceName(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    // Without a dot, find gives npos and the whole text is the stem; "nul.tar.gz" is compared as
    // "NUL".
    std::string stem = text.substr(0, text.find('.'));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    for (const auto name : kPlain) {
        if (stem == name) {
            return true;
        }
    }
    // "COM10" has five characters and so is not reserved.
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

std::string SanitizePathSegment(const std::string& text, bool allowDot) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (IsAsciiAlnum(c) || c == '-' || c == '_' || (allowDot && c == '.')) {
            result += c;
        } else if (IsWhiteSpace(c)) {
            result += '_';
        }
    }
    const auto first = result.find_first_not_of('.');
    if (first == std::string::npos) {
        result.clear();
    } else {
        result = result.substr(first, result.find_last_not_of('.') - first + 1);
    }
    if (result.empty() || result == "." || result == "..") {
        result = "resource";
    }
    // Checked last, since dropping bytes can produce a reserved name: "N?UL" has become "NUL" by
    // now and leaves as "_NUL".
    if (IsReservedDeviceName(result)) {
        result.insert(result.begin(), '_');
    }
    return result;
}

std::string SanitizeFileName(const std::string& text) { return SanitizePathSegment(text, true); }

std::filesystem::path BuildSafeRelativePath(const std::string& text) {
    std::filesystem::path result;
    std::size_t start = 0;
    // Text that ends in a separator makes start equal to the size; the last segment is then empty
    // and skipped. "../a//b" gives "resource/a/b".
    while (start <= text.size()) {
        const auto end = text.find_first_of("/\\", start);
        const auto segment = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!segment.empty()) {
            result /= SanitizePathSegment(segment, true);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return result;
}

} // namespace guitarfx
