/*
 * Checks the limits on how far nested composites may expand: 16 levels deep and 2048 nodes in
 * total. The fixture fills a library with chains that grow in depth and fans that grow in node
 * count, and a registered factory counts the leaf effects it creates. The tests send these through
 * SignalGraph, the standalone checks and the processor constructor. They expect a refusal to come
 * before any leaf is created and to leave an existing graph usable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/CompositeEffectLibrary.h"
#include "engine/CompositeEffectProcessor.h"
#include "engine/CompositeExpansion.h"
#include "engine/SignalGraph.h"
#include "tests/engine/CompositeTestSupport.h"

namespace guitarfx {
namespace {

using testing::kCompositeInnerKey;
using testing::MakeComposite;
using testing::MakeNode;
using testing::SeriesGraph;

// Separate from kCompositeInnerKey so that the fixture can register its own counting factory for
// it.
constexpr const char* kCountedKey = "test-expansion-counted";

std::string Composite(const std::string& id) { return kCompositeTypePrefix + id; }

// The text of the bound error the call throws; empty when it throws none.
template <typename Call>
std::string BoundError(Call&& call) {
    // Catches the bound error alone. Another exception type passes through and fails the test
    // instead of looking like a refusal.
    try {
        call();
    } catch (const CompositeBoundError& error) {
        return error.what();
    }
    return {};
}

// "nest1" holds one counted node and "nestK" holds one "nest(K-1)"; "fan0" holds one counted node
// and "fanK" four "fan(K-1)", so a fanK node expands to 1 + 4 * (a fan(K-1) node) nodes: fan4 597,
// fan5 2389.
class CompositeExpansionTest : public ::testing::Test {
protected:
    void SetUp() override {
        EffectDefinition counted;
        counted.type = kCountedKey;
        // The factory captures this fixture, so the registration must not outlive it; TearDown
        // removes it. The counter goes up once per leaf effect created.
        EffectRegistry::Instance().Register(kCountedKey, counted, [this] {
            ++created;
            return std::make_unique<testing::CompositeInnerEffect>();
        });
        library.AddOrUpdateDefinition(MakeComposite("nest1", SeriesGraph({MakeNode("g", kCountedKey)})));
        // The chain runs well past the limit of 16, so the tests can try the last accepted depth,
        // the first refused one and a far deeper one.
        for (int level = 2; level <= 40; ++level) {
            library.AddOrUpdateDefinition(MakeComposite(
                "nest" + std::to_string(level), SeriesGraph({MakeNode("n", Composite("nest" + std::to_string(level - 1)))})));
        }
        library.AddOrUpdateDefinition(MakeComposite("fan0", SeriesGraph({MakeNode("g", kCountedKey)})));
        for (int level = 1; level <= 8; ++level) {
            const std::string below = Composite("fan" + std::to_string(level - 1));
            library.AddOrUpdateDefinition(
                MakeComposite("fan" + std::to_string(level), SeriesGraph({MakeNode("a", below), MakeNode("b", below),
                                                                           MakeNode("c", below), MakeNode("d", below)})));
        }
    }
    void TearDown() override { EffectRegistry::Instance().Unregister(kCountedKey); }

    // Node ids come from the position, "node0", "node1" and so on, so the same composite may be
    // listed several times without its ids colliding.
    static GraphDefinition Using(const std::vector<std::string>& compositeIds) {
        std::vector<GraphNode> nodes;
        for (const std::string& id : compositeIds) {
            nodes.push_back(MakeNode("node" + std::to_string(nodes.size()), Composite(id)));
        }
        return SeriesGraph(std::move(nodes));
    }

    testing::ScopedInnerEffect innerEffect;
    // Tests that read this set it to zero for each case, since the fixture lives across all the
    // cases of one test.
    int created = 0;
    CompositeEffectLibrary library;
};

TEST_F(CompositeExpansionTest, NestingUpToSixteenLevelsBuildsAndDeeperIsRefusedNamingTheBound) {
    struct Case {
        const char* outermost;
        bool refused;
    };
    for (const Case& c : {Case{"nest1", false}, Case{"nest16", false}, Case{"nest17", true}, Case{"nest40", true}}) {
        SCOPED_TRACE(c.outermost);
        created = 0;
        SignalGraph graph;
        // The same composite goes through three entry points, which must agree to the letter. The
        // enclosing graph adds no level of its own: a node using "nest16" is accepted, just like
        // the definition checked alone.
        const std::string error = BoundError([&] { graph.SetDefinition(Using({c.outermost})); });
        const std::string definitionError =
            BoundError([&] { CheckCompositeExpansion(*library.FindDefinition(c.outermost)); });
        const std::string processorError =
            BoundError([&] { CompositeEffectProcessor{*library.FindDefinition(c.outermost)}; });
        if (!c.refused) {
            // The joined text is empty only when none of the three calls was refused.
            EXPECT_EQ(error + definitionError + processorError, "");
            EXPECT_TRUE(graph.IsValid());
            EXPECT_EQ(created, 2); // one in the graph, one in the processor built alone
            continue;
        }
        EXPECT_NE(error.find("more than 16 levels"), std::string::npos) << error;
        // The message must begin its chain at the outermost composite, for example "nest17 -> ",
        // so that a user can tell which one to change.
        EXPECT_NE(error.find(std::string(c.outermost) + " -> "), std::string::npos) << error;
        EXPECT_EQ(definitionError, error);
        EXPECT_EQ(processorError, error);
        EXPECT_EQ(created, 0) << "refused before anything was built";
    }
}

TEST_F(CompositeExpansionTest, NodesAreCountedAcrossEveryLevelAndEveryUse) {
    struct Case {
        std::vector<std::string> composites;
        bool refused;
    };
    // Repeated uses add up: three "fan4" nodes make 3 * 597 = 1791 and fit within 2048, while a
    // fourth brings 2388 and is refused. Counting a shared definition once would let that through.
    const Case cases[] = {
        {{"fan4"}, false},
        {{"fan4", "fan4", "fan4"}, false}, // 1791 nodes
        {{"fan4", "fan4", "fan4", "fan4"}, true}, // 2388
        {{"fan5"}, true},
        {{"fan8"}, true}, // 87,381 nodes: the count stops at the bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.composites.size());
        created = 0;
        SignalGraph graph;
        const std::string error = BoundError([&] { graph.SetDefinition(Using(c.composites)); });
        if (!c.refused) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(graph.IsValid());
            continue;
        }
        EXPECT_EQ(error, "the graph expands to more than 2048 nodes across its composite effects");
        EXPECT_EQ(created, 0) << "refused before anything was built";
    }
    // A definition checked without a graph obeys the same bound: "fan4" holds four "fan3" nodes of
    // 149 each, 596 in all, while "fan5" holds 4 * 597 = 2388.
    EXPECT_EQ(BoundError([&] { CheckCompositeExpansion(*library.FindDefinition("fan4")); }), "");
    EXPECT_NE(BoundError([&] { CheckCompositeExpansion(*library.FindDefinition("fan5")); }), "");
}

// The bound is inclusive: kMaxExpandedNodes nodes pass and one more throws. The nodes need no
// edges, because the check is called directly and no graph is built.
TEST_F(CompositeExpansionTest, APlainGraphMayHoldExactlyTheBound) {
    GraphDefinition graph;
    for (std::size_t i = 0; i < kMaxExpandedNodes; ++i) {
        graph.nodes.push_back(MakeNode("n" + std::to_string(i), kCompositeInnerKey));
    }
    EXPECT_NO_THROW(CheckGraphExpansion(graph));
    graph.nodes.push_back(MakeNode("one-more", kCompositeInnerKey));
    EXPECT_THROW(CheckGraphExpansion(graph), CompositeBoundError);
}

TEST_F(CompositeExpansionTest, ARefusedDefinitionLeavesTheGraphAsItWas) {
    SignalGraph graph;
    graph.Build(Using({"fan1"}), 48000.0, 64);
    ASSERT_TRUE(graph.IsValid());
    EXPECT_THROW(graph.SetDefinition(Using({"fan8"})), CompositeBoundError);
    // The refused Build asks for a different rate and block size. The block size must still be 64
    // afterwards, so the check has to come before the new settings are stored.
    EXPECT_THROW(graph.Build(Using({"nest40"}), 96000.0, 4096), CompositeBoundError);
    EXPECT_TRUE(graph.IsValid());
    EXPECT_EQ(graph.GetBlockSize(), 64);
    EXPECT_NE(graph.GetNodeProcessor("node0"), nullptr);
}

// A composite that reaches itself stays one pass-through node, as the build makes it, at any depth.
TEST_F(CompositeExpansionTest, CompositesThatReachThemselvesCountAsOneNode) {
    // "loop" is one level and "nest15" adds 15, which reaches the limit of 16 exactly. The "self"
    // node must not be followed, or the depth would never end.
    library.AddOrUpdateDefinition(MakeComposite("loop", SeriesGraph({MakeNode("self", Composite("loop")),
                                                                      MakeNode("deep", Composite("nest15"))})));
    EXPECT_NO_THROW(CheckCompositeExpansion(*library.FindDefinition("loop")));
    SignalGraph graph;
    graph.SetDefinition(Using({"loop"}));
    EXPECT_TRUE(graph.IsValid());
    // Adding the same id again replaces the definition. With "nest16" inside, the depth is 1 + 16
    // = 17, so the self-reference does not exempt the rest of the composite from the limit.
    library.AddOrUpdateDefinition(MakeComposite("loop", SeriesGraph({MakeNode("self", Composite("loop")),
                                                                      MakeNode("deep", Composite("nest16"))})));
    EXPECT_THROW(graph.SetDefinition(Using({"loop"})), CompositeBoundError);
}

} // namespace
} // namespace guitarfx
