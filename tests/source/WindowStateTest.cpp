/*
 * Checks how the window's size and maximised flag are stored, read back and fitted to a display.
 * Loading and fitting are separate steps: a loaded state may hold sizes no window can have, and
 * FitWindowState brings them into range afterwards. The file tests work in a temporary folder and
 * cover missing, damaged and unwritable places as well as a plain round trip.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "source/WindowState.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Needs a platform where native path characters are plain char, and takes the path's bytes as
// UTF-8.
juce::File ToFile(const fs::path& path) { return juce::File(juce::String::fromUTF8(path.c_str())); }

const juce::Rectangle<int> kUserArea{0, 0, 1920, 1040};

TEST(WindowStateTest, RestoredSizeIsLimitedByTheUserAreaThenClamped) {
    struct Case {
        WindowState stored;
        std::optional<juce::Rectangle<int>> userArea;
        int width;
        int height;
    };
    // The display area cuts the size first, then the range 1024 to 8192 by 768 to 8192 applies.
    // For 1200 by 900 on an 800 by 600 display the cut gives 800 by 600 and the clamp lifts it to
    // 1024 by 768; in the other order the result would fall below the minimum.
    const Case cases[] = {
        {{500, 20000, false}, kUserArea, 1024, 1040},           // too narrow, taller than the display
        {{1200, 900, false}, kUserArea, 1200, 900},
        {{1600, 1000, true}, kUserArea, 1600, 1000},
        {{3000, 3000, false}, kUserArea, 1920, 1040},
        {{1200, 900, false}, juce::Rectangle<int>(0, 0, 800, 600), 1024, 768},  // small display: still the minimum
        {{20000, 20000, false}, std::nullopt, 8192, 8192},      // no display known
        {{-5, 0, false}, std::nullopt, 1024, 768},
        {{20000, 20000, false}, juce::Rectangle<int>(0, 0, 10000, 9000), 8192, 8192},
    };
    for (const auto& c : cases) {
        const auto fitted = FitWindowState(c.stored, c.userArea);
        EXPECT_EQ(fitted.width, c.width) << c.stored.width << "x" << c.stored.height;
        EXPECT_EQ(fitted.height, c.height) << c.stored.width << "x" << c.stored.height;
        EXPECT_EQ(fitted.maximized, c.stored.maximized);
    }
}

TEST(WindowStateTest, MissingOrInvalidFileGivesTheDefaults) {
    TempFolder temp;
    const WindowState defaults{1200, 900, false};
    EXPECT_EQ(LoadWindowState(ToFile(temp / "missing.json")), defaults);
    EXPECT_EQ(LoadWindowState(juce::File()), defaults);

    // The texts cover an empty file, broken JSON and valid JSON that is not an object; all must
    // end in the same defaults.
    for (const char* text : {"", "not json", "{\"width\": ", "[1200, 900]", "42", "\"text\"", "null"}) {
        std::ofstream(temp / "window-state.json", std::ios::trunc) << text;
        EXPECT_EQ(LoadWindowState(ToFile(temp / "window-state.json")), defaults) << text;
    }
    // A folder where the file should be is not a file either.
    fs::create_directories(temp / "folder.json");
    EXPECT_EQ(LoadWindowState(ToFile(temp / "folder.json")), defaults);

    // With the defaults the window opens at 1200 by 900 on a large display, not maximised.
    const auto fitted = FitWindowState(LoadWindowState(ToFile(temp / "missing.json")), kUserArea);
    EXPECT_EQ(fitted, defaults);
}

TEST(WindowStateTest, PresentMembersOverrideTheDefaultsOneByOne) {
    struct Case {
        const char* text;
        WindowState expected;
    };
    // A fraction is cut off, not rounded: 1300.7 becomes 1300. Numbers as large as 1e300 stop at
    // one thousand million either way, which still fits an int.
    const Case cases[] = {
        {R"({"width": 1500})", {1500, 900, false}},
        {R"({"height": 1000, "maximized": true})", {1200, 1000, true}},
        {R"({"width": 1300.7, "height": 800, "maximized": false})", {1300, 800, false}},
        {R"({"other": 1})", {1200, 900, false}},
        // Out-of-range numbers are kept as numbers, never overflow; the fit clamps them later.
        {R"({"width": 1e300, "height": -1e300})", {1000000000, -1000000000, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseWindowState(c.text), c.expected) << c.text;
    }
}

TEST(WindowStateTest, SavedFileReadsBackAndKeepsItsMemberOrder) {
    TempFolder temp;
    const auto path = GetWindowStatePath(temp.Path());
    EXPECT_EQ(path, temp / "data" / "v1" / "settings" / "ui" / "window-state.json");

    const WindowState state{1400, 950, true};
    ASSERT_TRUE(SaveWindowState(ToFile(path), state)); // creates the folders
    EXPECT_EQ(LoadWindowState(ToFile(path)), state);

    const std::string text = ToFile(path).loadFileAsString().toStdString();
    const auto width = text.find("\"width\"");
    const auto height = text.find("\"height\"");
    const auto maximized = text.find("\"maximized\"");
    ASSERT_NE(width, std::string::npos);
    EXPECT_LT(width, height);
    EXPECT_LT(height, maximized);
    // npos is the largest value of its type, so a missing "maximized" would pass the order check
    // above and needs a check of its own.
    EXPECT_NE(maximized, std::string::npos);

    // Replacing keeps exactly one document, no leftovers beside it.
    ASSERT_TRUE(SaveWindowState(ToFile(path), {1100, 800, false}));
    EXPECT_EQ(LoadWindowState(ToFile(path)), (WindowState{1100, 800, false}));
    // Counts the entries of the folder, so a temporary file left behind by the save would make it
    // 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(WindowStateTest, UnwritablePlaceIsReportedNotThrown) {
    TempFolder temp;
    // "ui" is a file, so the folder for the state cannot be made.
    fs::create_directories(temp / "data" / "v1" / "settings");
    std::ofstream(temp / "data" / "v1" / "settings" / "ui") << "x";
    EXPECT_FALSE(SaveWindowState(ToFile(GetWindowStatePath(temp.Path())), {}));
    // A default-constructed juce::File names no path, which must also end in a plain false.
    EXPECT_FALSE(SaveWindowState(juce::File(), {}));
}

} // namespace
} // namespace guitarfx
