/*
 * Follows a multi-preset set-up from the live mixer to disk and back. Capturing reads the mixer
 * into a CompositePreset, saving writes that as JSON under a file name derived from its id, and
 * loading parses it again with defaults and range limits. Restoring then hands each slot's preset
 * id to a callback that fills the mixer. The id ties save, load and delete together, so much of
 * the testing is about ids that would otherwise end up in one file.
 */
#include "storage/CompositePresetFiles.h"

#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/MultiPresetMixer.h"
#include "engine/Preset.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;

// Equals 2023-11-14T22:13:20Z. Generated ids end in these seconds and the JSON holds the date
// form, so a fixed time makes both predictable.
const auto FixedNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

Preset EmptyPreset(const std::string& id) {
    Preset preset;
    preset.id = id;
    preset.name = id;
    preset.NormalizeScenes();
    return preset;
}

class CompositePresetFilesTest : public ::testing::Test {
protected:
    testing::TempFolder temp;
    // This is just a path, built from temp, which therefore has to be declared first. The folder
    // does not exist until a save or a test creates it.
    fs::path folder = GetCompositePresetsFolder(temp.Path());
};

TEST_F(CompositePresetFilesTest, SaveCapturesTheMixerUnderANameAndTheSeconds) {
    MultiPresetMixer mixer;
    ASSERT_TRUE(mixer.AddActivePreset(EmptyPreset("a"), "a", "A"));
    ASSERT_TRUE(mixer.AddActivePreset(EmptyPreset("b"), "b", "B"));
    // Slot b gets its own mix and pan while slot a keeps 1.0 and 0.0, so values written to the
    // wrong slot would show. The fractions used are exact in binary, which lets the JSON be
    // compared with plain equality.
    mixer.SetPresetMix("b", 0.25);
    mixer.SetPresetPan("b", -0.5);
    mixer.SetPresetMute("a", true);
    mixer.masterGain.store(0.5);
    mixer.limiterEnabled.store(true);

    // The empty fourth argument asks for a generated id: the space in "My Rig" becomes an
    // underscore and the seconds follow.
    const CompositePreset preset = CaptureCompositePreset(mixer, "My Rig", "two amps", "", FixedNow);
    EXPECT_EQ(preset.id, "My_Rig_1700000000");
    ASSERT_TRUE(SaveCompositePresetFile(preset, folder));

    // An id with capitals is no plain lower-case name: its file carries the id's hash.
    const fs::path file = GetCompositePresetFilePath("My_Rig_1700000000", folder);
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_TRUE(file.filename().string().starts_with("My_Rig_1700000000-")) << file;
    const std::string text = testing::ReadFileText(file);
    EXPECT_NE(text.back(), '\n');
    // Comparing parsed values ignores key order and spacing. The indentation is therefore checked
    // separately, on the first four characters of the text.
    EXPECT_EQ(json::parse(text), json::parse(R"({
        "id": "My_Rig_1700000000", "name": "My Rig", "description": "two amps", "tags": [],
        "createdAt": "2023-11-14T22:13:20Z", "modifiedAt": "2023-11-14T22:13:20Z",
        "masterGain": 0.5, "limiterEnabled": true,
        "slots": [
          {"slotId": "a", "presetId": "a", "mix": 1.0, "pan": 0.0, "mute": true, "solo": false},
          {"slotId": "b", "presetId": "b", "mix": 0.25, "pan": -0.5, "mute": false, "solo": false}
        ]})"));
    EXPECT_EQ(text.substr(0, 4), "{\n  ");

    const auto loaded = LoadCompositePresetFile("My_Rig_1700000000", folder);
    ASSERT_TRUE(loaded);
    // Comparing the JSON forms checks every field that gets written without listing them here.
    EXPECT_EQ(CompositePresetToJson(*loaded), CompositePresetToJson(preset));

    // A given id is kept, so a save under it replaces that set-up.
    EXPECT_EQ(CaptureCompositePreset(mixer, "Other", "", "My_Rig_1700000000", FixedNow).id, "My_Rig_1700000000");
}

