#include <gtest/gtest.h>

#include "library/ToneSharingPacks.h"
#include "storage/FileUtilities.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileText;
using testing::WriteFileText;

std::string Base64(const std::string& text) { return EncodeBase64({text.begin(), text.end()}); }

TEST(ToneSharingPacksTest, PackFolderLiesUnderImports) {
    EXPECT_EQ(GetToneSharingPackFolder("/root"), fs::path("/root/imports/tone-sharing"));
}

TEST(ToneSharingPacksTest, FileNames) {
    const struct {
        const char* fileName;
        const char* packId;
        const char* expected;
    } cases[] = {
        {"", "42", "tone-sharing-pack-42.zip"},
        {"", "", "tone-sharing-pack.zip"},
        {"", "../../x y", "tone-sharing-pack-....x_y.zip"},
        {"../../evil", "1", "evil.zip"},
        {"tones.rar", "1", "tones.rar"},
        {"My Pack", "1", "My_Pack.zip"},
        {"..", "1", "resource.zip"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeToneSharingPackFileName(c.fileName, c.packId), c.expected) << c.fileName << " / " << c.packId;
}

TEST(ToneSharingPacksTest, ImportStoresExactlyTheBytesInsideThePackFolder) {
    testing::TempFolder temp;
    const fs::path folder = GetToneSharingPackFolder(temp.Path());
    const ToneSharingPackImport evil = ImportToneSharingPack(folder, "7", Base64("PK\x03\x04 pack"), "../../evil");
    ASSERT_FALSE(evil.error) << *evil.error;
    EXPECT_EQ(evil.fileName, "evil.zip");
    EXPECT_EQ(evil.path, folder / "evil.zip");
    EXPECT_EQ(evil.byteSize, 9u);
    EXPECT_EQ(ReadFileText(evil.path), "PK\x03\x04 pack");
    EXPECT_FALSE(fs::exists(temp / "evil.zip"));

    const ToneSharingPackImport again = ImportToneSharingPack(folder, "7", Base64("second"), "../../evil");
    EXPECT_EQ(ReadFileText(again.path), "second") << "the same name replaces the pack";
}

TEST(ToneSharingPacksTest, ImportFailures) {
    testing::TempFolder temp;
    const fs::path folder = GetToneSharingPackFolder(temp.Path());
    EXPECT_EQ(ImportToneSharingPack(folder, "1", "", "a.zip").error, "Missing pack data");
    EXPECT_EQ(ImportToneSharingPack(folder, "1", "@@not base64@@", "a.zip").error, "Invalid pack payload");
    EXPECT_FALSE(fs::exists(folder / "a.zip"));
    WriteFileText(folder / "a.zip" / "blocking", "a folder where the pack should go");
    EXPECT_EQ(ImportToneSharingPack(folder, "1", Base64("x"), "a.zip").error, "Failed to write imported pack");
}

TEST(ToneSharingPacksTest, DeleteOnlyInsideThePackFolder) {
    testing::TempFolder temp;
    const fs::path folder = GetToneSharingPackFolder(temp.Path());
    WriteFileText(folder / "pack.zip", "pack");
    WriteFileText(temp / "imports" / "tone-sharing-other" / "x.zip", "other");
    WriteFileText(temp / "precious.txt", "keep");
    fs::create_symlink(temp / "precious.txt", folder / "link.zip");

    for (const fs::path& outside : {temp.Path(), folder / ".." / ".." / "precious.txt", temp / "precious.txt",
                                    temp / "imports" / "tone-sharing-other" / "x.zip", folder / "link.zip"}) {
        const ToneSharingPackDeletion refused = DeleteToneSharingPack(folder, outside.string());
        EXPECT_EQ(refused.error, "Refusing to delete outside tone-sharing imports") << outside;
        EXPECT_FALSE(refused.removed);
    }
    EXPECT_EQ(ReadFileText(temp / "precious.txt"), "keep");
    EXPECT_TRUE(fs::exists(temp / "imports" / "tone-sharing-other" / "x.zip"));

    const ToneSharingPackDeletion deleted = DeleteToneSharingPack(folder, (folder / "sub" / ".." / "pack.zip").string());
    EXPECT_FALSE(deleted.error);
    EXPECT_TRUE(deleted.removed);
    EXPECT_EQ(deleted.path, fs::weakly_canonical(folder / "pack.zip"));
    EXPECT_FALSE(fs::exists(folder / "pack.zip"));

    const ToneSharingPackDeletion again = DeleteToneSharingPack(folder, (folder / "pack.zip").string());
    EXPECT_FALSE(again.error);
    EXPECT_FALSE(again.removed) << "nothing was there any more";

    EXPECT_EQ(DeleteToneSharingPack(folder, "").error, "Missing pack path");
    WriteFileText(folder / "full" / "x.zip", "x");
    EXPECT_EQ(DeleteToneSharingPack(folder, (folder / "full").string()).error, "Failed to delete imported pack");
    EXPECT_TRUE(fs::exists(folder / "full" / "x.zip"));
}

} // namespace
} // namespace guitarfx
