#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "storage/BinaryFile.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BinaryFileTest, WritesTheBytesAsTheWholeFile) {
    testing::TempFolder folder;
    const auto path = folder / "blob.bin";
    // Bytes that text mode would mangle, and a longer file underneath that must not survive.
    const std::vector<std::uint8_t> first(5000, 0xAB);
    const std::vector<std::uint8_t> second = {0x00, 0x0D, 0x0A, 0x1A, 0xFF};
    ASSERT_TRUE(WriteBinaryFile(path, first));
    ASSERT_TRUE(WriteBinaryFile(path, second));
    EXPECT_EQ(ReadAll(path), second);

    ASSERT_TRUE(WriteBinaryFile(path, {}));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(BinaryFileTest, FailuresAreReportedAsFalse) {
    testing::TempFolder folder;
    const std::vector<std::uint8_t> bytes(100, 1);
    // No folder is created for the caller.
    EXPECT_FALSE(WriteBinaryFile(folder / "missing" / "blob.bin", bytes));
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
    // A folder in the way of the file.
    std::filesystem::create_directory(folder / "taken");
    EXPECT_FALSE(WriteBinaryFile(folder / "taken", bytes));
    // Opens fine, but every write fails as on a full disk.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(WriteBinaryFile("/dev/full", bytes));
    }
}

} // namespace
} // namespace guitarfx
