#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "platform/AtomicFileWriter.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t EntryCount(const fs::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

TEST(AtomicFileWriterTest, CreatesAndReplacesLeavingNoTemporaryBehind) {
    testing::TempFolder temp;
    const fs::path target = temp / "doc.json";
    ASSERT_TRUE(WriteFileAtomically(target, "first"));
    EXPECT_EQ(ReadAll(target), "first");

    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(WriteFileAtomically(target, std::string("second\0with nul", 15)));
    EXPECT_EQ(ReadAll(target), std::string("second\0with nul", 15));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(EntryCount(temp.Path()), 1u);

    ASSERT_TRUE(WriteFileAtomically(target, ""));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(AtomicFileWriterTest, ALinkedFileIsReplacedThroughTheLink) {
    testing::TempFolder temp;
    fs::create_directory(temp / "real");
    std::ofstream(temp / "real" / "doc.json") << "old";
    fs::create_symlink(temp / "real" / "doc.json", temp / "link.json");
    ASSERT_TRUE(WriteFileAtomically(temp / "link.json", "new"));
    EXPECT_TRUE(fs::is_symlink(temp / "link.json"));
    EXPECT_EQ(ReadAll(temp / "real" / "doc.json"), "new");
    EXPECT_EQ(EntryCount(temp / "real"), 1u);
}

TEST(AtomicFileWriterTest, FailuresLeaveTheTargetAndNoTemporary) {
    testing::TempFolder temp;
    EXPECT_FALSE(WriteFileAtomically(temp / "missing-folder" / "doc.json", "x"));

    const fs::path folderInTheWay = temp / "doc.json";
    fs::create_directory(folderInTheWay);
    std::ofstream(folderInTheWay / "inside.txt") << "kept";
    EXPECT_FALSE(WriteFileAtomically(folderInTheWay, "x"));
    EXPECT_EQ(ReadAll(folderInTheWay / "inside.txt"), "kept");
    EXPECT_EQ(EntryCount(temp.Path()), 1u);
}

TEST(AtomicFileWriterTest, AFullDeviceIsReportedNotIgnored) {
    EXPECT_FALSE(WriteWholeFile("/dev/full", "some bytes that have nowhere to go"));
    EXPECT_TRUE(WriteWholeFile("/dev/null", "fine"));
}

} // namespace
} // namespace guitarfx
