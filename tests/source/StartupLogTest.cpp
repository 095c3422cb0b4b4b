/*
 * Checks the startup log from the form of a line to its place on disk. A fixed time pins down the
 * exact text, while lines written with the real clock are checked by shape, since their digits
 * differ on each run. The writing test points the user-data folder at a temporary one, and the
 * last test aims the append function at a folder that cannot be made.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <cctype>
#include <string>

#include "source/StartupLog.h"
#include "storage/FileUtilities.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TempFolder;

// "YYYY-mm-dd HH:MM:SS", two blanks, the message, a line feed.
bool IsStampedLine(const std::string& line, const std::string& message) {
    // Each 'd' stands for one digit, any other character for itself. The shape is 21 characters
    // long, so the line for "first line" must have 21 + 10 + 1 = 32 bytes.
    const std::string shape = "dddd-dd-dd dd:dd:dd  ";
    if (line.size() != shape.size() + message.size() + 1 || line.back() != '\n') {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return line.compare(shape.size(), message.size(), message) == 0;
}

TEST(StartupLogTest, LineFormat) {
    std::tm time{};
    // std::tm counts years from 1900 and months from 0, so month 2 is printed as "03".
    time.tm_year = 2026 - 1900;
    time.tm_mon = 2;
    time.tm_mday = 4;
    time.tm_hour = 5;
    time.tm_min = 6;
    time.tm_sec = 7;
    EXPECT_EQ(FormatStartupLogLine(time, "[PluginEditor] goToURL: x"), "2026-03-04 05:06:07  [PluginEditor] goToURL: x\n");
}

TEST(StartupLogTest, WritesBesideTheUserDataAndAppends) {
    TempFolder temp;
    ScopedEnvironment config("XDG_CONFIG_HOME", temp.Path().c_str());
    ScopedEnvironment appData("APPDATA", nullptr);
    const fs::path expected = temp / "Tollhaven Guitar" / "logs" / "tollhaven-startup.log";
    EXPECT_EQ(GetStartupLogFile(), expected);

    WriteStartupLog("first line");
    WriteStartupLog(juce::String::fromUTF8("zweite Zeile \xE2\x80\x93 gr\xC3\xBC\xC3\x9F"));

    const auto bytes = ReadBinaryFile(expected);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::string second = "zweite Zeile \xE2\x80\x93 gr\xC3\xBC\xC3\x9F";
    // Without a line feed, npos + 1 wraps round to 0, and the assertion stops the test before
    // substr is used.
    const auto firstEnd = text.find('\n') + 1;
    ASSERT_GT(firstEnd, 0u) << text;
    EXPECT_TRUE(IsStampedLine(text.substr(0, firstEnd), "first line")) << text;
    EXPECT_TRUE(IsStampedLine(text.substr(firstEnd), second)) << text;
}

TEST(StartupLogTest, UnwritableLogLosesTheLineQuietly) {
    TempFolder temp;
    std::ofstream(temp / "logs") << "a file where the folder should be";
    EXPECT_FALSE(AppendStartupLogLine(temp / "logs" / "tollhaven-startup.log", "lost"));
    EXPECT_TRUE(AppendStartupLogLine(temp / "other" / "tollhaven-startup.log", "kept"));
}

} // namespace
} // namespace guitarfx
