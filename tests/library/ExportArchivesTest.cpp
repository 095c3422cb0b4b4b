/*
 * Checks how an exported archive gets its file name and reaches the disk. The naming tests go from
 * the suggestion offered for a requested name to the collapsing of an ending repeated in the
 * chosen path. One test ties request types to archive kinds and their messages. The write tests
 * hand Base64 text to the writer and then look at the folder itself, so a leftover file or a
 * damaged older archive shows up even when the returned status is right.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "library/ExportArchives.h"
#include "storage/FileUtilities.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;

// The whole run of known endings is stripped in any letter case, and the last one decides which
// ending is put back: "a.tollhaven.preset.tollhaven.presets" becomes "a.tollhaven.presets". An
// empty stem falls back to "resource", and a long one is cut to 100 characters before the ending
// is added.
TEST(ExportArchives, PresetArchivesGetASanitisedNameWithOneLowerCaseExtension) {
    const struct {
        std::string requested;
        std::string suggested;
    } cases[] = {
        {"My Tone.TOLLHAVEN.PRESET", "My_Tone.tollhaven.preset"},
        {"Gig.tollhaven.presets", "Gig.tollhaven.presets"},
        {"a.tollhaven.preset.tollhaven.presets", "a.tollhaven.presets"},
        {"a.tollhaven.presets.tollhaven.preset", "a.tollhaven.preset"},
        {"x.zip", "x.zip.tollhaven.preset"},
        {"", "resource.tollhaven.preset"},
        {"Caf\xC3\xA9 Lead!", "Caf_Lead.tollhaven.preset"},
        {"../../etc/passwd", "etcpasswd.tollhaven.preset"},
        {std::string(300, 'a'), std::string(100, 'a') + ".tollhaven.preset"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SuggestExportFileName(ExportArchiveKind::Preset, c.requested), c.suggested) << c.requested;
}

TEST(ExportArchives, OtherKindsSuggestTheRequestedNameUnchanged) {
    for (const ExportArchiveKind kind : {ExportArchiveKind::Blend, ExportArchiveKind::Library, ExportArchiveKind::Layout}) {
        for (const std::string name : {"", "My Blend", "x.TOLLHAVEN.PRESET.tollhaven.preset"})
            EXPECT_EQ(SuggestExportFileName(kind, name), name);
        // A name no file system takes is offered cut between characters, its ending kept.
        const std::string letters(400, 'a');
        const std::string longName = "\xC3\xA4" + letters + ".tollhaven-library.zip";
        // The requested name has 2 + 400 + 22 = 424 bytes. To fit 255 bytes only the middle gives
        // way: 2 bytes for the first character, 231 letters and the 22-byte ending.
        const std::string suggested = SuggestExportFileName(kind, longName);
        EXPECT_EQ(suggested.size(), 255u);
        // The literal is split after \xA4 because a hex escape takes in each hex digit that
        // follows, and 'a' is one.
        EXPECT_TRUE(suggested.starts_with("\xC3\xA4" "aaa") && suggested.ends_with("a.tollhaven-library.zip")) << suggested;
        // These are 256 bytes. Cutting at 255 would leave half of the two-byte character, so the
        // whole character goes and 254 bytes remain.
        EXPECT_EQ(SuggestExportFileName(kind, std::string(254, 'a') + "\xC3\xA4"), std::string(254, 'a'))
            << "a cut never splits a character";
    }
}

// Repeats are matched without regard to case and the first spelling stays. The endings "preset"
// and "presets" differ, so one after the other is left alone.
TEST(ExportArchives, CollapsesOnlyAnExtensionTheDialogRepeated) {
    const struct {
        fs::path chosen;
        fs::path written;
    } cases[] = {
        {"/exports/Set.tollhaven.preset.tollhaven.preset", "/exports/Set.tollhaven.preset"},
        {"/exports/Set.TOLLHAVEN.PRESETS.tollhaven.presets", "/exports/Set.TOLLHAVEN.PRESETS"},
        {"/exports/Set.tollhaven.preset.tollhaven.preset.tollhaven.preset", "/exports/Set.tollhaven.preset"},
        {"/exports/Set.tollhaven.presets.tollhaven.preset", "/exports/Set.tollhaven.presets.tollhaven.preset"},
        {"/exports/Set.zip", "/exports/Set.zip"},
        {"/exports/Set", "/exports/Set"},
        {"/exports/.tollhaven.preset.tollhaven.preset", "/exports/.tollhaven.preset"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CollapseRepeatedPresetArchiveExtension(c.chosen), c.written) << c.chosen;
}

TEST(ExportArchives, KindsAreFoundByTheirRequestTypeAndCarryTheirTexts) {
    const struct {
        const char* type;
        ExportArchiveKind kind;
        const char* cancel;
        const char* writeFailure;
    } cases[] = {
        {"saveBlendArchive", ExportArchiveKind::Blend, "Save cancelled", "Failed to save file"},
        {"savePresetArchive", ExportArchiveKind::Preset, "Save cancelled", "Failed to save file"},
        {"saveLibraryArchive", ExportArchiveKind::Library, "Save cancelled", "Failed to save file"},
        {"exportEffectLayout", ExportArchiveKind::Layout, "Export cancelled", "Failed to write file"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(FindExportArchiveKind(c.type), c.kind) << c.type;
        EXPECT_STREQ(GetExportArchiveTexts(c.kind).cancelText, c.cancel);
        EXPECT_STREQ(GetExportArchiveTexts(c.kind).writeFailureText, c.writeFailure);
    }
    EXPECT_FALSE(FindExportArchiveKind("saveBlendDefinition"));
}

TEST(ExportArchives, WritesTheDecodedBytesUnchangedOverAnExistingFile) {
    TempFolder temp;
    const fs::path file = temp / "a.namz";
    WriteFileText(file, "old contents");
    // The length is given because the data holds a zero byte; without it the string would end
    // after four bytes. The CR LF at the end would expose a write in text mode.
    const std::string bytes("PK\x03\x04\x00\xFF\r\n", 8);
    // Line breaks inside the text and anything after the padding are ignored.
    std::string data = EncodeBase64({bytes.begin(), bytes.end()});
    // Position 4 lies between the first two Base64 groups. Eight bytes encode with one '=' at the
    // end, so "garbage" comes after the padding.
    data.insert(4, "\r\n");
    ASSERT_EQ(WriteExportArchive(file, data + "garbage"), ExportWriteResult::Written);
    EXPECT_EQ(ReadFileText(file), bytes);
    // One entry means that no helper file is left beside the archive.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path()), fs::directory_iterator()), 1);
}

TEST(ExportArchives, DataThatDecodesToNothingCreatesNoFileAndKeepsAnOldOne) {
    TempFolder temp;
    // A character outside the alphabet, padding alone and white space alone each yield no bytes.
    for (const std::string data : {"TW*u", "====", " \n"}) {
        EXPECT_EQ(WriteExportArchive(temp / "new.zip", data), ExportWriteResult::InvalidData) << data;
        EXPECT_FALSE(fs::exists(temp / "new.zip"));
    }
    WriteFileText(temp / "old.zip", "old");
    EXPECT_EQ(WriteExportArchive(temp / "old.zip", "TW*u"), ExportWriteResult::InvalidData);
    EXPECT_EQ(ReadFileText(temp / "old.zip"), "old");
}

TEST(ExportArchives, AFailedWriteLeavesTheReplacedFileIntact) {
    TempFolder temp;
    const fs::path file = temp / "set.tollhaven.preset";
    WriteFileText(file, "old archive");
    const std::vector<std::uint8_t> large(4096, 0x5A);
    {
        // The 4096 bytes exceed this limit of 64, so the write breaks off. The limit object lives
        // only in this block, before the old contents are read back.
        FileSizeLimit diskFull(64);
        EXPECT_EQ(WriteExportArchive(file, EncodeBase64(large)), ExportWriteResult::WriteFailed);
    }
    EXPECT_EQ(ReadFileText(file), "old archive");
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path()), fs::directory_iterator()), 1);
    // The folder "missing" does not exist, and the expected failure shows that an export does not
    // create it.
    EXPECT_EQ(WriteExportArchive(temp / "missing" / "x.zip", EncodeBase64(large)), ExportWriteResult::WriteFailed);
}

} // namespace
} // namespace guitarfx::testing
