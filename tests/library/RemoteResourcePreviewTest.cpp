/*
 * Exercises the trial of a downloaded resource in a node's slot and its undoing. A preview first
 * writes its file, the caller binds that file in the node, and Begin then receives the place, the
 * file and the node as it was before binding. From there the previewer can put the replaced
 * binding back in one node, in a whole graph or in a copy meant for storage, and End deletes the
 * running file. What each file replaced is remembered past End, so later tests undo previews that
 * are long over. The path tests decide which files count as preview files at all.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PathText.h"
#include "library/RemoteResourcePreview.h"
#include "library/ResourceData.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;

class RemoteResourcePreviewTest : public ::testing::Test {
protected:
    // The members are set up before this body runs, so the previewer is constructed while its
    // folder does not exist yet; only writing a file needs the folder.
    RemoteResourcePreviewTest() { fs::create_directories(folder); }

    GraphNode Cab(const std::vector<ResourceBinding>& resources) const {
        return GraphNode{.id = "cab", .type = "ir-cab", .resources = resources};
    }
    // Binds `file` in slot `index` of the node as the preview's node edit does.
    static void Bind(GraphNode& node, int index, const fs::path& file) {
        // The index may equal the number of bindings, which appends one. Anything larger would
        // reach past the end of the list.
        const auto slot = static_cast<std::size_t>(index);
        if (slot == node.resources.size())
            node.resources.emplace_back();
        node.resources[slot].filePath = file;
        // Clearing the id leaves the file as what the slot names. The other members, such as the
        // embedded id and the parameters, stay, so undoing has to restore the complete binding and
        // not just the path.
        node.resources[slot].resourceId.clear();
    }

    // The order of these members matters: the folder path is built from the temporary folder, and
    // the previewer from that path. Destruction runs backwards, so the previewer can still delete
    // its file before the temporary folder goes.
    TempFolder temp;
    fs::path folder = temp.Path() / "temp";
    RemoteResourcePreview preview{folder};
    const PreviewPlace here{.slotId = "rig", .sceneId = "scene-1", .nodeId = "cab", .resourceIndex = 0};
    // The embedded id and the parameter are there so that comparing with this binding fails if
    // only the type and id were restored.
    const ResourceBinding stored{.resourceType = "ir", .resourceId = "hall", .embeddedId = "e1",
                                 .parameters = {{"mix", 0.5}}};
};

TEST_F(RemoteResourcePreviewTest, EveryPreviewGetsAFileOfItsOwn) {
    // The number in the name depends on the first argument, so "abc" leads to the same base name
    // each time. The resource type picks the extension: "ir" gives .wav and "nam" gives .nam.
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

    // A folder that cannot take the file gives an empty path, which callers have to check before
    // binding it.
    RemoteResourcePreview nowhere{temp.Path() / "missing" / "deeper"};
    EXPECT_TRUE(nowhere.WriteFile("abc", "ir", "x").empty());
}

TEST_F(RemoteResourcePreviewTest, ACancelGivesBackOnlyWhatThePreviewChangedWhereItStillHolds) {
    GraphNode node = Cab({stored});
    // Copied before binding, because Begin reads from it what the slot held; afterwards the slot
    // already names the preview file.
    const GraphNode before = node;
    const fs::path first = preview.WriteFile("t", "ir", "1");
    Bind(node, 0, first);
    preview.Begin(here, "ir", first, &before);
    EXPECT_TRUE(preview.IsActive());
    EXPECT_EQ(preview.Replaced(), stored);

    // The same place again: a new file, the first goes, what was replaced stays the first's.
    const fs::path second = preview.WriteFile("t", "ir", "2");
    // This copy already has the first preview bound. Taking its slot at face value would record
    // the first preview's file as the replaced binding, and a cancel would then restore a deleted
    // file.
    const GraphNode during = node;
    Bind(node, 0, second);
    ASSERT_TRUE(preview.Continues(here));
    preview.Begin(here, "ir", second, &during);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(preview.Replaced(), stored);
    EXPECT_TRUE(preview.IsBoundIn(node));

    // Another slot of the node changed meanwhile: the cancel leaves it.
    node.resources.push_back({.resourceType = "ir", .resourceId = "other"});
    // Undoing works on a copy, so the node keeps the preview bound for the checks that follow.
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
    // The node still names the second file, yet with no preview running there is nothing to put
    // back in it.
    EXPECT_FALSE(preview.PutBack(node));
}

TEST_F(RemoteResourcePreviewTest, ASlotThePreviewAddedGoesAgain) {
    GraphNode node = Cab({stored});
    const GraphNode before = node;
    // Index 1 is one past the node's single binding, so the preview adds a slot. Nothing was
    // replaced, and undoing must remove the slot instead of leaving an empty one.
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
    // The preview is planted in the scene, in the preset's own graph and in the global chain,
    // while the second scene holds the original binding and must come through unchanged.
    preset.scenes = {{.id = "scene-1", .graph = {.nodes = {node}}}, {.id = "scene-2", .graph = {.nodes = {before}}}};
    preset.graph = preset.scenes[0].graph;
    preset.globalSignalChain = GlobalChainConfig{};
    preset.globalSignalChain->postChainGraph.nodes = {node};
    // From here on this name means the preset and hides the fixture's binding, which is why the
    // checks compare with the earlier node.
    const Preset stored = preview.StoredForm(preset);
    EXPECT_EQ(stored.globalSignalChain->postChainGraph.nodes[0].resources, before.resources);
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

// Ways a page's copy may spell a file: the same file, whatever the spelling.
std::vector<std::string> Spellings(const fs::path& file) {
    const fs::path folder = file.parent_path();
    const std::string name = PathToUtf8(file.filename());
    // Measured from the working directory, so the relative spellings below lead to the file only
    // as long as that directory does not change during the test.
    const fs::path relative = fs::relative(folder, fs::current_path());
    return {PathToUtf8(file),
            PathToUtf8(folder) + "/./" + name,
            PathToUtf8(folder) + "//" + name,
            PathToUtf8(folder / "nowhere" / ".." / file.filename()),
            PathToUtf8(folder / ".." / folder.filename() / file.filename()),
            PathToUtf8(relative / file.filename()),
            PathToUtf8(relative) + "/.//" + name};
}

// The node's id differs from the previewed one, so the binding can be recognised only by its file
// and not by its place.
GraphDefinition OneNodeNaming(const std::string& spelling, const std::vector<ResourceBinding>& behind = {}) {
    GraphNode node{.id = "other", .type = "ir-cab", .resources = {{.resourceType = "ir", .filePath = PathFromUtf8(spelling)}}};
    node.resources.insert(node.resources.end(), behind.begin(), behind.end());
    return {.nodes = {node}};
}

// The page may keep a copy from any preview of the run, also one that ended long ago: each file a
// preview wrote gives back what that preview replaced, and a slot it added goes again while every
// binding behind it keeps its index.
TEST_F(RemoteResourcePreviewTest, EveryPreviewOfTheRunGivesBackWhatItReplacedHoweverItsFileIsSpelled) {
    GraphNode node = Cab({stored});
    const GraphNode before = node;
    const fs::path first = preview.WriteFile("t", "ir", "1");
    Bind(node, 0, first);
    preview.Begin(here, "ir", first, &before);
    const GraphNode during = node;
    const fs::path second = preview.WriteFile("u", "ir", "2");
    Bind(node, 0, second);
    // The second preview starts from a node that still holds the first one's file. Both files must
    // nevertheless lead back to the stored binding.
    preview.Begin(here, "ir", second, &during);
    preview.End();

    // A later preview on a node without bindings: it replaced nothing.
    const PreviewPlace empty{.slotId = "rig", .sceneId = "scene-1", .nodeId = "cab2", .resourceIndex = 0};
    GraphNode cab2{.id = "cab2", .type = "ir-cab"};
    const GraphNode cab2Before = cab2;
    const fs::path third = preview.WriteFile("v", "ir", "3");
    Bind(cab2, 0, third);
    // This preview is not ended, so in the loops below its file is the running one and the other
    // two belong to finished previews.
    preview.Begin(empty, "ir", third, &cab2Before);

    const ResourceBinding behind{.resourceType = "ir", .resourceId = "behind"};
    for (const fs::path& ended : {first, second}) {
        for (const std::string& spelling : Spellings(ended)) {
            GraphDefinition graph = OneNodeNaming(spelling, {behind});
            // The returned list names files that could not be traced to a preview of this run, so
            // it has to be empty for these.
            EXPECT_TRUE(preview.PutBackEverywhere(graph).empty()) << spelling;
            EXPECT_EQ(graph.nodes[0].resources, (std::vector<ResourceBinding>{stored, behind})) << spelling;
            // The page's copy saved while another preview plays keeps only that one's file.
            graph = OneNodeNaming(spelling);
            preview.PutBackEverywhere(graph, RunningPreviewFile::Keep);
            EXPECT_EQ(graph.nodes[0].resources, std::vector<ResourceBinding>{stored}) << spelling;
        }
    }
    for (const std::string& spelling : Spellings(third)) {
        GraphDefinition graph = OneNodeNaming(spelling, {behind});
        preview.PutBackEverywhere(graph);
        // With a binding behind it, the added slot becomes an empty binding, and the one behind
        // stays at index 1. Below, with nothing behind it, the slot disappears altogether.
        EXPECT_EQ(graph.nodes[0].resources, (std::vector<ResourceBinding>{{}, behind})) << spelling;
        graph = OneNodeNaming(spelling);
        preview.PutBackEverywhere(graph);
        EXPECT_TRUE(graph.nodes[0].resources.empty()) << spelling;
        graph = OneNodeNaming(spelling);
        preview.PutBackEverywhere(graph, RunningPreviewFile::Keep);
        EXPECT_EQ(graph.nodes[0].resources[0].filePath, PathFromUtf8(spelling)) << "the running preview's file stays";
    }
    EXPECT_TRUE(fs::exists(third));
}

// A copy kept across a restart names files no preview of this run wrote: those bindings are left
// out, each other binding keeping its index, and the caller learns which files they named.
TEST_F(RemoteResourcePreviewTest, AFileInThePreviewFolderThatNoPreviewOfThisRunWroteIsLeftOut) {
    // Written straight to disk and not through the previewer, so the previewer has no record of
    // what it replaced.
    const fs::path earlier = folder / "preview_1.wav";
    WriteFileText(earlier, "an earlier run's");
    const fs::path outside = temp.Path() / "a.wav";
    const fs::path deeper = folder / "deeper" / "b.wav";
    const ResourceBinding kept{.resourceType = "ir", .filePath = outside};
    const ResourceBinding library{.resourceType = "ir", .resourceId = "hall"};

    // Each node shows one outcome. In the first, an empty binding holds index 0 so that the
    // library binding stays at index 1. In the second, the left-out binding is the last and is
    // dropped. In the third, the file lies in a subfolder and is not touched.
    GraphDefinition graph{.nodes = {
        GraphNode{.id = "one", .resources = {{.filePath = earlier}, library}},
        GraphNode{.id = "two", .resources = {kept, {.filePath = PathFromUtf8(PathToUtf8(folder) + "/./preview_2.wav")}}},
        GraphNode{.id = "three", .resources = {{.filePath = deeper}, kept}},
    }};
    const std::vector<fs::path> leftOut = preview.PutBackEverywhere(graph);
    // The files come in node order and in the spelling that the graph used, "/./" included.
    EXPECT_EQ(leftOut, (std::vector<fs::path>{earlier, PathFromUtf8(PathToUtf8(folder) + "/./preview_2.wav")}));
    EXPECT_EQ(graph.nodes[0].resources, (std::vector<ResourceBinding>{{}, library}));
    EXPECT_EQ(graph.nodes[1].resources, std::vector<ResourceBinding>{kept});
    EXPECT_EQ(graph.nodes[2].resources, (std::vector<ResourceBinding>{{.filePath = deeper}, kept})) << "not a preview file";
    EXPECT_EQ(ReadFileText(earlier), "an earlier run's") << "left out, not deleted";

    // The same decision for a binding outside a graph: it is emptied in place, and the outcome
    // tells the caller why.
    ResourceBinding single{.resourceType = "ir", .filePath = earlier};
    EXPECT_EQ(preview.TakeBack(single), PreviewFileOutcome::LeftOut);
    EXPECT_FALSE(single.IsSet());
    single = kept;
    EXPECT_EQ(preview.TakeBack(single), PreviewFileOutcome::Kept);
    EXPECT_EQ(single, kept);
}

TEST_F(RemoteResourcePreviewTest, AnUnfinishedPreviewTakesItsFileAlong) {
    fs::path file;
    {
        // Only the destructor ends this preview. Begin also accepts a null node, for a preview
        // that has no earlier state to record.
        RemoteResourcePreview going{folder};
        file = going.WriteFile("t", "nam", "m");
        going.Begin(here, "nam", file, nullptr);
        ASSERT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(file));
}

// Paths are judged after resolving "..", even through folders that do not exist:
// "elsewhere/../temp/x.nam" counts, while a path that starts in the folder but steps out of it
// does not. An empty path is no preview file.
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