// Names saved in the same second whose safe forms agree each get a set-up of their own; none
// replaces another's file.
TEST_F(CompositePresetFilesTest, NewSetUpsOfTheSameSecondNeverShareAFile) {
    // The order of the cases matters, because a suffix depends on what is already saved. The two
    // Japanese names and "!!!" have no usable characters and fall back to "resource", so they get
    // the plain id, then -2, then -3. "My Rig" and "My_Rig" clean to the same text, so the second
    // gets -2.
    MultiPresetMixer mixer;
    ASSERT_TRUE(mixer.AddActivePreset(EmptyPreset("a"), "a", "A"));
    const struct {
        const char* name;
        const char* id;
    } cases[] = {
        {"ギター", "resource_1700000000"},
        {"ベース", "resource_1700000000-2"},
        {"!!!", "resource_1700000000-3"},
        {"My Rig", "My_Rig_1700000000"},
        {"My_Rig", "My_Rig_1700000000-2"},
        {"Solo", "Solo_1700000000"},
    };
    for (const auto& c : cases) {
        // The folder argument lets the capture see which ids are taken. Each set-up has to be
        // saved before the next capture, or the same id would be handed out again.
        const CompositePreset preset = CaptureCompositePreset(mixer, c.name, "", "", FixedNow, folder);
        EXPECT_EQ(preset.id, c.id) << c.name;
        ASSERT_TRUE(SaveCompositePresetFile(preset, folder)) << c.name;
    }
    // Loading waits until all the saves are done, so a file overwritten by a later case would show
    // up with the wrong name.
    for (const auto& c : cases) {
        const auto loaded = LoadCompositePresetFile(c.id, folder);
        ASSERT_TRUE(loaded) << c.id;
        EXPECT_EQ(loaded->name, c.name) << c.id;
    }
    EXPECT_EQ(ListCompositePresets(folder).size(), std::size(cases));

    // Without a folder to look in, and for a given id, nothing is stepped around.
    EXPECT_EQ(CaptureCompositePreset(mixer, "ベース", "", "", FixedNow).id, "resource_1700000000");
    EXPECT_EQ(CaptureCompositePreset(mixer, "Other", "", "My_Rig_1700000000", FixedNow, folder).id, "My_Rig_1700000000");
}

