/*
 * Checks how resource paths are shortened when a preset is written and expanded when it is read. A
 * file below the preset's base folder is stored relative to it, and reading joins it to whatever
 * base is given then. The first tests call the path helpers directly; the later ones send nodes
 * and graphs through JSON, with and without a base folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/GraphDefinition.h"
#include "engine/PathText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void Touch(const fs::path& path) {
    // An ofstream doesn't create missing folders, so the parents have to exist before the file is
    // opened.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

TEST(PresetPathRulesTest, FilesInsideTheBaseFolderBecomeRelative) {
    testing::TempFolder temp;
    const fs::path base = temp / "presets";
    Touch(base / "cab.wav");
    Touch(base / "irs" / "room.wav");
    Touch(temp / "elsewhere" / "amp.nam");

    EXPECT_EQ(MakePresetRelativePath(base / "cab.wav", base), fs::path("cab.wav"));
    EXPECT_EQ(MakePresetRelativePath(base / "irs" / "room.wav", base), fs::path("irs/room.wav"));
    // Neither the folder nor the file exists, so a path needs no file behind it to become
    // relative.
    EXPECT_EQ(MakePresetRelativePath(base / "not-yet" / "new.wav", base), fs::path("not-yet/new.wav"));
    // Outside the base the path stays absolute rather than becoming one that starts with "..".
    EXPECT_EQ(MakePresetRelativePath(temp / "elsewhere" / "amp.nam", base), temp / "elsewhere" / "amp.nam");
    EXPECT_EQ(MakePresetRelativePath(base / "cab.wav", std::nullopt), base / "cab.wav");
    EXPECT_EQ(MakePresetRelativePath(fs::path(), base), fs::path());
}

TEST(PresetPathRulesTest, RelativePathsResolveAgainstTheBaseUnlessTheyClimb) {
    const fs::path base = "/data/presets";
    EXPECT_EQ(ResolvePresetRelativePath("irs/./room.wav", base), fs::path("/data/presets/irs/room.wav"));
    EXPECT_EQ(ResolvePresetRelativePath("../secret.wav", base), fs::path("../secret.wav"));
    // Climbing is judged on the whole path: one step down and two up ends above the base, so it
    // comes back unjoined.
    EXPECT_EQ(ResolvePresetRelativePath("irs/../../x.wav", base), fs::path("irs/../../x.wav"));
    EXPECT_EQ(ResolvePresetRelativePath("/abs/a.wav", base), fs::path("/abs/a.wav"));
    EXPECT_EQ(ResolvePresetRelativePath("room.wav", std::nullopt), fs::path("room.wav"));

    EXPECT_TRUE(ContainsParentReference("a/../b"));
    EXPECT_TRUE(ContainsParentReference(".."));
    // An absolute path gives false even with ".." inside; only relative ones are reported.
    EXPECT_FALSE(ContainsParentReference("/a/../b"));
    EXPECT_FALSE(ContainsParentReference("a/b"));
    EXPECT_FALSE(ContainsParentReference(""));
}

TEST(PresetPathRulesTest, NonAsciiPathsSurviveBothJsonForms) {
    testing::TempFolder temp;
    // Going through UTF-8 explicitly keeps the name independent of the platform's narrow path
    // encoding.
    const fs::path base = temp / PathFromUtf8("Présets ünd Tönes");
    const fs::path file = base / PathFromUtf8("Kabinett – 4×12.wav");
    Touch(file);

    GraphNode node;
    node.id = "cab";
    node.type = "x";
    node.resources.push_back({.filePath = file});

    json written;
    to_json(written, node, base);
    EXPECT_EQ(written["resources"][0]["filePath"], "Kabinett – 4×12.wav");
    GraphNode readBack;
    // Dumping and parsing again sends the name through real JSON text, not just the in-memory
    // value.
    from_json(json::parse(written.dump()), readBack, base);
    ASSERT_EQ(readBack.resources.size(), 1u);
    EXPECT_EQ(readBack.resources[0].filePath, file);
    EXPECT_TRUE(fs::exists(readBack.resources[0].filePath));

    GraphDefinition graph;
    graph.nodes.push_back(node);
    json plain;
    to_json(plain, graph);
    EXPECT_EQ(plain["nodes"][0]["resources"][0]["filePath"], PathToUtf8(file)) << "plain form stores the path as is";
    GraphDefinition plainBack;
    from_json(json::parse(plain.dump()), plainBack);
    EXPECT_EQ(plainBack.nodes[0].resources[0].filePath, file);
}

TEST(PresetPathRulesTest, MovedPresetFolderResolvesItsRelativeResourcesThere) {
    GraphNode node;
    from_json(json::parse(R"({"id":"c","type":"x","resources":[{"filePath":"irs/room.wav"}]})"), node,
              fs::path("/moved/presets"));
    // The base passed on reading decides the result, so a preset folder can move together with its
    // files.
    EXPECT_EQ(node.resources[0].filePath, fs::path("/moved/presets/irs/room.wav"));
}

} // namespace
} // namespace guitarfx
