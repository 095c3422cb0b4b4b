/*
 * Checks the size-limited file reader and the naming of preview files. Each read is judged first
 * by its status, so a caller can tell a file that would not open from one that is empty or over
 * the limit; the naming checks compare whole file names and need no disk.
 */
#include <gtest/gtest.h>

#include "library/ResourceData.h"
#include "storage/FileUtilities.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using Status = BinaryFileRead::Status;

TEST(ResourceDataTest, ReadUpToALimitSaysWhyNothingCameBack) {
    testing::TempFolder temp;
    // The explicit length 3 keeps the zero byte and the b; built from the literal alone, the
    // string would end after the a.
    testing::WriteFileText(temp / "model.nam", std::string("a\0b", 3));
    testing::WriteFileText(temp / "empty.nam", "");
    testing::WriteFileText(temp / "big.nam", std::string(101, 'x'));
    fs::create_directories(temp / "folder.nam");

    const BinaryFileRead model = ReadBinaryFileUpTo(temp / "model.nam", 100);
    EXPECT_EQ(model.status, Status::Read);
    EXPECT_EQ(model.bytes, (std::vector<std::uint8_t>{'a', 0, 'b'}));
    EXPECT_EQ(ReadBinaryFileUpTo(temp / "missing.nam", 100).status, Status::NotOpened);
    EXPECT_EQ(ReadBinaryFileUpTo(temp / "folder.nam", 100).status, Status::NotOpened);
    EXPECT_EQ(ReadBinaryFileUpTo(temp / "empty.nam", 100).status, Status::Empty);
    const BinaryFileRead big = ReadBinaryFileUpTo(temp / "big.nam", 100);
    EXPECT_EQ(big.status, Status::TooLarge);
    EXPECT_TRUE(big.bytes.empty());
    EXPECT_EQ(ReadBinaryFileUpTo(temp / "big.nam", 101).status, Status::Read) << "the limit itself is allowed";
}

TEST(ResourceDataTest, PreviewFilesAreNamedByTheDecimalFnvOfTheId) {
    EXPECT_EQ(MakePreviewFileName("abc", "ir"), "preview_16654208175385433931.wav");
    EXPECT_EQ(MakePreviewFileName("abc", "nam"), "preview_16654208175385433931.nam");
    EXPECT_EQ(MakePreviewFileName("", "nam"), "preview_14695981039346656037.nam");
    // Only "ir" gives .wav here; an unknown type falls back to .nam.
    EXPECT_EQ(MakePreviewFileName("abc", "anything"), "preview_16654208175385433931.nam");
    EXPECT_EQ(GetPreviewFolder("/root"), fs::path("/root/temp"));
}

} // namespace
} // namespace guitarfx
