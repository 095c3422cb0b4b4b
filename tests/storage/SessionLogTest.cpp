#include <gtest/gtest.h>

#include <fstream>

#include "storage/SessionLog.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TextPattern.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::MatchesShape;
using testing::ReadFileText;

const std::string kStamp = "####-##-## ##:##:##";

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
    EXPECT_TRUE(MatchesShape(ReadFileText(log), kStamp + " Imported model \"Clean\" (nam)\n" + kStamp + " two\nlines\n"))
        << ReadFileText(log);
    EXPECT_TRUE(MatchesShape(FormatLocalTimestamp(), kStamp));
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
