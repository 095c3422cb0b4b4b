/*
 * Table tests for turning arbitrary text into file names and relative paths, and for judging names
 * as they stand. The sanitising functions change their input until it is usable, while the
 * predicates only answer yes or no. The path builder splits its input and cleans each part, so the
 * rules for single names show up again in its results.
 */
#include <gtest/gtest.h>

#include "platform/SafeFileNames.h"

namespace guitarfx {
namespace {

TEST(SafeFileNamesTest, SanitizeFileNameTable) {
    // Whitespace becomes an underscore, other characters outside the plain ASCII set are dropped,
    // and dots at either end are removed. If nothing is left, the name is "resource". In ". ." the
    // space turns into an underscore that outlives both dots.
    const std::pair<std::string, std::string> cases[] = {
        {"My Preset!.json", "My_Preset.json"},
        {".hidden", "hidden"},
        {"name.", "name"},
        {"...", "resource"},
        {"", "resource"},
        {". .", "_"},
        {"con", "_con"},
        {"CON.txt", "_CON.txt"},
        {"nul.tar.gz", "_nul.tar.gz"},
        {"Com9.log", "_Com9.log"},
        {"COM10", "COM10"},
        {"LPT0", "LPT0"},
        {"CONSOLE", "CONSOLE"},
        {"\xC3\x84\xC3\x96\xC3\x9C", "resource"},
        {"Caf\xC3\xA9 Amp", "Caf_Amp"},
        {"a\tb\nc\rd\ve\ff", "a_b_c_d_e_f"},
        {"../../etc/passwd", "etcpasswd"},
        {"C:\\Windows\\evil", "CWindowsevil"},
        {"keep-these_chars.1", "keep-these_chars.1"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(SanitizeFileName(input), expected) << '"' << input << '"';
    }
}

TEST(SafeFileNamesTest, SegmentWithoutDots) {
    // Dots go before the device name check: "aux." becomes "aux" and gets its underscore, while
    // "aux.x" becomes the harmless "auxx".
    EXPECT_EQ(SanitizePathSegment("a.b", false), "ab");
    EXPECT_EQ(SanitizePathSegment("..", false), "resource");
    EXPECT_EQ(SanitizePathSegment("aux.", false), "_aux");
    EXPECT_EQ(SanitizePathSegment("aux.x", false), "auxx");
    EXPECT_EQ(SanitizePathSegment("a.b", true), "a.b");
}

TEST(SafeFileNamesTest, PlainFileNamesRefuseSeparatorsDotNamesAndControlCharacters) {
    // Names holding a NUL are built with an explicit length, since a plain literal would stop at
    // it. Spaces and non-ASCII letters are accepted here, unlike in the sanitised names.
    const std::pair<std::string, bool> cases[] = {
        {"preset", true},           {"user-1700000000", true},   {"My Preset.v2", true},  {"\xc3\xa9t\xc3\xa9", true},
        {"", false},                {".", false},                {"..", false},           {"a/b", false},
        {"a\\b", false},          {"a:b", false},              {std::string("notes\0", 6), false},
        {std::string(1, '\0'), false}, {"tab\there", false},  {"line\n", false},      {"del\x7f", false},
    };
    for (const auto& [name, plain] : cases) {
        SCOPED_TRACE(::testing::PrintToString(name));
        EXPECT_EQ(IsPlainFileName(name), plain);
        // The expected value is worked out from the four control characters used in the table; a
        // row with a different one needs it added here, along with the length of 4.
        EXPECT_EQ(HasControlCharacter(name), name.find_first_of(std::string("\0\t\n\x7f", 4)) != std::string::npos);
    }
}

TEST(SafeFileNamesTest, ReservedDeviceNames) {
    // Case is ignored and only the part before the first dot counts, so "nul.a.b" is reserved but
    // ".con" is not. The numbered devices run from 1 to 9 with nothing after the digit.
    for (const char* name : {"CON", "prn", "Aux", "NUL", "COM1", "com9", "LPT1", "lpt9", "con.txt", "AUX.", "nul.a.b"}) {
        EXPECT_TRUE(IsReservedDeviceName(name)) << name;
    }
    for (const char* name : {"", "COM0", "COM10", "LPT0", "LPT", "CONSOLE", "xcon", ".con", "CON1", "COM1x"}) {
        EXPECT_FALSE(IsReservedDeviceName(name)) << name;
    }
}

TEST(SafeFileNamesTest, BuildSafeRelativePathTable) {
    // Both kinds of slash separate parts, and empty parts vanish, so a leading slash cannot make
    // the result absolute. A ".." part is cleaned like any other name and becomes "resource"
    // instead of climbing a level.
    const std::pair<std::string, std::filesystem::path> cases[] = {
        {"a/../b", "a/resource/b"},
        {"/x//y/", "x/y"},
        {"C:\\dir\\f.txt", "C/dir/f.txt"},
        {"///", ""},
        {"", ""},
        {"\\\\server\\share\\f", "server/share/f"},
        {"..", "resource"},
        {"./a", "resource/a"},
        {"My Folder/con.wav", "My_Folder/_con.wav"},
    };
    for (const auto& [input, expected] : cases) {
        const auto result = BuildSafeRelativePath(input);
        EXPECT_EQ(result, expected) << '"' << input << '"';
        // Checked for each row apart from the expected value, so a new row with a wrong
        // expectation still cannot let an absolute path or a ".." through.
        EXPECT_TRUE(result.is_relative()) << input;
        for (const auto& element : result) {
            EXPECT_NE(element, "..") << input;
        }
    }
}

} // namespace
} // namespace guitarfx