TEST_F(CompositePresetFilesTest, ReadingDefaultsMissingKeysAndRefusesWrongTypes) {
    // Unknown keys such as "extra" are ignored, so a file with additional fields still loads.
    const auto empty = ParseCompositePreset(R"({"name": "Bare", "extra": 1})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->name, "Bare");
    EXPECT_TRUE(empty->slots.empty());
    EXPECT_EQ(empty->masterGain, 1.0);
    EXPECT_FALSE(empty->limiterEnabled);

    const auto slotDefaults = ParseCompositePreset(R"({"slots": [{"presetId": "p"}]})");
    ASSERT_TRUE(slotDefaults);
    ASSERT_EQ(slotDefaults->slots.size(), 1u);
    EXPECT_EQ(slotDefaults->slots[0].mix, 1.0);
    // A missing slotId stays empty; it is not filled in from presetId.
    EXPECT_EQ(slotDefaults->slots[0].slotId, "");

    // One value of the wrong type refuses the whole document, even deep inside a slot or tag list.
    // Nothing is converted: 1 is not a bool, true is not a number and "1" is not a gain. A comment
    // after the JSON is refused too.
    for (const char* text : {"[]", "not json", R"({"name": 3})", R"({"slots": {}})", R"({"slots": [1]})",
                             R"({"slots": [{"mute": 1}]})", R"({"slots": [{"mix": true}]})", R"({"tags": [1]})",
                             R"({"masterGain": "1"})", R"({"limiterEnabled": 1})", R"({"a": 1} // note)"}) {
        EXPECT_FALSE(ParseCompositePreset(text)) << text;
    }
}

TEST_F(CompositePresetFilesTest, RestoredValuesStayInThePlayableRange) {
    struct Case {
        const char* text;
        double masterGain;
        double mix;
        double pan;
    };
    // Out-of-range numbers are pulled to the nearest limit, not refused: mix 3 becomes 1 and -1
    // becomes 0, pan 7 becomes 1 and -7 becomes -1. The last case lies inside every range and must
    // come back unchanged.
    for (const Case& c : {Case{R"({"masterGain": 100, "slots": [{"mix": 3, "pan": 7}]})", MaxCompositeMasterGain, 1.0, 1.0},
                          Case{R"({"masterGain": -2, "slots": [{"mix": -1, "pan": -7}]})", 0.0, 0.0, -1.0},
                          Case{R"({"masterGain": 2, "slots": [{"mix": 0.5, "pan": 0.25}]})", 2.0, 0.5, 0.25}}) {
        const auto preset = ParseCompositePreset(c.text);
        ASSERT_TRUE(preset) << c.text;
        EXPECT_EQ(preset->masterGain, c.masterGain) << c.text;
        EXPECT_EQ(preset->slots.at(0).mix, c.mix) << c.text;
        EXPECT_EQ(preset->slots.at(0).pan, c.pan) << c.text;
    }
}

TEST_F(CompositePresetFilesTest, FilePathsStayInTheirFolder) {
    // An empty path is the answer for an id that can have no file, and callers have to check for
    // it.
    EXPECT_EQ(GetCompositePresetFilePath("", folder), fs::path());
    EXPECT_EQ(GetCompositePresetFilePath("a..b", folder), fs::path());
    // Both ids clean to My_Rig, so the cleaned text alone cannot serve as the file name.
    EXPECT_NE(GetCompositePresetFilePath("My Rig", folder), GetCompositePresetFilePath("My_Rig", folder));
    EXPECT_NE(GetCompositePresetFilePath("!!!", folder), GetCompositePresetFilePath("???", folder));
    EXPECT_EQ(GetCompositePresetFilePath("rig", folder), folder / "rig.composite.json");
    // The id has 251 characters and the ending .composite.json adds 15, making 266. The name has
    // to be shortened to fit the 255 that common file systems allow.
    EXPECT_LE(GetCompositePresetFilePath(std::string(240, 'a') + "_1700000000", folder).filename().string().size(), 255u);
    // Joining a folder with an absolute path drops the folder, and ".." climbs out of it. Each of
    // these ids must give either no path or a file directly in the folder.
    for (const char* id : {"../../etc/x", "/abs/y", "a\\b", "..", "."}) {
        const fs::path path = GetCompositePresetFilePath(id, folder);
        EXPECT_TRUE(path.empty() || path.parent_path() == folder) << id << " -> " << path;
    }

    CompositePreset unnamed;
    unnamed.id = "a..b";
    // The id has to be refused before the folder is made, as the next check shows.
    EXPECT_FALSE(SaveCompositePresetFile(unnamed, folder));
    EXPECT_FALSE(fs::exists(folder)) << "nothing is created for an id without a file";
}

TEST_F(CompositePresetFilesTest, SaveFailsWhenTheFolderCannotBeMade) {
    // A regular file now sits where the folder should be, so the directory cannot be created. The
    // save has to report that as false; an exception would fail the test.
    testing::WriteFileText(folder, "a file in the way");
    CompositePreset preset;
    preset.id = "x";
    EXPECT_FALSE(SaveCompositePresetFile(preset, folder));
}

TEST_F(CompositePresetFilesTest, ListTakesOnlyReadableCompositeFiles) {
    // The folder does not exist yet, and that counts as an empty list instead of an error.
    EXPECT_TRUE(ListCompositePresets(folder).empty());
    CompositePreset preset;
    preset.id = "good";
    ASSERT_TRUE(SaveCompositePresetFile(preset, folder));
    // Each entry fails for a different reason: no .composite part, an ending in the wrong case,
    // broken JSON, a wrong type inside valid JSON, and a directory whose name fits. One bad entry
    // must not stop the good one from being listed.
    testing::WriteFileText(folder / "x.json", R"({"id": "plain"})");
    testing::WriteFileText(folder / "x.composite.JSON", R"({"id": "upper"})");
    testing::WriteFileText(folder / "broken.composite.json", "{");
    testing::WriteFileText(folder / "wrong.composite.json", R"({"slots": 1})");
    fs::create_directories(folder / "dir.composite.json");

    const auto presets = ListCompositePresets(folder);
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0].id, "good");
}

TEST_F(CompositePresetFilesTest, RemoveSucceedsOnceAndUnknownIdsLoadNothing) {
    CompositePreset preset;
    preset.id = "rig";
    ASSERT_TRUE(SaveCompositePresetFile(preset, folder));
    EXPECT_TRUE(DeleteCompositePresetFile("rig", folder));
    EXPECT_FALSE(DeleteCompositePresetFile("rig", folder));
    EXPECT_FALSE(DeleteCompositePresetFile("", folder));
    EXPECT_FALSE(LoadCompositePresetFile("rig", folder));
    EXPECT_FALSE(LoadCompositePresetFile("", folder));
}

