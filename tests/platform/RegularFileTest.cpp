/*
 * Checks that ReadRegularFile returns the contents of ordinary files up to a size bound and
 * otherwise gives a status that names the reason. One test runs a table of paths through both the
 * string and the byte-vector form; the other makes sure that special files are refused without
 * blocking.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/RegularFile.h"
#include "tests/support/SpecialFiles.h"
#include "tests/support/TempFolder.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;

TEST(RegularFile, ReadsRegularFilesWithinTheBoundAndSaysWhyOthersAreNotRead) {
    TempFolder temp;
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // the first read.
    std::ofstream(temp / "ten.bin", std::ios::binary) << "0123456789";
    std::ofstream(temp / "empty.bin", std::ios::binary);
    fs::create_symlink(temp / "ten.bin", temp / "link.bin");
    // The bound is inclusive: 10 bytes pass at 10 and fail at 9. A symlink is followed to its
    // target, and a path that runs through a regular file counts as missing.
    const struct {
        fs::path path;
        std::uintmax_t bound;
        RegularFileStatus status;
        std::string contents;
    } cases[] = {
        {temp / "ten.bin", 10, RegularFileStatus::Read, "0123456789"},
        {temp / "link.bin", 10, RegularFileStatus::Read, "0123456789"},
        {temp / "empty.bin", 10, RegularFileStatus::Read, ""},
        {temp / "ten.bin", 9, RegularFileStatus::TooLarge, ""},
        {temp / "missing.bin", 10, RegularFileStatus::Missing, ""},
        {temp / "ten.bin" / "below", 10, RegularFileStatus::Missing, ""},
        {temp.Path(), 10, RegularFileStatus::NotRegular, ""},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.path.string() + " up to " + std::to_string(expected.bound));
        // Starting with old contents shows that the output is emptied on refusal too, not only
        // replaced on success.
        std::string text = "left over";
        EXPECT_EQ(ReadRegularFile(expected.path, expected.bound, text), expected.status);
        EXPECT_EQ(text, expected.contents);
        std::vector<std::uint8_t> bytes{1, 2, 3};
        EXPECT_EQ(ReadRegularFile(expected.path, expected.bound, bytes), expected.status);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected.contents);
    }
}

TEST(RegularFile, DevicesFifosSocketsFoldersAndLinksToDevicesAreRefusedAtOnce) {
    TempFolder temp;
    for (const SpecialFile& file : MakeSpecialFiles(temp.Path(), "special", "")) {
        SCOPED_TRACE(file.kind);
        // Starts as a status the test does not expect, so a result that was never filled in cannot
        // pass.
        RegularFileStatus status = RegularFileStatus::Read;
        // Opening a FIFO for reading normally blocks until a writer appears, so the call runs
        // under a one-second limit. The bound of 2^40 bytes keeps size from being the reason for
        // refusal.
        ASSERT_TRUE(ReturnsWithin<RegularFileStatus>(
            std::chrono::seconds(1),
            [path = file.path] {
                std::string ignored;
                return ReadRegularFile(path, std::uintmax_t{1} << 40, ignored);
            },
            status));
        EXPECT_EQ(status, RegularFileStatus::NotRegular);
    }
}

} // namespace
} // namespace guitarfx::testing
