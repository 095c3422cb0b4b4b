#pragma once

#include <cctype>
#include <string_view>

namespace guitarfx::testing {

// Whole-text match against a shape: '#' is a decimal digit, 'h' a lower-case hex digit, every
// other character stands for itself. Used instead of <regex>, which trips GCC's
// maybe-uninitialized warning under the sanitizer builds.
inline bool MatchesShape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (shape[i]) {
        case '#':
            if (!std::isdigit(c)) return false;
            break;
        case 'h':
            if (!std::isdigit(c) && (c < 'a' || c > 'f')) return false;
            break;
        default:
            if (text[i] != shape[i]) return false;
        }
    }
    return true;
}

} // namespace guitarfx::testing