// Ids that clean alike, or look like another id's file name, keep a file each; a remove takes only
// its own. A file an earlier version wrote under the plainly cleaned id still belongs to its id.
TEST_F(CompositePresetFilesTest, EveryIdKeepsAFileOfItsOwn) {
    // The pairs collide in different ways. The first two hold a single non-ASCII letter each, "a
    // b" and "a_b" clean to the same text, "My Rig" and "my_rig" would meet on a file system that
    // ignores case, and the two long ids differ just in the last character, which shortening could
    // cut off.
    const std::string ids[] = {"\xc3\x84", "\xc3\x96", "a b", "a_b", "a_b-e63f991904833892", "My Rig", "my_rig",
                               std::string(240, 'a') + "1", std::string(240, 'a') + "2"};
    for (const std::string& id : ids) {
        CompositePreset preset;
        preset.id = id;
        preset.name = "name of " + id;
        ASSERT_TRUE(SaveCompositePresetFile(preset, folder)) << id;
    }
    // A smaller count would mean that one save had overwritten another's file.
    EXPECT_EQ(ListCompositePresets(folder).size(), std::size(ids));
    ASSERT_TRUE(DeleteCompositePresetFile("a b", folder));
    for (const std::string& id : ids) {
        const auto loaded = LoadCompositePresetFile(id, folder);
        if (id == "a b") {
            EXPECT_FALSE(loaded);
            continue;
        }
        ASSERT_TRUE(loaded) << id;
        EXPECT_EQ(loaded->name, "name of " + id);
    }

    // Written as before: "a b" in a_b.composite.json. It loads and saves in place under its id, and
    // a save of "a_b" moves it to its own name instead of writing over it.
    fs::remove_all(folder);
    fs::create_directories(folder);
    testing::WriteFileText(folder / "a_b.composite.json", R"({"id": "a b", "name": "Old"})");
    const auto old = LoadCompositePresetFile("a b", folder);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->name, "Old");
    // Ownership is decided by the id stored inside the file, not by its name, so a matching file
    // name is not enough to load it.
    EXPECT_FALSE(LoadCompositePresetFile("a_b", folder)) << "the file is not a_b's";
    CompositePreset renamed = *old;
    renamed.name = "Old, renamed";
    ASSERT_TRUE(SaveCompositePresetFile(renamed, folder));
    // Still one file: the save found the old one and updated it, where writing to a new name would
    // have left a stale copy behind.
    EXPECT_EQ(ListCompositePresets(folder).size(), 1u);
    CompositePreset plain;
    plain.id = "a_b";
    plain.name = "New";
    // This id needs the file name that "a b" still occupies. The old set-up has to be moved before
    // the new one is written, or it would be lost.
    ASSERT_TRUE(SaveCompositePresetFile(plain, folder));
    EXPECT_EQ(ListCompositePresets(folder).size(), 2u);
    EXPECT_EQ(LoadCompositePresetFile("a b", folder)->name, "Old, renamed");
    EXPECT_EQ(LoadCompositePresetFile("a_b", folder)->name, "New");
    ASSERT_TRUE(DeleteCompositePresetFile("a_b", folder));
    EXPECT_EQ(LoadCompositePresetFile("a b", folder)->name, "Old, renamed");
}

TEST_F(CompositePresetFilesTest, RestoreLoadsEverySlotItCanAndSkipsTheRest) {
    const auto preset = ParseCompositePreset(R"({
        "masterGain": 50, "limiterEnabled": true,
        "slots": [{"presetId": "a", "mix": 0.3, "pan": 0.4, "solo": true},
                  {"presetId": "gone"},
                  {"presetId": "b", "mute": true}]})");
    ASSERT_TRUE(preset);
    MultiPresetMixer mixer;
    // The callback puts the preset into the mixer and reports whether that worked. It passes on no
    // mix, pan, mute or solo, so the restore has to apply those to the slot itself. "gone" is
    // turned down before the mixer is touched.
    const auto restore = RestoreCompositePreset(*preset, mixer, [&](const std::string& id) {
        return id != "gone" && mixer.AddActivePreset(EmptyPreset(id), id, id);
    });
    EXPECT_THAT(restore.loaded, ElementsAre("a", "b"));
    EXPECT_THAT(restore.skipped, ElementsAre("gone"));
    EXPECT_THAT(mixer.GetActivePresetIds(), ElementsAre("a", "b"));
    const auto a = mixer.GetPresetSlotInfo("a");
    ASSERT_TRUE(a);
    EXPECT_DOUBLE_EQ(a->mix, 0.3);
    EXPECT_DOUBLE_EQ(a->pan, 0.4);
    EXPECT_TRUE(a->solo);
    // Slot b comes after the one that failed, so its mute shows that a skipped slot neither ends
    // the restore nor shifts the settings of later slots.
    EXPECT_TRUE(mixer.GetPresetSlotInfo("b")->mute);
    // The 50 in the text is above the limit and arrives in the mixer as the maximum.
    EXPECT_EQ(mixer.masterGain.load(), MaxCompositeMasterGain);
    EXPECT_TRUE(mixer.limiterEnabled.load());
}

} // namespace
} // namespace guitarfx
