#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "source/StartupLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TempFolder;

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(StartupLogTest, LineFormat) {
    std::tm time{};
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
    const fs::path expected = temp / "Tollhaven Guitar" / "logs" / "tollhaven-startup.log";
    EXPECT_EQ(GetStartupLogFile(), expected);

    WriteStartupLog("first line");
    WriteStartupLog(juce::String::fromUTF8("zweite Zeile \xE2\x80\x93 gr\xC3\xBC\xC3\x9F"));

    const std::string text = ReadAll(expected);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::regex lines("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}  first line\n"
                           "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}  zweite Zeile \xE2\x80\x93 gr\xC3\xBC\xC3\x9F\n");
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST(StartupLogTest, UnwritableLogLosesTheLineQuietly) {
    TempFolder temp;
    std::ofstream(temp / "logs") << "a file where the folder should be";
    EXPECT_FALSE(AppendStartupLogLine(temp / "logs" / "tollhaven-startup.log", "lost"));
    EXPECT_TRUE(AppendStartupLogLine(temp / "other" / "tollhaven-startup.log", "kept"));
}

} // namespace
} // namespace guitarfx
