/*
 * Checks an effect that is itself a small graph of effects, driven both directly and as a node of
 * an enclosing SignalGraph. The tests build a definition from nodes in series, then either
 * construct a CompositeEffectProcessor from it or add it to a CompositeEffectLibrary and refer to
 * it by a "composite:" node type. They compare what the outside reports with what the inner
 * effects recorded. Prepare comes before Process, and resources handed over earlier wait for it. A
 * definition that a node type names is added to the library before the graph or composite using it
 * is built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/CompositeEffectLibrary.h"
#include "engine/CompositeEffectProcessor.h"
#include "engine/SignalGraph.h"
#include "tests/engine/CompositeTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::CompositeInnerEffect;
using testing::kCompositeInnerKey;
using testing::MakeComposite;
using testing::MakeEdge;
using testing::MakeNode;
using testing::SeriesGraph;

// Frames per block. The buffers are sized by it and Prepare receives it, so a Process call with a
// larger count would run past the vectors.
constexpr int kBlock = 32;

// Reaches through the composite to the live effect on an inner node. A missing node or one of
// another class, such as a pass-through, makes the cast yield null; throwing then fails the test
// with the node id instead of dereferencing null.
CompositeInnerEffect& Inner(const CompositeEffectProcessor& composite, const std::string& nodeId) {
    auto* effect = dynamic_cast<CompositeInnerEffect*>(composite.GetInnerGraph().GetNodeProcessor(nodeId));
    if (effect == nullptr) {
        throw std::logic_error("no inner effect at " + nodeId);
    }
    return *effect;
}

// The range is stored as given, without ordering the two bounds, which lets a test build an
// inverted one.
ExposedParameter Exposed(std::string paramId, std::string nodeId, std::string key, double minValue, double maxValue,
                         double defaultValue) {
    ExposedParameter parameter;
    parameter.paramId = std::move(paramId);
    parameter.nodeId = std::move(nodeId);
    parameter.nodeParamKey = std::move(key);
    parameter.minValue = minValue;
    parameter.maxValue = maxValue;
    parameter.defaultValue = defaultValue;
    return parameter;
}

ExposedResource Slot(std::string nodeId, std::string type) {
    ExposedResource resource;
    // Has to run before nodeId is moved from on the next line. Slot("cab", "ir") gets the resource
    // id "cab-slot".
    resource.resourceId = nodeId + "-slot";
    resource.nodeId = std::move(nodeId);
    resource.resourceType = std::move(type);
    return resource;
}

ResourceBinding Binding(std::string type, std::string id) {
    ResourceBinding binding;
    binding.resourceType = std::move(type);
    binding.resourceId = std::move(id);
    return binding;
}

// gtest constructs a new fixture for each test, so innerEffect exists before the body starts and
// is destroyed after the body's local composites and graphs.
class CompositeEffectProcessorTest : public ::testing::Test {
protected:
    testing::ScopedInnerEffect innerEffect;
};

TEST_F(CompositeEffectProcessorTest, ExposedParametersAreClampedOntoTheirInnerNode) {
    auto definition = MakeComposite("clamp", SeriesGraph({MakeNode("g", kCompositeInnerKey)}));
    // "level" and "inverted" drive the same inner key, so a write through either replaces the
    // other's value. "ghost" names a node the graph lacks, and constructing the composite must
    // tolerate that.
    definition.exposedParams = {Exposed("level", "g", "factor", 0.0, 10.0, 2.5),
                                Exposed("inverted", "g", "factor", 10.0, 0.0, 1.0),
                                Exposed("ghost", "missing", "factor", 0.0, 10.0, 0.0)};
    CompositeEffectProcessor composite(definition);

    struct Case {
        const char* key;
        double value;
        double expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The inverted range has minimum 10 and maximum 0. The expected values follow from testing the
    // upper bound first: 5 and 20 exceed 0 and become 0, while -1 does not, but lies below 10 and
    // becomes 10. NaN, which fails ordinary comparisons, has to land on the minimum.
    for (const Case& c : {Case{"level", 15.0, 10.0}, Case{"level", -3.0, 0.0}, Case{"level", 4.0, 4.0},
                          Case{"level", nan, 0.0}, Case{"inverted", 5.0, 0.0}, Case{"inverted", 20.0, 0.0},
                          Case{"inverted", -1.0, 10.0}}) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        composite.SetParameter(c.key, c.value);
        // The value is read from the running effect and then from the inner graph's definition, so
        // a write that updates just one of them fails.
        EXPECT_EQ(Inner(composite, "g").GetParameter("factor"), c.expected);
        EXPECT_EQ(composite.GetInnerGraph().GetDefinition().FindNode("g")->params.at("factor"), c.expected);
    }
    // The composite answers its defaults, not what was set.
    EXPECT_EQ(composite.GetParameter("level"), 2.5);
    EXPECT_EQ(composite.GetParameter("inverted"), 1.0);

    composite.SetParameter("level", 3.0);
    // Neither an undeclared id nor one whose node is missing may throw or disturb "g", which has
    // to keep the 3.0 set just before.
    composite.SetParameter("unknown", 7.0);
    composite.SetParameter("ghost", 7.0);
    EXPECT_EQ(Inner(composite, "g").GetParameter("factor"), 3.0);
    EXPECT_EQ(composite.GetParameter("unknown"), 0.0);
}

// Both entries are called "p", and the value goes to "b" alone. "a" still reads 1.0 rather than
// 0.1, so its exposed default was not pushed into the inner effect either. The composite answers
// with the second entry's default, 0.2.
TEST_F(CompositeEffectProcessorTest, LaterExposedParameterWithTheSameIdWins) {
    auto definition = MakeComposite("twice", SeriesGraph({MakeNode("a", kCompositeInnerKey), MakeNode("b", kCompositeInnerKey)}));
    definition.exposedParams = {Exposed("p", "a", "factor", 0.0, 1.0, 0.1), Exposed("p", "b", "factor", 0.0, 1.0, 0.2)};
    CompositeEffectProcessor composite(definition);
    composite.SetParameter("p", 0.5);
    EXPECT_EQ(Inner(composite, "a").GetParameter("factor"), 1.0);
    EXPECT_EQ(Inner(composite, "b").GetParameter("factor"), 0.5);
    EXPECT_EQ(composite.GetParameter("p"), 0.2);
}

TEST_F(CompositeEffectProcessorTest, RunsItsInnerGraphAndCopiesWhenDisabled) {
    auto definition = MakeComposite("run", SeriesGraph({MakeNode("g", kCompositeInnerKey, {{"factor", 2.0}})}));
    definition.category = "drive";
    CompositeEffectProcessor composite(definition);
    EXPECT_EQ(composite.GetTypeId(), "composite:run");
    EXPECT_EQ(composite.GetCategory(), "drive");
    composite.Prepare(48000.0, kBlock);

    // The channels get different slopes and opposite signs, so swapped or merged channels would
    // show up in the comparison.
    std::vector<float> left(kBlock), right(kBlock), outLeft(kBlock), outRight(kBlock);
    for (int i = 0; i < kBlock; ++i) {
        left[i] = 0.01f * static_cast<float>(i);
        right[i] = -0.02f * static_cast<float>(i);
    }
    const ChannelPair input{left.data(), right.data()};
    ChannelPair output{outLeft.data(), outRight.data()};
    composite.Process(&input, &output, kBlock);
    for (int i = 0; i < kBlock; ++i) {
        EXPECT_FLOAT_EQ(outLeft[i], 2.0f * left[i]);
        EXPECT_FLOAT_EQ(outRight[i], 2.0f * right[i]);
    }
    // One outer block must cause exactly one inner call. The count is checked again after the
    // disabled pass, where it must not have moved.
    EXPECT_EQ(Inner(composite, "g").processCalls.load(), 1);

    composite.enabled = false;
    // The 9.0 fill is a sentinel: with no right input channel, the disabled copy must leave the
    // right output as it found it. outLeft still holds the doubled signal, so matching left proves
    // that it was overwritten.
    std::vector<float> untouched(kBlock, 9.0f);
    ChannelPair leftOnly{outLeft.data(), untouched.data()};
    const ChannelPair monoInput{left.data(), nullptr};
    composite.Process(&monoInput, &leftOnly, kBlock);
    EXPECT_EQ(outLeft, left);
    EXPECT_EQ(untouched, std::vector<float>(kBlock, 9.0f));
    EXPECT_EQ(Inner(composite, "g").processCalls.load(), 1);
}

// Latencies add along a series and the longest path decides: 256 + 128 = 384 inside the composite,
// and 384 + 10 = 394 for the outer graph.
TEST_F(CompositeEffectProcessorTest, ReportsTheLatencyOfItsInnerGraph) {
    GraphDefinition inner = SeriesGraph({MakeNode("a", kCompositeInnerKey, {{"latency", 256}}),
                                         MakeNode("b", kCompositeInnerKey, {{"latency", 128}})});
    inner.edges.push_back(MakeEdge(kInputNodeId, kOutputNodeId)); // a dry path does not shorten it
    CompositeEffectLibrary library;
    // The library is never passed to the graph. Adding the definition here, before SetDefinition,
    // is what lets "composite:latent" resolve.
    library.AddOrUpdateDefinition(MakeComposite("latent", inner));

    GraphDefinition outer = SeriesGraph({MakeNode("c", "composite:latent"), MakeNode("d", kCompositeInnerKey, {{"latency", 10}})});
    SignalGraph graph;
    graph.SetDefinition(outer);
    graph.Prepare(48000.0, kBlock);
    auto* composite = dynamic_cast<CompositeEffectProcessor*>(graph.GetNodeProcessor("c"));
    ASSERT_NE(composite, nullptr);
    EXPECT_EQ(composite->GetLatencySamples(), 384);
    EXPECT_EQ(graph.GetLatencySamples(), 394);
    EXPECT_EQ(graph.GetNodeTimings().nodeLatencySamples.at("c"), 384);

    // A disabled node stops contributing at once, without another Prepare, leaving the 10 samples
    // of "d".
    graph.SetNodeEnabled("c", false);
    EXPECT_EQ(graph.GetLatencySamples(), 10);
}

TEST_F(CompositeEffectProcessorTest, ResourcesAreDeliveredByPositionWithTheSlotFillingTheBinding) {
    // Declared before the composite, which is given its address, so that it outlives the
    // composite.
    testing::RecordingResourceIndex index;
    index.entries[{"ir", "cab-a"}] = "/lib/cab-a.wav";
    index.entries[{"nam", "amp-b"}] = "/lib/amp-b.nam";
    index.entries[{"ir", "third"}] = "/lib/third.wav";

    auto definition = MakeComposite("res", SeriesGraph({MakeNode("cab", kCompositeInnerKey), MakeNode("amp", kCompositeInnerKey)}));
    // Order matters here: binding 0 goes to the first slot, "cab", and binding 1 to the second,
    // "amp".
    definition.exposedResources = {Slot("cab", "ir"), Slot("amp", "nam")};
    definition.exposedResources[1].parameterId = "blend";
    definition.exposedResources[1].parameterValue = 0.3;
    definition.exposedResources[1].resourceIndex = 7; // plays no part in delivery
    CompositeEffectProcessor composite(definition);
    composite.SetResourceIndex(&index);

    ResourceBinding untyped;
    untyped.resourceId = "cab-a"; // no type: the slot's "ir" makes it resolvable
    // Three bindings meet two slots, so the third has nowhere to go, although it has a type and an
    // index entry.
    std::vector<ResourceBinding> bindings = {untyped, Binding("nam", "amp-b"), Binding("ir", "third")};
    const std::vector<std::filesystem::path> paths = {"/lib/cab-a.wav", "/lib/amp-b.nam", "/lib/third.wav"};

    // Before Prepare the resources wait.
    EXPECT_TRUE(composite.LoadResources(bindings, paths));
    EXPECT_TRUE(Inner(composite, "cab").loadedPaths.empty());

    composite.Prepare(48000.0, kBlock);
    EXPECT_EQ(Inner(composite, "cab").loadedPaths, (std::vector<std::filesystem::path>{"/lib/cab-a.wav"}));
    EXPECT_EQ(Inner(composite, "amp").loadedPaths, (std::vector<std::filesystem::path>{"/lib/amp-b.nam"}));
    // Two lookups for three bindings: the surplus one is not even asked about. The first arrives
    // with type "ir", which its binding lacked and the slot supplied.
    ASSERT_EQ(index.asked.size(), 2u);
    EXPECT_EQ(index.asked[0].resourceType, "ir");
    // The slot's parameter must reach the lookup both as the id and value pair and as an entry in
    // the parameters map.
    EXPECT_EQ(index.asked[1].parameterId, "blend");
    EXPECT_EQ(index.asked[1].parameterValue, 0.3);
    EXPECT_EQ(index.asked[1].parameters.at("blend"), 0.3);

    // Every later Prepare delivers them again; once prepared, a new set goes at once.
    composite.Prepare(44100.0, kBlock);
    EXPECT_EQ(Inner(composite, "cab").loadedPaths.size(), 2u);
    // A shorter set reaches the slots it covers. "cab" takes its third load, while "amp", with no
    // binding at position 1, stays at two.
    EXPECT_TRUE(composite.LoadResources({Binding("ir", "third")}, {"/lib/third.wav"}));
    EXPECT_EQ(Inner(composite, "cab").loadedPaths.back(), "/lib/third.wav");
    EXPECT_EQ(Inner(composite, "amp").loadedPaths.size(), 2u);

    // A binding that resolved to nothing keeps its slot and loads nothing.
    EXPECT_TRUE(composite.LoadResources({Binding("ir", "gone"), Binding("nam", "amp-b")}, {"", "/lib/amp-b.nam"}));
    EXPECT_EQ(Inner(composite, "cab").loadedPaths.size(), 3u);
    EXPECT_EQ(Inner(composite, "amp").loadedPaths.size(), 3u);

    // An empty set is reported as not loaded, unlike the set above in which one entry had no path.
    EXPECT_FALSE(composite.LoadResources({}, {}));
}

// With no slots there is no position to deliver to, so the call returns false even though the
// composite is prepared and the path is given.
TEST_F(CompositeEffectProcessorTest, CompositeWithoutExposedResourcesTakesNone) {
    CompositeEffectProcessor composite(MakeComposite("bare", SeriesGraph({MakeNode("g", kCompositeInnerKey)})));
    composite.Prepare(48000.0, kBlock);
    EXPECT_FALSE(composite.LoadResources({Binding("ir", "x")}, {"/lib/x.wav"}));
    EXPECT_TRUE(Inner(composite, "g").loadedPaths.empty());
}

TEST_F(CompositeEffectProcessorTest, EnclosingGraphHandsOnItsIndexAndNodeBindings) {
    testing::RecordingResourceIndex index;
    index.entries[{"ir", "fixed"}] = "/lib/fixed.wav";
    index.entries[{"ir", "chosen"}] = "/lib/chosen.wav";
    GraphNode fixedCab = MakeNode("fixed", kCompositeInnerKey);
    // This inner node carries its own binding with no path. It loads only if the outer graph's
    // index is handed down to the inner graph.
    fixedCab.resources.push_back(Binding("ir", "fixed"));
    auto definition = MakeComposite("wired", SeriesGraph({fixedCab, MakeNode("cab", kCompositeInnerKey)}));
    definition.exposedResources = {Slot("cab", "ir")};
    CompositeEffectLibrary library;
    library.AddOrUpdateDefinition(definition);

    GraphNode node = MakeNode("c", "composite:wired");
    ResourceBinding chosen;
    // The type is left out, so the slot has to supply "ir" before the index can find the entry.
    // The index's path is the one loaded, not the filePath set below.
    chosen.resourceId = "chosen";
    chosen.filePath = "/nowhere/chosen.wav"; // set, so the graph passes it on
    node.resources.push_back(chosen);
    SignalGraph graph;
    graph.resourceIndex = &index;
    graph.SetDefinition(SeriesGraph({node}));
    graph.Prepare(48000.0, kBlock);

    // Casting to a reference throws std::bad_cast if the node became a pass-through, which ends
    // the test at this point.
    const auto& composite = dynamic_cast<const CompositeEffectProcessor&>(*graph.GetNodeProcessor("c"));
    EXPECT_EQ(Inner(composite, "fixed").loadedPaths, (std::vector<std::filesystem::path>{"/lib/fixed.wav"}));
    EXPECT_EQ(Inner(composite, "cab").loadedPaths, (std::vector<std::filesystem::path>{"/lib/chosen.wav"}));
}

TEST_F(CompositeEffectProcessorTest, ConfigurationIsDropped) {
    CompositeEffectProcessor composite(MakeComposite("cfg", SeriesGraph({MakeNode("g", kCompositeInnerKey)})));
    composite.SetConfig("calibration", "1");
    EXPECT_EQ(composite.GetConfig("calibration"), "");
}

// Covers a cycle through two definitions, a direct self-reference, and "outer", which merely
// contains a cyclic composite. Built directly, a cyclic definition throws; met as a node, it is
// replaced.
TEST_F(CompositeEffectProcessorTest, CompositesThatReachThemselvesAreRefused) {
    CompositeEffectLibrary library;
    library.AddOrUpdateDefinition(MakeComposite("a", SeriesGraph({MakeNode("b", "composite:b")})));
    library.AddOrUpdateDefinition(MakeComposite("b", SeriesGraph({MakeNode("a", "composite:a")})));
    library.AddOrUpdateDefinition(MakeComposite("self", SeriesGraph({MakeNode("me", "composite:self")})));
    library.AddOrUpdateDefinition(MakeComposite("outer", SeriesGraph({MakeNode("a", "composite:a"),
                                                                      MakeNode("g", kCompositeInnerKey, {{"factor", 2.0}})})));

    EXPECT_THROW(CompositeEffectProcessor{*library.FindDefinition("a")}, CompositeCycleError);
    EXPECT_THROW(CompositeEffectProcessor{*library.FindDefinition("self")}, CompositeCycleError);

    // In a graph the refused composite is a pass-through node and everything else runs.
    SignalGraph graph;
    graph.SetDefinition(SeriesGraph({MakeNode("x", "composite:a"), MakeNode("y", "composite:self"), MakeNode("z", "composite:outer")}));
    graph.Prepare(48000.0, kBlock);
    ASSERT_TRUE(graph.IsValid());
    EXPECT_EQ(graph.GetNodeProcessor("x")->GetTypeId(), "passthrough");
    EXPECT_EQ(graph.GetNodeProcessor("y")->GetTypeId(), "passthrough");
    // "outer" does not contain itself: it is built, with its cyclic member refused.
    const auto* outer = dynamic_cast<const CompositeEffectProcessor*>(graph.GetNodeProcessor("z"));
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->GetInnerGraph().GetNodeProcessor("a")->GetTypeId(), "passthrough");

    std::vector<float> left(kBlock, 0.25f), right(kBlock, -0.5f);
    const ChannelPair input{left.data(), right.data()};
    // Input and output share their buffers, so this also runs the graph in place.
    ChannelPair output{left.data(), right.data()};
    graph.Process(&input, &output, kBlock);
    // "x" and "y" pass the signal through, as does "a" inside "outer", so the one gain is the
    // factor 2 of "g": 0.25 becomes 0.5 and -0.5 becomes -1.0. These values are exact in float,
    // which permits plain equality.
    EXPECT_EQ(left, std::vector<float>(kBlock, 0.5f));
    EXPECT_EQ(right, std::vector<float>(kBlock, -1.0f));
}

TEST_F(CompositeEffectProcessorTest, NestedCompositesRunInsideEachOther) {
    CompositeEffectLibrary library;
    library.AddOrUpdateDefinition(MakeComposite("inner", SeriesGraph({MakeNode("g", kCompositeInnerKey, {{"factor", 3.0}})})));
    // "outer" is given straight to the constructor and needs no library entry; "inner" does,
    // because nodes name it by type.
    auto outer = MakeComposite("outer", SeriesGraph({MakeNode("i1", "composite:inner"), MakeNode("i2", "composite:inner")}));
    CompositeEffectProcessor composite(outer);
    composite.Prepare(48000.0, kBlock);
    std::vector<float> left(kBlock, 0.1f), right(kBlock, 0.2f);
    const ChannelPair input{left.data(), right.data()};
    ChannelPair output{left.data(), right.data()};
    composite.Process(&input, &output, kBlock);
    // Two uses of a factor 3 composite in series multiply to 9, so 0.1 becomes 0.9 and 0.2 becomes
    // 1.8. The block is constant, so one sample stands for it.
    EXPECT_FLOAT_EQ(left[5], 0.9f);
    EXPECT_FLOAT_EQ(right[5], 1.8f);
}

TEST_F(CompositeEffectProcessorTest, ProcessAllocatesNothing) {
    CompositeEffectProcessor composite(MakeComposite("quiet", SeriesGraph({MakeNode("a", kCompositeInnerKey),
                                                                          MakeNode("b", kCompositeInnerKey)})));
    composite.Prepare(48000.0, kBlock);
    std::vector<float> left(kBlock, 0.1f), right(kBlock, 0.2f), outLeft(kBlock), outRight(kBlock);
    const ChannelPair input{left.data(), right.data()};
    ChannelPair output{outLeft.data(), outRight.data()};
    // The first block runs before the scope opens, so anything allocated once on first use is not
    // counted. The hundred blocks after it must allocate nothing.
    composite.Process(&input, &output, kBlock);
    ::guitarfx::testing::AllocationScope scope;
    for (int block = 0; block < 100; ++block) {
        composite.Process(&input, &output, kBlock);
    }
    EXPECT_EQ(scope.Count(), 0u);
}

} // namespace
} // namespace guitarfx
