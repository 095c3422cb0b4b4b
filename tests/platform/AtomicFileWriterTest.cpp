/*
 * Writes real files, mostly inside a temporary folder made for the test, and reads the results
 * back from disk. Besides the content, several tests count directory entries, because a forgotten
 * temporary file shows up only as an extra entry. Failures are provoked with missing parents,
 * folders in the way and a device that is always full. Links, devices and pipes are checked for
 * keeping their kind after the write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/AtomicFileWriter.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileText;

// Counts direct children without descending, so a folder with files in it counts as one entry.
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
    EXPECT_EQ(ReadFileText(target), "first");

    // The mode is narrowed to 0600 first, so a replacement made with the usual wider default mode
    // would fail the permission check below.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    // The length 15 is six letters, the nul and eight more characters. Without it the string would
    // end at the nul, and content cut short there would go unnoticed.
    ASSERT_TRUE(WriteFileAtomically(target, std::string("second\0with nul", 15)));
    EXPECT_EQ(ReadFileText(target), std::string("second\0with nul", 15));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(EntryCount(temp.Path()), 1u);

    // Empty content is a valid write: the target ends up with zero bytes instead of keeping its
    // old text.
    ASSERT_TRUE(WriteFileAtomically(target, ""));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(AtomicFileWriterTest, ALinkedFileIsReplacedThroughTheLink) {
    testing::TempFolder temp;
    fs::create_directory(temp / "real");
    std::ofstream(temp / "real" / "doc.json") << "old";
    fs::create_symlink(temp / "real" / "doc.json", temp / "link.json");
    ASSERT_TRUE(WriteFileAtomically(temp / "link.json", "new"));
    // A rename over the link's own path would leave a plain file here and the old text in the real
    // folder.
    EXPECT_TRUE(fs::is_symlink(temp / "link.json"));
    EXPECT_EQ(ReadFileText(temp / "real" / "doc.json"), "new");
    EXPECT_EQ(EntryCount(temp / "real"), 1u);
}

TEST(AtomicFileWriterTest, FailuresLeaveTheTargetAndNoTemporary) {
    testing::TempFolder temp;
    EXPECT_FALSE(WriteFileAtomically(temp / "missing-folder" / "doc.json", "x"));

    const fs::path folderInTheWay = temp / "doc.json";
    fs::create_directory(folderInTheWay);
    // The file inside shows whether the folder came through the failed write with its content.
    std::ofstream(folderInTheWay / "inside.txt") << "kept";
    EXPECT_FALSE(WriteFileAtomically(folderInTheWay, "x"));
    EXPECT_EQ(ReadFileText(folderInTheWay / "inside.txt"), "kept");
    EXPECT_EQ(EntryCount(temp.Path()), 1u);
}

TEST(AtomicFileWriterTest, ThroughANamedTemporary) {
    testing::TempFolder temp;
    const fs::path target = temp / "app.json";
    const fs::path temporary = temp / "app.json.tmp";
    EXPECT_EQ(WriteFileThroughTemporary(target, "first", temporary), FileWriteStatus::Written);
    // A stale file under the temporary's name must neither block the next write nor leave the end
    // of its longer text in the result.
    std::ofstream(temporary) << "left over from a crash";
    EXPECT_EQ(WriteFileThroughTemporary(target, "second", temporary), FileWriteStatus::Written);
    EXPECT_EQ(ReadFileText(target), "second");
    EXPECT_EQ(EntryCount(temp.Path()), 1u);

    fs::remove(target);
    // A folder cannot be opened for writing, which forces the failure at the first stage. The
    // target was removed beforehand, so its absence afterwards shows that nothing was created.
    fs::create_directory(temporary);
    EXPECT_EQ(WriteFileThroughTemporary(target, "third", temporary), FileWriteStatus::TemporaryNotOpened);
    EXPECT_FALSE(fs::exists(target));
    fs::remove(temporary);

    // Neither the rename nor the copy can replace a folder; the temporary file goes.
    fs::create_directory(target);
    EXPECT_EQ(WriteFileThroughTemporary(target, "fourth", temporary), FileWriteStatus::NotReplaced);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_FALSE(fs::exists(temporary));
}

TEST(AtomicFileWriterTest, AppendAddsToTheEnd) {
    testing::TempFolder temp;
    const fs::path log = temp / "log.txt";
    ASSERT_TRUE(AppendToFile(log, "one\n"));
    ASSERT_TRUE(AppendToFile(log, "two\n"));
    EXPECT_EQ(ReadFileText(log), "one\ntwo\n");
    EXPECT_FALSE(AppendToFile(temp / "missing" / "log.txt", "x"));
    // Opening /dev/full works and writing to it fails for lack of space, so the error appears only
    // at the write or, with buffering, at the flush.
    EXPECT_FALSE(AppendToFile("/dev/full", "x"));
}

TEST(AtomicFileWriterTest, AFullDeviceIsReportedNotIgnored) {
    EXPECT_FALSE(WriteWholeFile("/dev/full", "some bytes that have nowhere to go"));
    EXPECT_TRUE(WriteWholeFile("/dev/null", "fine"));
}

// A device node in the target's place is written, never replaced by a plain file. The node is
// made in a temporary folder, so a fault here cannot touch the system's own devices.
TEST(AtomicFileWriterTest, ADeviceIsWrittenInPlaceNotReplaced) {
    testing::TempFolder temp;
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    const fs::path node = temp / "null";
    // Making a device node normally needs privileges, so an ordinary user skips the test here.
    if (::mknod(node.c_str(), S_IFCHR | 0666, null.st_rdev) != 0) {
        GTEST_SKIP() << "device nodes cannot be made here";
    }
    EXPECT_TRUE(WriteFileAtomically(node, "into the device"));
    EXPECT_TRUE(fs::is_character_file(node));
    EXPECT_EQ(EntryCount(temp.Path()), 1u);
}

// The same for a named pipe, which any user can make: the words reach its reader.
TEST(AtomicFileWriterTest, APipeIsWrittenInPlaceNotReplaced) {
    testing::TempFolder temp;
    const fs::path pipe = temp / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A reader first, so the writer's open does not wait for one.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(WriteFileAtomically(pipe, "into the pipe"));
    char received[64] = {};
    // The short text fits in the pipe's buffer, so the writer can finish before anything is read.
    const ssize_t got = ::read(reader, received, sizeof received);
    ::close(reader);
    // A failed read returns -1, which the clamp turns into an empty string instead of a huge
    // length.
    EXPECT_EQ(std::string(received, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "into the pipe");
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(EntryCount(temp.Path()), 1u);
}

} // namespace
} // namespace guitarfx
