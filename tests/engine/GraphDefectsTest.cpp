/*
 * Checks which graphs are refused as not runnable and that the refusal names the edge or id
 * concerned. One table of changes to a sound two-node chain feeds both tests: the first asks
 * FindGraphDefect directly, the second hands the broken graphs to MultiPresetMixer and expects the
 * same text in the exception. Both keep the inner effect registered throughout, since the chain's
 * nodes use its key.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/GraphDefects.h"
#include "engine/GraphNodeDefaults.h"
#include "engine/MultiPresetMixer.h"
#include "engine/Preset.h"
#include "tests/engine/CompositeTestSupport.h"

namespace guitarfx {
namespace {

using testing::kCompositeInnerKey;
using testing::MakeEdge;
using testing::MakeNode;
using testing::SeriesGraph;

// input -> a -> b -> output, then changed by the case.
GraphDefinition Chain() {
    GraphDefinition graph = SeriesGraph({MakeNode("a", kCompositeInnerKey), MakeNode("b", kCompositeInnerKey)});
    // SeriesGraph names the terminals in edges only; without their nodes, the unchanged chain
    // would itself have edges to missing nodes.
    EnsureInputOutputNodes(graph);
    return graph;
}

struct DefectCase {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(GraphDefinition&);
    // Empty means runnable; otherwise this is the exact message.
    std::optional<std::string> defect;
};

const DefectCase kDefectCases[] = {
    {"a runnable chain", [](GraphDefinition&) {}, std::nullopt},
    {"a branch that ends nowhere is still runnable",
     [](GraphDefinition& g) {
         g.nodes.push_back(MakeNode("side", kCompositeInnerKey));
         g.edges.push_back(MakeEdge("a", "side"));
     },
     std::nullopt},
    {"an edge to a missing node", [](GraphDefinition& g) { g.edges.push_back(MakeEdge("b", "ghost")); },
     "the edge from \"b\" to \"ghost\" names no node \"ghost\""},
    {"an edge from a missing node", [](GraphDefinition& g) { g.edges.push_back(MakeEdge("ghost", "a")); },
     "the edge from \"ghost\" to \"a\" names no node \"ghost\""},
    {"two nodes with one id", [](GraphDefinition& g) { g.nodes.push_back(MakeNode("a", kCompositeInnerKey)); },
     "two nodes have the id \"a\""},
};

TEST(GraphDefectsTest, EachDefectIsNamed) {
    testing::ScopedInnerEffect inner;
    for (const DefectCase& c : kDefectCases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, so changes do not pile up.
        GraphDefinition graph = Chain();
        c.change(graph);
        EXPECT_EQ(FindGraphDefect(graph), c.defect);
    }
}

// The slot a broken preset would get played silence; it is refused and what plays stays.
TEST(GraphDefectsTest, TheMixerRefusesABrokenPresetAndKeepsItsSlots) {
    testing::ScopedInnerEffect inner;
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 64);
    Preset playing;
    playing.graph = Chain();
    ASSERT_TRUE(mixer.AddActivePreset(playing, "playing", "Playing"));
    for (const DefectCase& c : kDefectCases) {
        // A runnable case would be accepted and take a second slot, which the check on the ids
        // below would report.
        if (!c.defect) {
            continue;
        }
        SCOPED_TRACE(c.name);
        Preset broken;
        broken.graph = Chain();
        c.change(broken.graph);
        try {
            mixer.AddActivePreset(broken, "broken", "Broken");
            // Reached only if nothing was thrown. The try block is used because the message is
            // checked as well as the type.
            ADD_FAILURE() << "not refused";
        } catch (const GraphDefectError& error) {
            EXPECT_EQ(error.what(), *c.defect);
        }
        // The mixer is shared by all cases, so a slot left behind by one refusal would show up
        // here.
        EXPECT_EQ(mixer.GetActivePresetIds(), std::vector<std::string>{"playing"});
    }
}

} // namespace
} // namespace guitarfx
