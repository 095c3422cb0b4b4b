/*
 * Checks that the nesting limit gives the same verdict on raw JSON text and on the parsed value,
 * and that the bounded parser enforces it. Each row pairs a text with its depth, and both checks
 * are asked about limits around that depth.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/JsonNesting.h"

namespace guitarfx::testing {
namespace {

std::string Nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The text check and the value check agree on valid JSON, whatever brackets strings hold.
TEST(JsonNesting, TextAndValueAgreeOnTheDepthOfValidJson) {
    const struct {
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"1", 0},
        {"\"[[[[\"", 0},
        {"[]", 1},
        {R"({"a": "]]]]]", "b": [{"c": "\"[[[["}]})", 3},
        {R"(["\\", [["\\\""]]])", 3},
        {Nested(3) + "", 3},
        {"[" + Nested(2) + "," + Nested(5) + "," + Nested(1) + "]", 6},
        {Nested(kMaxJsonNesting), kMaxJsonNesting},
        {Nested(kMaxJsonNesting + 1), kMaxJsonNesting + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const nlohmann::json value = nlohmann::json::parse(c.text);
        // Depth 0 has no lower neighbour, as the unsigned subtraction would wrap, so it tries
        // limit 0 twice. Depth 3 tries 2, 3 and 4, and only 2 is exceeded.
        for (const std::size_t limit : {c.depth - (c.depth > 0 ? 1 : 0), c.depth, c.depth + 1}) {
            EXPECT_EQ(IsTextNestedDeeperThan(c.text, limit), c.depth > limit) << limit;
            EXPECT_EQ(IsNestedDeeperThan(value, limit), c.depth > limit) << limit;
        }
    }
    EXPECT_NO_THROW(ParseBoundedJson(Nested(kMaxJsonNesting)));
    EXPECT_THROW(ParseBoundedJson(Nested(kMaxJsonNesting + 1)), nlohmann::json::parse_error);
    EXPECT_THROW(ParseBoundedJson(Nested(100000)), nlohmann::json::parse_error);
}

} // namespace
} // namespace guitarfx::testing
