#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "library/RemoteResourcePreview.h"
#include "library/ResourceData.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;

class RemoteResourcePreviewTest : public ::testing::Test {
protected:
    RemoteResourcePreviewTest() { fs::create_directories(folder); }

    GraphNode Cab(const std::vector<ResourceBinding>& resources) const {
        return GraphNode{.id = "cab", .type = "ir-cab", .resources = resources};
    }
    // Binds `file` in slot `index` of the node as the preview's node edit does.
    static void Bind(GraphNode& node, int index, const fs::path& file) {
        const auto slot = static_cast<std::size_t>(index);
        if (slot == node.resources.size())
            node.resources.emplace_back();
        node.resources[slot].filePath = file;
        node.resources[slot].resourceId.clear();
    }

    TempFolder temp;
    fs::path folder = temp.Path() / "temp";
    RemoteResourcePreview preview{folder};
    const PreviewPlace here{.slotId = "rig", .sceneId = "scene-1", .nodeId = "cab", .resourceIndex = 0};
    const ResourceBinding stored{.resourceType = "ir", .resourceId = "hall", .embeddedId = "e1",
                                 .parameters = {{"mix", 0.5}}};
};

TEST_F(RemoteResourcePreviewTest, EveryPreviewGetsAFileOfItsOwn) {
    const fs::path first = preview.WriteFile("abc", "ir", "one");
    EXPECT_EQ(first, folder / "preview_16654208175385433931.wav");
    EXPECT_EQ(ReadFileText(first), "one");

    // Taken on disk (an earlier run's file, a link): the next free name.
    fs::create_symlink(folder / "nowhere", folder / "preview_16654208175385433931-2.wav");
    const fs::path second = preview.WriteFile("abc", "ir", "two");
    EXPECT_EQ(second, folder / "preview_16654208175385433931-3.wav");
    EXPECT_EQ(ReadFileText(first), "one");

    // A name used once is not used again in this run, even after its file went.
    preview.DiscardFile(first);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(preview.WriteFile("abc", "ir", "three"), folder / "preview_16654208175385433931-4.wav");
    EXPECT_EQ(preview.WriteFile("", "nam", "m"), folder / "preview_14695981039346656037.nam");

    RemoteResourcePreview nowhere{temp.Path() / "missing" / "deeper"};
    EXPECT_TRUE(nowhere.WriteFile("abc", "ir", "x").empty());
}

TEST_F(RemoteResourcePreviewTest, ACancelGivesBackOnlyWhatThePreviewChangedWhereItStillHolds) {
    GraphNode node = Cab({stored});
    const GraphNode before = node;
    const fs::path first = preview.WriteFile("t", "ir", "1");
    Bind(node, 0, first);
    preview.Begin(here, "ir", first, &before);
    EXPECT_TRUE(preview.IsActive());
    EXPECT_EQ(preview.Replaced(), stored);

    // The same place again: a new file, the first goes, what was replaced stays the first's.
    const fs::path second = preview.WriteFile("t", "ir", "2");
    const GraphNode during = node;
    Bind(node, 0, second);
    ASSERT_TRUE(preview.Continues(here));
    preview.Begin(here, "ir", second, &during);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(preview.Replaced(), stored);
    EXPECT_TRUE(preview.IsBoundIn(node));

    // Another slot of the node changed meanwhile: the cancel leaves it.
    node.resources.push_back({.resourceType = "ir", .resourceId = "other"});
    GraphNode restored = node;
    ASSERT_TRUE(preview.PutBack(restored));
    EXPECT_EQ(restored.resources, (std::vector<ResourceBinding>{stored, {.resourceType = "ir", .resourceId = "other"}}));

    // A choice in the previewed slot stands: nothing to put back.
    GraphNode chosen = node;
    chosen.resources[0] = {.resourceType = "ir", .resourceId = "chosen"};
    EXPECT_FALSE(preview.PutBack(chosen));
    EXPECT_EQ(chosen.resources[0].resourceId, "chosen");

    preview.End();
    EXPECT_FALSE(preview.IsActive());
    EXPECT_FALSE(fs::exists(second));
    EXPECT_FALSE(preview.PutBack(node));
}

TEST_F(RemoteResourcePreviewTest, ASlotThePreviewAddedGoesAgain) {
    GraphNode node = Cab({stored});
    const GraphNode before = node;
    const PreviewPlace second{.slotId = "rig", .sceneId = "scene-1", .nodeId = "cab", .resourceIndex = 1};
    const fs::path file = preview.WriteFile("t", "ir", "1");
    Bind(node, 1, file);
    preview.Begin(second, "ir", file, &before);
    EXPECT_FALSE(preview.Replaced().has_value());
    ASSERT_TRUE(preview.PutBack(node));
    EXPECT_EQ(node.resources, before.resources);
}

TEST_F(RemoteResourcePreviewTest, WhatIsStoredNamesWhatThePreviewReplacedNeverItsFile) {
    GraphNode node = Cab({stored});
    const GraphNode before = node;
    const fs::path file = preview.WriteFile("t", "ir", "1");
    Bind(node, 0, file);
    preview.Begin(here, "ir", file, &before);

    Preset preset;
    preset.scenes = {{.id = "scene-1", .graph = {.nodes = {node}}}, {.id = "scene-2", .graph = {.nodes = {before}}}};
    preset.graph = preset.scenes[0].graph;
    const Preset stored = preview.StoredForm(preset);
    EXPECT_EQ(stored.graph.nodes[0].resources, before.resources);
    EXPECT_EQ(stored.scenes[0].graph.nodes[0].resources, before.resources);
    EXPECT_EQ(stored.scenes[1].graph.nodes[0].resources, before.resources);
    EXPECT_EQ(preset.graph.nodes[0].resources[0].filePath, file) << "what plays keeps the preview";
    EXPECT_TRUE(fs::exists(file));

    CompositeEffectDefinition box;
    box.innerGraph.nodes = {node};
    preview.PutBackEverywhere(box);
    EXPECT_EQ(box.innerGraph.nodes[0].resources, before.resources);
}

TEST_F(RemoteResourcePreviewTest, AnUnfinishedPreviewTakesItsFileAlong) {
    fs::path file;
    {
        RemoteResourcePreview going{folder};
        file = going.WriteFile("t", "nam", "m");
        going.Begin(here, "nam", file, nullptr);
        ASSERT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(RemoteResourcePreviewTest, OnlyFilesDirectlyInThePreviewFolderArePreviewFiles) {
    EXPECT_TRUE(preview.IsPreviewFile(folder / "preview_1.wav"));
    EXPECT_TRUE(preview.IsPreviewFile(temp.Path() / "elsewhere" / ".." / "temp" / "x.nam"));
    EXPECT_FALSE(preview.IsPreviewFile(temp.Path() / "a.wav"));
    EXPECT_FALSE(preview.IsPreviewFile(folder / ".." / "a.wav"));
    EXPECT_FALSE(preview.IsPreviewFile(folder / "deeper" / "a.wav"));
    EXPECT_FALSE(preview.IsPreviewFile({}));
}

} // namespace
} // namespace guitarfx::testing
