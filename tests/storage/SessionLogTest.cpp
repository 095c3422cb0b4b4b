/*
 * Appends text to a log below a temporary folder and compares the whole file with the expected
 * lines. Each entry is a local time stamp, a space, the escaped text and a newline. Since the time
 * varies, the stamp is checked by its shape and the rest exactly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "storage/SessionLog.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TextPattern.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::MatchesShape;
using testing::ReadFileText;

// Each # stands for one digit. The escaping test also uses the length of this text, 19, to cut the
// stamp off a written line.
const std::string kStamp = "####-##-## ##:##:##";

TEST(SessionLogTest, EmptyTextCreatesNothing) {
    testing::TempFolder temp;
    AppendSessionLog(temp.Path(), "");
    EXPECT_FALSE(fs::exists(temp / "logs"));
}

TEST(SessionLogTest, LinesAreAppendedWithALocalTimeStamp) {
    testing::TempFolder temp;
    AppendSessionLog(temp.Path(), "Imported model \"Clean\" (nam)");
    AppendSessionLog(temp.Path(), "Imported \xc3\xa9t\xc3\xa9");
    const fs::path log = temp / "logs" / "session-log.txt";
    ASSERT_EQ(GetSessionLogPath(temp.Path()), log);
    EXPECT_TRUE(MatchesShape(ReadFileText(log),
                             kStamp + " Imported model \"Clean\" (nam)\n" + kStamp + " Imported \xc3\xa9t\xc3\xa9\n"))
        << ReadFileText(log);
    EXPECT_TRUE(MatchesShape(FormatLocalTimestamp(), kStamp));
}

// Logged text often comes from a page: it must not be able to start a line that looks like ours.
TEST(SessionLogTest, ControlCharactersAreEscapedSoOneEntryIsOneLine) {
    struct Case {
        std::string text;
        std::string logged;
    };
    // A backslash is doubled so that a typed \n cannot be mistaken for an escaped newline. The nul
    // case passes its length, 5, because the string would otherwise end at the zero byte. The last
    // case shares its first two bytes with the line separator but must stay as it is.
    const std::vector<Case> cases = {
        {"two\nlines", "two\\nlines"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"esc\x1b[2J del\x7f", "esc\\x1b[2J del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        // C1 next line, line and paragraph separators break lines in some viewers.
        {"c1\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "c1\\u0085 ls\\u2028 ps\\u2029"},
        {"\xe2\x80\x94 kept", "\xe2\x80\x94 kept"},
    };
    for (const Case& c : cases) {
        testing::TempFolder temp;
        AppendSessionLog(temp.Path(), c.text);
        const std::string written = ReadFileText(GetSessionLogPath(temp.Path()));
        ASSERT_GT(written.size(), kStamp.size());
        EXPECT_TRUE(MatchesShape(written.substr(0, kStamp.size()), kStamp)) << written;
        EXPECT_EQ(written.substr(kStamp.size()), " " + c.logged + "\n");
    }
}

TEST(SessionLogTest, AFileThatCannotBeOpenedIsSkipped) {
    testing::TempFolder temp;
    // A folder under the log's own name makes opening it fail.
    fs::create_directories(temp / "logs" / "session-log.txt");
    EXPECT_NO_THROW(AppendSessionLog(temp.Path(), "ignored"));
    // Here the data root itself is a file, so the logs folder cannot be created; logging must
    // still not throw.
    std::ofstream(temp / "file") << "x";
    EXPECT_NO_THROW(AppendSessionLog(temp / "file", "no folder can be made here"));
}

} // namespace
} // namespace guitarfx
