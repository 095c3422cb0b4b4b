/*
 * Exercises storing and deleting packs that arrive as base64 text with a name chosen elsewhere. An
 * import bounds and decodes the data, reduces the name to one that fits in the pack folder and
 * writes the bytes there; a deletion resolves the given path and refuses it if it leads out of
 * that folder. Failures come back as text in an optional error, so the tests compare that text and
 * then look at the disk to see what was or was not touched. Each test that uses the disk works in
 * its own temporary folder.
 */
#include <algorithm>
#include <string>
#include <vector>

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

// The braces build the byte container that the encoder takes from the characters of the text, so
// bytes such as \x03 pass through unchanged.
std::string Base64(const std::string& text) { return EncodeBase64({text.begin(), text.end()}); }

TEST(ToneSharingPacksTest, PackFolderLiesUnderImports) {
    EXPECT_EQ(GetToneSharingPackFolder("/root"), fs::path("/root/imports/tone-sharing"));
}

// "*" in an expected name stands for the hash a reduced name carries.
bool MatchesName(const std::string& name, const std::string& expected) {
    // Without a star the match is exact, so an expected name such as "tones.rar" also asserts that
    // no hash was added.
    const auto star = expected.find('*');
    if (star == std::string::npos)
        return name == expected;
    const std::string prefix = expected.substr(0, star);
    const std::string suffix = expected.substr(star + 1);
    // Using <= demands at least one hash character: for "evil-*.zip" the fixed parts take 5 + 4
    // characters, so "evil-.zip" with 9 fails. It also rules out a prefix and suffix that overlap,
    // and keeps the subtraction below from wrapping around.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string hash = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Up to 16 lowercase hexadecimal digits are accepted, so a hash written without leading zeros
    // matches too.
    return hash.size() <= 16 && hash.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A name that comes through unchanged carries no hash. One that is altered gets a hash before the
// extension, and that includes adding ".zip" to "evil" or having a capital letter as in
// "Tones.zip". When nothing usable is left of the stem, "resource" takes its place, and an empty
// file name is built from the pack id instead.
TEST(ToneSharingPacksTest, FileNames) {
    const struct {
        const char* fileName;
        const char* packId;
        const char* expected;
    } cases[] = {
        {"", "42", "tone-sharing-pack-42.zip"},
        {"", "", "tone-sharing-pack.zip"},
        {"", "../../x y", "tone-sharing-pack-....x_y-*.zip"},
        {"../../evil", "1", "evil-*.zip"},
        {"tones.rar", "1", "tones.rar"},
        {"tones.tar.gz", "1", "tones.tar.gz"},
        {"My Pack", "1", "My_Pack-*.zip"},
        {"Tones.zip", "1", "Tones-*.zip"},
        {"evil", "1", "evil-*.zip"},
        {"..", "1", "resource-*.zip"},
        {"ギター.zip", "1", "resource-*.zip"},
        {".zip", "1", "resource-*.zip"},
        {"crunch ギ.rar", "1", "crunch_-*.rar"},
        {"odd.ext!", "1", "odd-*.ext"},
        {"tail.ギ", "1", "tail-*.zip"},
    };
    for (const auto& c : cases) {
        const std::string name = MakeToneSharingPackFileName(c.fileName, c.packId);
        EXPECT_TRUE(MatchesName(name, c.expected)) << c.fileName << " / " << c.packId << ": " << name;
        // Sanitising the result again must change nothing, otherwise the name reported and the
        // file on disk could differ.
        EXPECT_EQ(name, SanitizeFileName(name)) << c.fileName;
        EXPECT_EQ(MakeToneSharingPackFileName(c.fileName, c.packId), name) << "the same name names the same file";
    }
}

// Names that reduce to the same text, or differ only in letter case, each keep a file of their own.
TEST(ToneSharingPacksTest, DifferentNamesNeverShareAFile) {
    const std::string names[] = {"ギター.zip",
                                 "ベース.zip",
                                 ".zip",
                                 "zip",
                                 "zip.zip",
                                 "resource.zip",
                                 "..",
                                 "My Pack.zip",
                                 "My_Pack.zip",
                                 "my_pack.zip",
                                 "evil",
                                 "evil.zip",
                                 "../../evil"};
    std::vector<std::string> files;
    for (const std::string& name : names)
        files.push_back(MakeToneSharingPackFileName(name, "1"));
    // A sorted copy puts equal names side by side for adjacent_find, while files keeps the order
    // of the inputs so that a failure message can be matched to them.
    std::vector<std::string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << ::testing::PrintToString(files);
}

TEST(ToneSharingPacksTest, ImportStoresExactlyTheBytesInsideThePackFolder) {
    testing::TempFolder temp;
    const fs::path folder = GetToneSharingPackFolder(temp.Path());
    const ToneSharingPackImport evil = ImportToneSharingPack(folder, "7", Base64("PK\x03\x04 pack"), "../../evil");
    ASSERT_FALSE(evil.error) << *evil.error;
    EXPECT_TRUE(MatchesName(evil.fileName, "evil-*.zip")) << evil.fileName;
    EXPECT_EQ(evil.path, folder / evil.fileName);
    // The 9 bytes are "PK", the two control bytes, a space and "pack"; the size is that of the
    // decoded data, not of the base64 text.
    EXPECT_EQ(evil.byteSize, 9u);
    EXPECT_EQ(ReadFileText(evil.path), "PK\x03\x04 pack");
    // The folder lies two levels below temp, so this is where "../../evil" would lead if its
    // folders were kept.
    EXPECT_FALSE(fs::exists(temp / "evil.zip"));

    const ToneSharingPackImport again = ImportToneSharingPack(folder, "7", Base64("second"), "../../evil");
    // The hash depends on the name and not on the content, so different bytes under the same name
    // reach the same path.
    EXPECT_EQ(again.path, evil.path);
    EXPECT_EQ(ReadFileText(again.path), "second") << "the same name replaces the pack";
}

TEST(ToneSharingPacksTest, ImportFailures) {
    testing::TempFolder temp;
    const fs::path folder = GetToneSharingPackFolder(temp.Path());
    // Error is an optional, so comparing it with the text also fails when no error was reported.
    EXPECT_EQ(ImportToneSharingPack(folder, "1", "", "a.zip").error, "Missing pack data");
    EXPECT_EQ(ImportToneSharingPack(folder, "1", "@@not base64@@", "a.zip").error, "Invalid pack payload");
    EXPECT_FALSE(fs::exists(folder / "a.zip"));
    // Writing a file below it turns a.zip into a folder, which makes the final write fail after
    // the data has decoded properly.
    WriteFileText(folder / "a.zip" / "blocking", "a folder where the pack should go");
    EXPECT_EQ(ImportToneSharingPack(folder, "1", Base64("x"), "a.zip").error, "Failed to write imported pack");
}

// A pack past the bound is refused whole before it is decoded: no folder, no file, and the reason.
TEST(ToneSharingPacksTest, APackLargerThanTheBoundIsRefusedBeforeAnythingIsWritten) {
    testing::TempFolder temp;
    const fs::path folder = GetToneSharingPackFolder(temp.Path());
    // Nine bytes encode to 12 characters without padding, so the length of the text gives the
    // exact decoded size.
    const std::string nine = Base64("PK 123456");
    // The added space and line break make 14 characters. They must not count towards the size, or
    // this text would be refused at a bound of 9.
    const std::string padded = " " + nine.substr(0, 4) + "\n" + nine.substr(4);

    const ToneSharingPackImport over = ImportToneSharingPack(folder, "1", nine, "big.zip", 8);
    EXPECT_EQ(over.error, "Invalid pack payload");
    EXPECT_EQ(over.detail, "The pack is larger than 8 bytes");
    EXPECT_FALSE(fs::exists(folder)) << "refused before anything is written";

    for (const std::string& data : {nine, padded}) {
        const ToneSharingPackImport fits = ImportToneSharingPack(folder, "1", data, "big.zip", 9);
        ASSERT_FALSE(fits.error) << *fits.error;
        EXPECT_EQ(fits.detail, "");
        EXPECT_EQ(ReadFileText(fits.path), "PK 123456");
    }
    // The bound a caller gets without naming one is the library's read bound.
    const ToneSharingPackImport huge =
        ImportToneSharingPack(folder, "1", std::string((kMaxResourceDataBytes + 1 + 2) / 3 * 4, 'A'), "huge.zip");
    // The expression rounds one byte more than the bound up to whole groups of 3 and allots 4
    // characters to each, giving valid base64 that decodes to just over the bound.
    EXPECT_EQ(huge.error, "Invalid pack payload");
    EXPECT_EQ(huge.detail, "The pack is larger than 64 MB");
    // The accepted imports above have already created the folder, so here only the file can be
    // checked.
    EXPECT_FALSE(fs::exists(folder / huge.fileName));
}

TEST(ToneSharingPacksTest, DeleteOnlyInsideThePackFolder) {
    testing::TempFolder temp;
    const fs::path folder = GetToneSharingPackFolder(temp.Path());
    WriteFileText(folder / "pack.zip", "pack");
    WriteFileText(temp / "imports" / "tone-sharing-other" / "x.zip", "other");
    WriteFileText(temp / "precious.txt", "keep");
    // The link lies inside the pack folder but its target does not, so judging the path by its
    // text alone would let it through.
    fs::create_symlink(temp / "precious.txt", folder / "link.zip");

    // The paths cover the root, a climb through "..", a direct path, a sibling folder whose name
    // begins with the pack folder's name, and the link. The sibling would pass a plain comparison
    // of text prefixes.
    for (const fs::path& outside : {temp.Path(), folder / ".." / ".." / "precious.txt", temp / "precious.txt",
                                    temp / "imports" / "tone-sharing-other" / "x.zip", folder / "link.zip"}) {
        const ToneSharingPackDeletion refused = DeleteToneSharingPack(folder, outside.string());
        EXPECT_EQ(refused.error, "Refusing to delete outside tone-sharing imports") << outside;
        EXPECT_FALSE(refused.removed);
    }
    EXPECT_EQ(ReadFileText(temp / "precious.txt"), "keep");
    EXPECT_TRUE(fs::exists(temp / "imports" / "tone-sharing-other" / "x.zip"));

    // This path contains ".." and a folder that was never created, yet resolves to a place inside,
    // so the decision rests on the resolved path.
    const ToneSharingPackDeletion deleted = DeleteToneSharingPack(folder, (folder / "sub" / ".." / "pack.zip").string());
    EXPECT_FALSE(deleted.error);
    EXPECT_TRUE(deleted.removed);
    // The reported path is the resolved one. The expected value goes through weakly_canonical too,
    // which accepts a file that no longer exists.
    EXPECT_EQ(deleted.path, fs::weakly_canonical(folder / "pack.zip"));
    EXPECT_FALSE(fs::exists(folder / "pack.zip"));

    // Deleting a pack that is already gone is no error; removed is what tells the two outcomes
    // apart.
    const ToneSharingPackDeletion again = DeleteToneSharingPack(folder, (folder / "pack.zip").string());
    EXPECT_FALSE(again.error);
    EXPECT_FALSE(again.removed) << "nothing was there any more";

    EXPECT_EQ(DeleteToneSharingPack(folder, "").error, "Missing pack path");
    WriteFileText(folder / "full" / "x.zip", "x");
    // A folder with contents is not removed recursively, so its file has to be there afterwards.
    EXPECT_EQ(DeleteToneSharingPack(folder, (folder / "full").string()).error, "Failed to delete imported pack");
    EXPECT_TRUE(fs::exists(folder / "full" / "x.zip"));
}

} // namespace
} // namespace guitarfx
