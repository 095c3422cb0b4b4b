#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "storage/SessionLog.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileText;

const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";

TEST(SessionLogTest, EmptyTextCreatesNothing) {
    testing::TempFolder temp;
    AppendSessionLog(temp.Path(), "");
    EXPECT_FALSE(fs::exists(temp / "logs"));
}

TEST(SessionLogTest, LinesAreAppendedWithALocalTimeStamp) {
    testing::TempFolder temp;
    AppendSessionLog(temp.Path(), "Imported model \"Clean\" (nam)");
    AppendSessionLog(temp.Path(), "two\nlines");
    const fs::path log = temp / "logs" / "session-log.txt";
    ASSERT_EQ(GetSessionLogPath(temp.Path()), log);
    const std::regex expected(kStamp + " Imported model \"Clean\" \\(nam\\)\n" + kStamp + " two\nlines\n");
    EXPECT_TRUE(std::regex_match(ReadFileText(log), expected)) << ReadFileText(log);
    EXPECT_TRUE(std::regex_match(FormatLocalTimestamp(), std::regex(kStamp)));
}

TEST(SessionLogTest, AFileThatCannotBeOpenedIsSkipped) {
    testing::TempFolder temp;
    fs::create_directories(temp / "logs" / "session-log.txt");
    EXPECT_NO_THROW(AppendSessionLog(temp.Path(), "ignored"));
    std::ofstream(temp / "file") << "x";
    EXPECT_NO_THROW(AppendSessionLog(temp / "file", "no folder can be made here"));
}

} // namespace
} // namespace guitarfx
