/*
 * Checks generated ids by shape and distinctness over many draws, and the hexadecimal formatting
 * by fixed examples.
 */
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "storage/Uuid.h"
#include "tests/support/TextPattern.h"

namespace guitarfx {
namespace {

TEST(UuidTest, TenThousandIdsAreDistinctVersionFourTexts) {
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 10000; ++i) {
        const std::string id = GenerateUuid();
        ASSERT_TRUE(testing::MatchesShape(id, "hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << id;
        // Position 19 is the first digit of the fourth group (8 + 1 + 4 + 1 + 4 + 1); the standard
        // variant allows only 8, 9, a or b there.
        ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
        variants.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 10000u);
    EXPECT_EQ(variants.size(), 4u) << "the two free variant bits are random too";
}

TEST(UuidTest, FormatHexPadsToTheWidth) {
    // The width is a minimum: 4095 is fff and gains a zero at width 4, while 0x12345 keeps its
    // five digits.
    const struct {
        std::uint32_t value;
        int width;
        const char* text;
    } cases[] = {
        {0, 8, "00000000"}, {4095, 4, "0fff"},      {0xDEADBEEF, 8, "deadbeef"}, {0x12345, 4, "12345"},
        {0, 0, "0"},        {0xFFFFFFFF, 0, "ffffffff"}, {10, 1, "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatHex(c.value, c.width), c.text) << c.value << " width " << c.width;
    }
}

} // namespace
} // namespace guitarfx
