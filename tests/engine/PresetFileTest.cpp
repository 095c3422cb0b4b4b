/*
 * Saves and loads presets in temporary folders and checks both the bytes on disk and the values
 * read back. Most tests build a Preset, write it with SavePresetFile or SavePresetsToDirectory,
 * then inspect the result through ReadAll, FolderEntries or LoadPresetFile. They pin down how
 * resource paths are stored, which directory entries count as presets, how ids become file names,
 * and that a failed save leaves the previous file as it was. Single-file calls report failure by
 * their return value, while saving a whole folder can throw.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/PresetFile.h"
#include "engine/PresetJson.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using nlohmann::json;

// Binary mode keeps line endings untouched, so results can be compared byte for byte. A file that
// cannot be opened gives the same empty string as an empty file.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // caller loads it.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> FolderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before comparison. Dot
    // files are listed too, which lets a leftover temporary file show up.
    std::sort(names.begin(), names.end());
    return names;
}

Preset PresetWithId(const std::string& id) {
    Preset preset;
    preset.id = id;
    preset.name = "Name of " + id;
    return preset;
}

TEST(PresetFileTest, SavesIntoNewFoldersTheTextFormWithoutThePeakLevel) {
    testing::TempFolder temp;
    Preset preset = PresetWithId("p");
    preset.designedPeakInputDbfs = -9.0;
    preset.tags = {"t"};
    preset.transpose = 2;
    // Only the second scene gets a node, and preset.graph stays empty, so the checks below can
    // tell the scenes apart.
    preset.scenes = {PresetScene{.id = "a", .title = "A"}, PresetScene{.id = "b", .title = "B"}};
    preset.scenes[1].graph.nodes.push_back({.id = "fx", .type = "t"});

    const fs::path file = temp / "deep" / "er" / "p.json";
    ASSERT_TRUE(SavePresetFile(preset, file));

    Preset withoutPeak = preset;
    withoutPeak.designedPeakInputDbfs.reset();
    EXPECT_EQ(ReadAll(file), SerializePreset(withoutPeak)) << "same document, no trailing newline";
    // SerializePreset itself does write the peak level, so it is the file layer that leaves it
    // out.
    EXPECT_TRUE(SerializePreset(preset).find("designedPeakInputDbfs") != std::string::npos);

    const auto loaded = LoadPresetFile(file);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->designedPeakInputDbfs.has_value());
    EXPECT_EQ(loaded->tags, preset.tags);
    EXPECT_EQ(loaded->transpose, 2);
    ASSERT_EQ(loaded->scenes.size(), 2u);
    EXPECT_EQ(loaded->scenes[1].graph.nodes.at(0).id, "fx");
    // Scene "a" was saved without nodes; the two found here are the input and output nodes added
    // for an empty graph.
    EXPECT_EQ(loaded->graph.nodes.size(), 2u) << "the working graph comes back as the first scene's";

    // The peak level is dropped on loading too, even when a file written elsewhere carries it.
    WriteText(temp / "peak.json", R"({"designedPeakInputDbfs": -3})");
    EXPECT_FALSE(LoadPresetFile(temp / "peak.json")->designedPeakInputDbfs.has_value());
}

TEST(PresetFileTest, ResourcePathsMoveWithTheFile) {
    testing::TempFolder temp;
    const fs::path first = temp / "F";
    WriteText(first / "irs" / "cab.wav", "RIFF");
    WriteText(temp / "outside" / "amp.nam", "{}");

    // Three kinds of path: "e" lies under the preset's folder and is stored relative to it, "o"
    // lies outside and stays absolute, and "u" is already relative and is stored unchanged.
    Preset preset = PresetWithId("moving");
    preset.embeddedResources.push_back({.id = "e", .type = "ir", .name = "cab", .originalPath = first / "irs" / "cab.wav"});
    preset.embeddedResources.push_back({.id = "o", .type = "nam", .name = "amp", .originalPath = temp / "outside" / "amp.nam"});
    preset.embeddedResources.push_back({.id = "u", .type = "ir", .name = "up", .originalPath = "../shared/cab.wav"});
    GraphNode cab{.id = "cab", .type = "cab-type"};
    cab.resources.push_back({.filePath = first / "irs" / "cab.wav"});
    preset.scenes = {PresetScene{.id = "s"}};
    preset.scenes[0].graph.nodes.push_back(cab);

    ASSERT_TRUE(SavePresetFile(preset, first / "moving.json"));
    const json stored = json::parse(ReadAll(first / "moving.json"));
    EXPECT_EQ(stored["embeddedResources"][0]["originalPath"], "irs/cab.wav");
    EXPECT_EQ(stored["embeddedResources"][1]["originalPath"], (temp / "outside" / "amp.nam").generic_string());
    EXPECT_EQ(stored["embeddedResources"][2]["originalPath"], "../shared/cab.wav");
    EXPECT_EQ(stored["scenes"][0]["graph"]["nodes"][0]["resources"][0]["filePath"], "irs/cab.wav");

    // Renaming F to G moves the preset and its irs folder together. "irs/cab.wav" must now resolve
    // against G, while temp/outside has not moved and its absolute path still fits.
    const fs::path second = temp / "G";
    fs::rename(first, second);
    const auto loaded = LoadPresetFile(second / "moving.json");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->embeddedResources[0].originalPath, second / "irs" / "cab.wav");
    EXPECT_TRUE(fs::exists(loaded->embeddedResources[0].originalPath));
    EXPECT_EQ(loaded->embeddedResources[1].originalPath, temp / "outside" / "amp.nam");
    // A path that climbs out with ".." is handed back as written, not joined to the preset's
    // folder.
    EXPECT_EQ(loaded->embeddedResources[2].originalPath, fs::path("../shared/cab.wav"));
    EXPECT_EQ(loaded->graph.FindNode("cab")->resources.at(0).filePath, second / "irs" / "cab.wav");
}

TEST(PresetFileTest, FilesThatAreNotPresetsLoadAsNothing) {
    testing::TempFolder temp;
    // The failures come from different stages: some texts are not JSON, some are JSON but not an
    // object, and bad-tags.json is a valid object whose tag is not a string.
    const std::pair<const char*, const char*> files[] = {
        {"empty.json", ""}, {"array.json", "[]"}, {"number.json", "42"}, {"comment.json", "{} // x"},
        {"bad-tags.json", R"({"tags": [1]})"},
    };
    for (const auto& [name, content] : files) {
        WriteText(temp / name, content);
        EXPECT_FALSE(LoadPresetFile(temp / name).has_value()) << name;
    }
    EXPECT_FALSE(LoadPresetFile(temp / "missing.json").has_value());
    EXPECT_FALSE(LoadPresetFile(temp.Path()).has_value()) << "a folder";
}

TEST(PresetFileTest, FolderListingTakesOnlyLowerCaseJsonRegularFiles) {
    testing::TempFolder temp;
    const fs::path folder = temp / "presets";
    EXPECT_TRUE(LoadPresetsFromDirectory(folder).empty()) << "missing folder";

    // Of these entries only a.json and link.json qualify. The extension match is case sensitive,
    // and ".json" has no extension in std::filesystem terms, being all stem. d.json is a directory
    // and is not searched, and number.json has the right name but no preset inside.
    ASSERT_TRUE(SavePresetFile(PresetWithId("a"), folder / "a.json"));
    ASSERT_TRUE(SavePresetFile(PresetWithId("b"), folder / "b.JSON"));
    ASSERT_TRUE(SavePresetFile(PresetWithId("c"), folder / "c.txt"));
    ASSERT_TRUE(SavePresetFile(PresetWithId("dot"), folder / ".json"));
    ASSERT_TRUE(SavePresetFile(PresetWithId("nested"), folder / "d.json" / "inner.json"));
    WriteText(folder / "number.json", "7");
    ASSERT_TRUE(SavePresetFile(PresetWithId("linked"), temp / "elsewhere" / "target.txt"));
    // A link is judged by its own name and by what it points to, so link.json counts although its
    // target ends in .txt. The dangling link must be passed over without stopping the listing.
    fs::create_symlink(temp / "elsewhere" / "target.txt", folder / "link.json");
    fs::create_symlink(temp / "nowhere.json", folder / "dangling.json");

    std::vector<std::string> ids;
    for (const auto& preset : LoadPresetsFromDirectory(folder)) {
        ids.push_back(preset.id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "linked"}));
}

TEST(PresetFileTest, SavingAFolderUsesSafeFileNames) {
    testing::TempFolder temp;
    const fs::path folder = temp / "out";
    SavePresetsToDirectory({PresetWithId("My Preset!"), PresetWithId("../escape"), PresetWithId(""),
                            PresetWithId("con")},
                           folder);
    // The order is by byte value: "M", then "_", then lower case. "con" gains an underscore
    // because it is a reserved device name on Windows.
    EXPECT_EQ(FolderEntries(folder),
              (std::vector<std::string>{"My_Preset.json", "_con.json", "escape.json", "resource.json"}));
    // Shows that "../escape" did not land one level up, beside the output folder.
    EXPECT_EQ(FolderEntries(temp.Path()), (std::vector<std::string>{"out"}));
    // Only the file name is altered; the id stored inside keeps its original text.
    EXPECT_EQ(LoadPresetFile(folder / "escape.json")->id, "../escape");

    WriteText(temp / "file", "x");
    // The target folder would have to be created beneath a regular file, and that error reaches
    // the caller as an exception.
    EXPECT_THROW(SavePresetsToDirectory({PresetWithId("x")}, temp / "file" / "sub"), fs::filesystem_error);
}

TEST(PresetFileTest, FailedSavesReportFalseAndKeepTheOldFile) {
    testing::TempFolder temp;
    const fs::path file = temp / "keep.json";
    Preset original = PresetWithId("original");
    ASSERT_TRUE(SavePresetFile(original, file));
    const std::string before = ReadAll(file);

    Preset bigger = PresetWithId("replacement");
    // 4096 characters of description push the text well past the 64-byte limit, so the write fails
    // partway. The guard object lives for this one save only.
    bigger.description = std::string(4096, 'x');
    {
        FileSizeLimit diskFull(64);
        EXPECT_FALSE(SavePresetFile(bigger, file));
    }
    EXPECT_EQ(ReadAll(file), before);

    Preset badText = PresetWithId("bad");
    // A lone 0xff byte is not UTF-8, so serializing throws; SavePresetFile turns that into false.
    badText.name = "\xff";
    EXPECT_FALSE(SavePresetFile(badText, file));
    EXPECT_EQ(ReadAll(file), before);
    // This listing has to come before the next steps, which add entries of their own to the
    // folder.
    EXPECT_EQ(FolderEntries(temp.Path()), (std::vector<std::string>{"keep.json"})) << "no temporary file left";

    // The last two failures come from the destination: first a directory already has the file's
    // name, then the parent is a regular file.
    fs::create_directory(temp / "folder.json");
    EXPECT_FALSE(SavePresetFile(original, temp / "folder.json"));
    WriteText(temp / "plain-file", "x");
    EXPECT_FALSE(SavePresetFile(original, temp / "plain-file" / "p.json"));
    EXPECT_EQ(ReadAll(temp / "plain-file"), "x");
}

} // namespace
} // namespace guitarfx
