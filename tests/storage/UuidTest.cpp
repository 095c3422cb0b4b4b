#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "storage/Uuid.h"

namespace guitarfx {
namespace {

TEST(UuidTest, TenThousandIdsAreDistinctVersionFourTexts) {
    const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 10000; ++i) {
        const std::string id = GenerateUuid();
        ASSERT_TRUE(std::regex_match(id, pattern)) << id;
        variants.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 10000u);
    EXPECT_EQ(variants.size(), 4u) << "the two free variant bits are random too";
}

TEST(UuidTest, FormatHexPadsToTheWidth) {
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
