#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace guitarfx {

// The JSON library parses iteratively but copies, compares and writes a value recursively, once per
// level: a value from outside nested some ten thousand levels deep ends the process on the stack.
// Page messages and every document read from disk are held to this depth (real ones stay below 20).
inline constexpr std::size_t kMaxJsonNesting = 64;

// True when arrays and objects nest more than `limit` levels deep (a scalar is 0, [] is 1). The count
// keeps its own stack, so it is safe on any value the parser gave.
inline bool IsNestedDeeperThan(const nlohmann::json& value, std::size_t limit) {
    if (!value.is_structured()) {
        return false;
    }
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > limit) {
            return true;
        }
        for (const auto& child : *node) {
            if (child.is_structured()) {
                pending.emplace_back(&child, depth + 1);
            }
        }
    }
    return false;
}

// The same on JSON text before it is parsed, so a hostile text never becomes a tree: brackets are
// counted outside strings. Exact for valid JSON; text that is not JSON fails its parse anyway.
inline bool IsTextNestedDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// A value from outside, refused with the library's parse error when nested deeper than
// kMaxJsonNesting, as malformed text is, before anything can copy or write it.
inline nlohmann::json RequireJsonNesting(nlohmann::json value) {
    if (IsNestedDeeperThan(value, kMaxJsonNesting)) {
        throw nlohmann::json::parse_error::create(
            101, 0, "JSON nested deeper than " + std::to_string(kMaxJsonNesting) + " levels", nullptr);
    }
    return value;
}

// Strict parse of outside text (no comments), held to kMaxJsonNesting.
template <typename... Input>
nlohmann::json ParseBoundedJson(Input&&... input) {
    return RequireJsonNesting(nlohmann::json::parse(std::forward<Input>(input)...));
}

} // namespace guitarfx
