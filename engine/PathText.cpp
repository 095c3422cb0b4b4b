/*
 * Turns arbitrary bytes into valid UTF-8 and back. One direction copies well-formed sequences
 * whole and escapes each leftover byte as a three-byte character; the other scans for that pattern
 * and copies everything else unchanged.
 */
#include "engine/PathText.h"

namespace guitarfx {

namespace {

// Added when escaping and subtracted when restoring; the byte patterns matched in FromValidUtf8
// depend on it too.
constexpr unsigned kEscapeBase = 0xF700;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of the bytes, 0 when there is none.
std::size_t ValidSequenceLength(std::string_view bytes) {
    const auto at = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Needs at least one byte, which the loop in ToValidUtf8 ensures.
    const unsigned char lead = at(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // These bounds apply to the second byte only, where the lead can narrow the range.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80; // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first so that at(1) stays inside the view; a sequence cut off at the end
    // counts as invalid.
    if (bytes.size() < length || at(1) < low || at(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!IsContinuation(at(i))) {
            return 0;
        }
    }
    return length;
}

} // namespace

std::string ToValidUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = ValidSequenceLength(bytes);
        if (length > 0) {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
            continue;
        }
        // Only bytes 0x80 to 0xFF can stand outside a valid sequence: three bytes of U+F780..U+F7FF.
        const unsigned codePoint = kEscapeBase + static_cast<unsigned char>(bytes.front());
        // Byte 0xE9 gives U+F7E9, written as EF 9F A9.
        text += static_cast<char>(0xE0 | (codePoint >> 12));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
        // Dropping just one byte lets the next be tried as a lead: E2 82 41 becomes two escapes
        // and a plain "A".
        bytes.remove_prefix(1);
    }
    return text;
}

std::string FromValidUtf8(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // U+F780..U+F7FF: EF 9E 80 .. EF 9F BF.
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xEF &&
            (static_cast<unsigned char>(text[i + 1]) == 0x9E || static_cast<unsigned char>(text[i + 1]) == 0x9F) &&
            IsContinuation(static_cast<unsigned char>(text[i + 2]))) {
            const unsigned codePoint = 0xF000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                                       (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            bytes += static_cast<char>(codePoint - kEscapeBase);
            // The loop's own increment passes the third byte.
            i += 2;
            continue;
        }
        bytes += text[i];
    }
    return bytes;
}

} // namespace guitarfx
