#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/PathText.h"

namespace guitarfx::testing {
namespace {

TEST(PathText, BytesThatAreNotUtf8GoOutAsPrivateUseCharactersAndComeBack) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"/home/me/caf\xc3\xa9", "/home/me/caf\xc3\xa9"},        // valid UTF-8 stays as it is
        {"\xf0\x9f\x8e\xb8 riff", "\xf0\x9f\x8e\xb8 riff"},       // four-byte sequence
        {"caf\xe9", "caf\xef\x9f\xa9"},                           // Latin-1 e acute: U+F7E9
        {"\x80", "\xef\x9e\x80"},                                 // lone continuation byte: U+F780
        {"\xff", "\xef\x9f\xbf"},                                 // U+F7FF
        {"\xc0\xaf", "\xef\x9f\x80\xef\x9e\xaf"},                 // overlong "/" is two bad bytes
        {"\xed\xa0\x80", "\xef\x9f\xad\xef\x9e\xa0\xef\x9e\x80"}, // a surrogate is not UTF-8
        {"\xe2\x82", "\xef\x9f\xa2\xef\x9e\x82"},                 // cut short at the end
        {"\xf4\x90\x80\x80", "\xef\x9f\xb4\xef\x9e\x90\xef\x9e\x80\xef\x9e\x80"}, // above U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const std::string text = ToValidUtf8(c.bytes);
        EXPECT_EQ(text, c.text);
        // The library's strict writer accepts it, so a message carrying it can always be sent.
        EXPECT_NO_THROW((void)nlohmann::json(text).dump());
        EXPECT_EQ(FromValidUtf8(text), c.bytes);
        const std::filesystem::path path(c.bytes);
        EXPECT_EQ(PathToUtf8(path), text);
        EXPECT_EQ(PathFromUtf8(PathToUtf8(path)), path);
    }
    for (int byte = 0; byte < 256; ++byte) {
        const std::string bytes = {'a', static_cast<char>(byte), 'b'};
        EXPECT_NO_THROW((void)nlohmann::json(ToValidUtf8(bytes)).dump()) << byte;
        EXPECT_EQ(FromValidUtf8(ToValidUtf8(bytes)), bytes) << byte;
    }
}

} // namespace
} // namespace guitarfx::testing
