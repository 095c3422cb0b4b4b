/*
 * Runs SignalGraph over whole blocks with fake processors and checks the samples, figures and
 * calls that result. The fixture registers the fake types in the process-wide EffectRegistry
 * before each test and removes them afterwards. A typical test describes a graph with Node and
 * Edge, has Build set the definition and prepare it, sends a Signal through RunBlock and compares
 * with Scaled or Silence. Fake reaches the processor inside a graph, to change it or read what it
 * recorded. Further tests cover resource loading, non-finite samples, allocations and parameter
 * writes while another thread processes.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/EffectRegistry.h"
#include "engine/MixerInputWeighting.h"
#include "engine/ResourceLibraryIndex.h"
#include "engine/SignalGraph.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

// Each key selects one factory behaviour in SetUp: a plain fake, the same fake with requiresTempo
// set, and a factory that returns a null pointer.
constexpr const char* kScaleKey = "test-graph-scale";
constexpr const char* kTempoKey = "test-graph-tempo";
constexpr const char* kNullKey = "test-graph-null";

// Multiplies by "factor"; reports "latency"; remembers "bpm", resources and configuration.
class FakeEffect : public EffectProcessor {
public:
    // The rate and block size are kept so that LoadResources can record what was known when it
    // ran; the call count shows whether a build prepares a processor more than once.
    void Prepare(double newSampleRate, int newMaxBlockSize) override {
        sampleRate = newSampleRate;
        maxBlockSize = newMaxBlockSize;
        ++prepareCalls;
    }
    void Reset() override { ++resetCalls; }
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override {
        // The factor is read once per block, so a write from another thread during the loop takes
        // effect with the next block and cannot split this one.
        const auto f = static_cast<float>(factor.load(std::memory_order_relaxed));
        for (int i = 0; i < numSamples; ++i) {
            output->left[i] = f * input->left[i];
            output->right[i] = f * input->right[i];
        }
        processCalls.fetch_add(1, std::memory_order_relaxed);
    }
    void SetParameter(const std::string& key, double value) override {
        // Keys outside this chain are ignored without an error. The value for latency is truncated
        // to whole samples.
        if (key == "factor") {
            factor.store(value, std::memory_order_relaxed);
        } else if (key == "latency") {
            latency = static_cast<int>(value);
        } else if (key == "bpm") {
            bpm.store(value, std::memory_order_relaxed);
        } else if (key == "throw") {
            // Lets a test make the build itself fail: a node that has "throw" among its parameters
            // raises this while SetDefinition applies them.
            throw std::runtime_error("bad parameter");
        }
    }
    double GetParameter(const std::string& key) const override {
        if (key == "factor") {
            return factor.load();
        }
        if (key == "bpm") {
            return bpm.load();
        }
        // Any other key reads as 0.0, including latency, which is settable here but is reported
        // through GetLatencySamples.
        return 0.0;
    }
    void SetConfig(const std::string& key, const std::string& value) override { config[key] = value; }
    bool LoadResource(const std::filesystem::path& path) override {
        // Replaces the whole list and leaves loadResourcesCalls and loadedBindings alone, so the
        // single-file path can be told from the list path below.
        loadedPaths = {path};
        return true;
    }
    bool LoadResources(const std::vector<ResourceBinding>& bindings,
                       const std::vector<std::filesystem::path>& paths) override {
        ++loadResourcesCalls;
        // These three values are a snapshot of the moment of loading. A Prepare that comes later
        // changes sampleRate and prepareCalls but not the snapshot, which is how the tests see the
        // order of the two steps.
        preparedBeforeLoad = prepareCalls > 0;
        rateAtLoad = sampleRate;
        blockAtLoad = maxBlockSize;
        loadedBindings = bindings;
        loadedPaths = paths;
        return true;
    }
    int GetLatencySamples() const override { return latency; }
    std::string GetTypeId() const override { return "fake"; }
    std::string GetCategory() const override { return "test"; }

    // Atomic because the concurrency test sets the factor from the test thread while Process reads
    // it on another. The int fields below are plain, so they must not be written while a block
    // runs elsewhere.
    std::atomic<double> factor{1.0};
    std::atomic<double> bpm{0.0};
    std::atomic<int> processCalls{0};
    int latency = 0;
    int resetCalls = 0;
    int prepareCalls = 0;
    int loadResourcesCalls = 0;
    bool preparedBeforeLoad = false;
    double rateAtLoad = 0.0;
    int blockAtLoad = 0;
    std::map<std::string, std::string> config;
    std::vector<ResourceBinding> loadedBindings;
    std::vector<std::filesystem::path> loadedPaths;
};

// A mixer whose per-input weights the test sets directly.
class FakeMixer : public FakeEffect, public MixerInputWeighting {
public:
    // Indexing a std::array is unchecked, so this and the three getters below accept inputs 0 to
    // 3; a graph must mix an edge on a higher port without asking for its weights.
    bool IsInputMuted(int input) const override { return muted[input]; }
    float GetInputGain(int input) const override { return gain[input]; }
    float GetInputPanLeft(int input) const override { return panLeft[input]; }
    float GetInputPanRight(int input) const override { return panRight[input]; }

    std::array<bool, 4> muted{};
    // With unity gain, unity pans and nothing muted, the mixer starts out as a plain sum; a test
    // changes just the weights it is about.
    std::array<float, 4> gain{1.0f, 1.0f, 1.0f, 1.0f};
    std::array<float, 4> panLeft{1.0f, 1.0f, 1.0f, 1.0f};
    std::array<float, 4> panRight{1.0f, 1.0f, 1.0f, 1.0f};
};

// Leaves the resources of the node empty; tests that need them fill node.resources afterwards.
GraphNode Node(std::string id, std::string type, std::map<std::string, double> params = {}, bool enabled = true) {
    GraphNode node;
    node.id = std::move(id);
    node.type = std::move(type);
    node.params = std::move(params);
    node.enabled = enabled;
    return node;
}

// The defaults describe a plain connection: unity gain into port 0.
GraphEdge Edge(std::string from, std::string to, double gain = 1.0, std::int32_t toPort = 0) {
    GraphEdge edge;
    edge.from = std::move(from);
    edge.to = std::move(to);
    edge.gain = gain;
    edge.toPort = toPort;
    return edge;
}

struct Block {
    std::vector<float> left;
    std::vector<float> right;
};

// Values on a grid of eighths, so gains of powers of two multiply exactly.
Block Signal(int numSamples) {
    Block block{std::vector<float>(numSamples), std::vector<float>(numSamples)};
    for (int i = 0; i < numSamples; ++i) {
        // Left runs through -0.375 to 0.375 with period 7 and right through -0.5 to 0.5 with
        // period 5. The different periods make swapped channels or shifted samples visible. Both
        // sides also contain exact zeros, for example left at i = 3.
        block.left[i] = static_cast<float>(i % 7 - 3) * 0.125f;
        block.right[i] = static_cast<float>(i % 5 - 2) * 0.25f;
    }
    return block;
}

// Works on a copy, one factor for each side, so a test can state the expected result as the total
// gain of the paths through its graph.
Block Scaled(const Block& block, float left, float right) {
    Block result = block;
    for (auto& x : result.left) {
        x *= left;
    }
    for (auto& x : result.right) {
        x *= right;
    }
    return result;
}

std::vector<float> Silence(int numSamples) { return std::vector<float>(numSamples, 0.0f); }

// Runs one block into outputs that start out as a sentinel, so untouched samples show.
Block RunBlock(SignalGraph& graph, const Block& in, int numSamples, bool monoInput = false) {
    // ChannelPair holds writable pointers, which a const block cannot supply, hence the copy. Its
    // two vectors and the two of the output make four allocations, the number the non-finite test
    // allows for one call.
    Block input = in;
    Block out{std::vector<float>(in.left.size(), 9.0f), std::vector<float>(in.left.size(), 9.0f)};
    // A null right pointer is how a mono input is expressed; the left side stays in use.
    const ChannelPair inputPair{input.left.data(), monoInput ? nullptr : input.right.data()};
    ChannelPair outputPair{out.left.data(), out.right.data()};
    graph.Process(&inputPair, &outputPair, numSamples);
    return out;
}

class SignalGraphTest : public ::testing::Test {
protected:
    // The registry is shared by the whole process, so registration happens for each test and
    // TearDown undoes it. Graphs have to be built after this, since their processors come from
    // these factories.
    void SetUp() override {
        auto definition = [](const char* key, bool requiresTempo) {
            EffectDefinition d;
            d.type = key;
            d.requiresTempo = requiresTempo;
            return d;
        };
        auto make = [] { return std::make_unique<FakeEffect>(); };
        registry.Register(kScaleKey, definition(kScaleKey, false), make);
        registry.Register(kTempoKey, definition(kTempoKey, true), make);
        // The empty pointer is deliberate: it stands for a registered type whose factory cannot
        // deliver a processor.
        registry.Register(kNullKey, definition(kNullKey, false), [] { return std::unique_ptr<EffectProcessor>(); });
        auto mixer = definition(kMixerTypeKey, false);
        // The alias gives the same fake a second type name, so a node can hold a real mixer
        // processor while its type string differs from kMixerTypeKey.
        mixer.aliases = {"mixer"};
        registry.Register(kMixerTypeKey, mixer, [] { return std::make_unique<FakeMixer>(); });
    }
    void TearDown() override {
        for (const char* key : {kScaleKey, kTempoKey, kNullKey, kMixerTypeKey}) {
            // The tempo test has already removed kTempoKey by this point, so Unregister has to
            // accept a key that is no longer there.
            registry.Unregister(key);
        }
    }

    // Does not check the result, because several tests ask for graphs that are invalid on purpose.
    // No resource index is set; tests that need one assemble their graph by hand, as the index
    // must be in place before the definition.
    static SignalGraph Build(std::vector<GraphNode> nodes, std::vector<GraphEdge> edges, int blockSize = 64) {
        GraphDefinition definition;
        definition.nodes = std::move(nodes);
        definition.edges = std::move(edges);
        SignalGraph graph;
        graph.SetDefinition(definition);
        graph.Prepare(48000.0, blockSize);
        return graph;
    }

    static FakeEffect& Fake(const SignalGraph& graph, const std::string& id) {
        // A dynamic_cast of a null pointer gives null, so an unknown id and a processor of another
        // class both end in the exception below instead of a null dereference. A FakeMixer passes
        // too, being a FakeEffect.
        auto* effect = dynamic_cast<FakeEffect*>(graph.GetNodeProcessor(id));
        if (effect == nullptr) {
            throw std::logic_error("no fake effect at " + id);
        }
        return *effect;
    }

    EffectRegistry& registry = EffectRegistry::Instance();
};

TEST_F(SignalGraphTest, OrdersNodesByDependencyWithByteWiseTies) {
    struct Case {
        const char* name;
        std::vector<GraphNode> nodes;
        std::vector<GraphEdge> edges;
        std::vector<std::string> order;
        bool valid;
    };
    // Order and validity are separate results. A cycle or an edge from an unknown id leaves the
    // order empty, whereas an edge to an unknown id still lists that id and a repeated id is
    // listed once, with the graph invalid in each case. In the byte-wise case the first bytes are
    // 90 for Z, 122 for z and 195 for the last id; comparing them as signed values would put the
    // last one first.
    const std::vector<Case> cases = {
        {"diamond",
         {Node("b", kScaleKey), Node("a", kScaleKey)},
         {Edge("__input__", "a"), Edge("__input__", "b"), Edge("a", "__output__"), Edge("b", "__output__")},
         {"__input__", "a", "b", "__output__"},
         true},
        {"sources in id order", {Node("b2", kScaleKey), Node("a1", kScaleKey)}, {}, {"a1", "b2"}, true},
        {"byte-wise, not alphabetical",
         {Node("\xC3\xA9", kScaleKey), Node("z", kScaleKey), Node("Z", kScaleKey)},
         {},
         {"Z", "z", "\xC3\xA9"},
         true},
        {"chain ignores definition order",
         {Node("c", kScaleKey), Node("b", kScaleKey), Node("a", kScaleKey)},
         {Edge("c", "b"), Edge("b", "a")},
         {"c", "b", "a"},
         true},
        {"cycle", {Node("a", kScaleKey), Node("b", kScaleKey)}, {Edge("a", "b"), Edge("b", "a")}, {}, false},
        {"edge from an unknown id", {Node("a", kScaleKey)}, {Edge("ghost", "a")}, {}, false},
        {"edge to an unknown id", {Node("a", kScaleKey)}, {Edge("a", "ghost")}, {"a", "ghost"}, false},
        {"repeated id", {Node("a", kScaleKey), Node("a", kScaleKey)}, {}, {"a"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SignalGraph graph = Build(c.nodes, c.edges);
        EXPECT_EQ(graph.GetProcessingOrder(), c.order);
        EXPECT_EQ(graph.IsValid(), c.valid);
    }
}

TEST_F(SignalGraphTest, ReservedNodesAreAddedOnlyWhenEdgesNameThem) {
    const SignalGraph withEdges = Build({Node("a", kScaleKey)}, {Edge("__input__", "a"), Edge("a", "__output__")});
    const auto& nodes = withEdges.GetDefinition().nodes;
    // A fatal check, because front and back below need a list that is not empty.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes.front().id, "__input__");
    EXPECT_EQ(nodes.front().type, "input");
    EXPECT_EQ(nodes.back().id, "__output__");
    EXPECT_EQ(nodes.back().type, "output");

    const SignalGraph withoutEdges = Build({Node("a", kScaleKey)}, {});
    EXPECT_EQ(withoutEdges.GetDefinition().nodes.size(), 1u);

    // An input node under another id counts: no second one is added.
    const SignalGraph ownInput = Build({Node("in", "input"), Node("a", kScaleKey)}, {Edge("__input__", "a")});
    EXPECT_EQ(ownInput.GetDefinition().nodes.size(), 2u);
}

TEST_F(SignalGraphTest, GraphThatCannotRunOutputsSilenceOnPresentChannels) {
    const int n = 32;
    const Block in = Signal(n);

    // Input and output are both wired up here, so the silence comes from the cycle and not from a
    // missing path.
    SignalGraph cycle = Build({Node("a", kScaleKey), Node("b", kScaleKey)},
                              {Edge("__input__", "a"), Edge("a", "b"), Edge("b", "a"), Edge("b", "__output__")});
    ASSERT_FALSE(cycle.IsValid());
    Block out = RunBlock(cycle, in, n);
    EXPECT_EQ(out.left, Silence(n));
    EXPECT_EQ(out.right, Silence(n));

    GraphDefinition chain;
    chain.edges = {Edge("__input__", "__output__")};
    // This graph gets a definition but no Prepare, and has to fall silent although its single edge
    // is fine.
    SignalGraph unprepared;
    unprepared.SetDefinition(chain);
    out = RunBlock(unprepared, in, n);
    EXPECT_EQ(out.left, Silence(n));

    SignalGraph prepared = Build({}, chain.edges);
    std::vector<float> left(n, 9.0f);
    // With no right pointer and no input pair, the graph may write the left buffer alone. The 9.0
    // fill shows that it really writes zeros instead of leaving the buffer as it was.
    ChannelPair leftOnly{left.data(), nullptr};
    prepared.Process(nullptr, &leftOnly, n);
    EXPECT_EQ(left, Silence(n)) << "a missing input pair gives silence";
    prepared.Process(nullptr, nullptr, n); // nothing to write, nothing to crash
}

TEST_F(SignalGraphTest, EdgesCopyOrSumWithTheirGains) {
    const int n = 48;
    const Block in = Signal(n);
    struct Case {
        const char* name;
        std::vector<GraphEdge> edges;
        float expected;
    };
    // Both nodes have factor 1, so the expected gain comes from the edges alone. In the summing
    // case the direct path gives 0.5 and the path through b gives 1 * 0.25, together 0.75; along
    // the path it is 2 * 0.25 = 0.5.
    const std::vector<Case> cases = {
        {"one edge copies", {Edge("__input__", "a", 0.5), Edge("a", "__output__")}, 0.5f},
        {"two edges sum",
         {Edge("__input__", "a", 0.5), Edge("__input__", "b"), Edge("b", "a", 0.25), Edge("a", "__output__")},
         0.75f},
        {"gains multiply along a path", {Edge("__input__", "b", 2.0), Edge("b", "a", 0.25), Edge("a", "__output__")},
         0.5f},
        {"a source nothing feeds stays silent", {Edge("b", "a"), Edge("a", "__output__")}, 0.0f},
        {"nothing reaches the output", {Edge("__input__", "a"), Edge("b", "__output__")}, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignalGraph graph = Build({Node("a", kScaleKey), Node("b", kScaleKey)}, c.edges);
        // Two cases expect silence, which an invalid graph would give as well, so validity has to
        // be settled before the samples mean anything.
        ASSERT_TRUE(graph.IsValid());
        const Block out = RunBlock(graph, in, n);
        const Block expected = Scaled(in, c.expected, c.expected);
        // Exact comparison is possible because the samples are multiples of an eighth and the
        // gains are sums of powers of two, so no step rounds.
        EXPECT_EQ(out.left, expected.left);
        EXPECT_EQ(out.right, expected.right);
    }
}

TEST_F(SignalGraphTest, MixerNodeWeightsEachEdgeByItsPort) {
    const int n = 40;
    const Block in = Signal(n);
    // Three edges enter the mixer, on ports 0, 1 and 5. The last lies beyond the four weights of
    // the fake and so tests an edge that has just its own gain.
    SignalGraph graph = Build({Node("m", kMixerTypeKey), Node("x2", kScaleKey, {{"factor", 2.0}})},
                              {Edge("__input__", "m", 1.0, 0), Edge("__input__", "x2"), Edge("x2", "m", 1.0, 1),
                               Edge("__input__", "m", 0.5, 5), Edge("m", "__output__")});
    // Fake returns the base type; casting the reference throws if the node holds something other
    // than a FakeMixer.
    auto& mixer = dynamic_cast<FakeMixer&>(Fake(graph, "m"));
    mixer.gain[0] = 0.5f;
    mixer.panLeft[0] = 1.0f;
    mixer.panRight[0] = 0.25f;
    mixer.muted[1] = true; // the doubled branch disappears
    mixer.factor = 2.0;    // the mixer's own processing runs on the sum

    Block out = RunBlock(graph, in, n);
    // port 0: 0.5 gain, pans (1, 0.25); port 5: edge gain 0.5 alone; then the mixer doubles.
    Block expected = Scaled(in, 2.0f * (0.5f + 0.5f), 2.0f * (0.125f + 0.5f));
    EXPECT_EQ(out.left, expected.left);
    EXPECT_EQ(out.right, expected.right);

    mixer.muted[1] = false;
    out = RunBlock(graph, in, n);
    // The unmuted branch adds 2.0 to each side, as port 1 still has unity gain and pans: 2 * 3.0 =
    // 6.0 on the left and 2 * 2.625 = 5.25 on the right. The change needs no rebuild, so the
    // weights are read while processing.
    expected = Scaled(in, 2.0f * (0.5f + 2.0f + 0.5f), 2.0f * (0.125f + 2.0f + 0.5f));
    EXPECT_EQ(out.left, expected.left);
    EXPECT_EQ(out.right, expected.right);
}

TEST_F(SignalGraphTest, MixerUnderItsAliasIsFedWithoutPortWeights) {
    const int n = 16;
    const Block in = Signal(n);
    SignalGraph graph = Build({Node("m", "mixer")}, {Edge("__input__", "m", 1.0, 0), Edge("__input__", "m", 1.0, 1),
                                                     Edge("m", "__output__")});
    auto& mixer = dynamic_cast<FakeMixer&>(Fake(graph, "m"));
    // If the graph asked for weights here the result would be silence. Getting 1 + 1 = 2 shows
    // that both edges were summed plainly, even though the processor does offer weights.
    mixer.muted = {true, true, true, true};
    const Block out = RunBlock(graph, in, n);
    const Block expected = Scaled(in, 2.0f, 2.0f);
    EXPECT_EQ(out.left, expected.left);
    EXPECT_EQ(out.right, expected.right);
}

TEST_F(SignalGraphTest, DisabledNodesPassTheirInputAndGetNoTiming) {
    const int n = 32;
    const Block in = Signal(n);
    // While a is disabled its factor of 4 must not count, leaving 1 * 0.5 = 0.5; once it is
    // enabled the total is 4 * 0.5 = 2.0.
    SignalGraph graph = Build({Node("a", kScaleKey, {{"factor", 4.0}}, false), Node("b", kScaleKey, {{"factor", 0.5}})},
                              {Edge("__input__", "a"), Edge("a", "b"), Edge("b", "__output__")});
    Block out = RunBlock(graph, in, n);
    Block expected = Scaled(in, 0.5f, 0.5f);
    EXPECT_EQ(out.left, expected.left);
    // The graph itself does the passing through; the processor of a disabled node is not called at
    // all.
    EXPECT_EQ(Fake(graph, "a").processCalls.load(), 0);
    PerformanceStats timings = graph.GetNodeTimings();
    EXPECT_FALSE(timings.nodeProcessingTimesUs.contains("a"));
    EXPECT_TRUE(timings.nodeProcessingTimesUs.contains("b"));
    EXPECT_TRUE(timings.scopedNodeProcessingTimesUs.contains("b"));

    // Takes effect with the next block, without a new definition or another Prepare.
    graph.SetNodeEnabled("a", true);
    out = RunBlock(graph, in, n);
    expected = Scaled(in, 2.0f, 2.0f);
    EXPECT_EQ(out.left, expected.left);
    EXPECT_TRUE(graph.GetNodeTimings().nodeProcessingTimesUs.contains("a"));
    EXPECT_FALSE(graph.GetDefinition().FindNode("a")->enabled) << "the definition keeps its own flag";
}

TEST_F(SignalGraphTest, DisabledInputOrOutputNodeSilencesTheGraph) {
    const int n = 24;
    const Block in = Signal(n);
    for (const char* id : {"__input__", "__output__"}) {
        SCOPED_TRACE(id);
        // Built afresh for each id, since a node left disabled by the first round would hide the
        // effect of the second.
        SignalGraph graph = Build({Node("a", kScaleKey)}, {Edge("__input__", "a"), Edge("a", "__output__")});
        graph.SetNodeEnabled(id, false);
        const Block out = RunBlock(graph, in, n);
        EXPECT_EQ(out.left, Silence(n));
        EXPECT_EQ(out.right, Silence(n));
    }
    // Here the disabled flag comes with the definition instead of a later SetNodeEnabled call, and
    // has to silence the graph just the same.
    SignalGraph disabledInDefinition =
        Build({Node("__output__", "output", {}, false)}, {Edge("__input__", "__output__")});
    EXPECT_EQ(RunBlock(disabledInDefinition, in, n).left, Silence(n));
}

TEST_F(SignalGraphTest, InputAndOutputGainsAddTrimsAndFollowParameterChanges) {
    const int n = 16;
    const Block in = Signal(n);
    // The node gain and the trim add in decibels before conversion: -6 + 6 = 0 dB is a factor of
    // exactly 1, which is why the samples can be compared exactly.
    SignalGraph graph = Build({Node("__input__", "input", {{"gainDb", -6.0}})}, {Edge("__input__", "__output__")});
    graph.inputTrimDb = 6.0;
    Block out = RunBlock(graph, in, n);
    EXPECT_EQ(out.left, in.left) << "-6 dB and +6 dB trim give unity";

    graph.SetNodeParameter("__output__", "gainDb", 20.0);
    // The output stage sums to 20 - 20 + 20 * log10(0.5), about -6.02 dB, or a factor of 0.5. The
    // trip through log10 and back may round, so the comparison allows for float error.
    graph.outputTrimDb = -20.0 + 20.0 * std::log10(0.5);
    out = RunBlock(graph, in, n);
    for (int i = 0; i < n; ++i) {
        EXPECT_FLOAT_EQ(out.left[i], 0.5f * in.left[i]);
    }
    EXPECT_EQ(graph.GetDefinition().FindNode("__output__")->params.at("gainDb"), 20.0);

    // Now the input stage is 14 + 6 = 20 dB, a factor of 10, and the output stage still halves, so
    // the total is 5.
    graph.SetNodeParameter("__input__", "gainDb", 14.0);
    out = RunBlock(graph, in, n);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(out.left[i], static_cast<float>(std::pow(10.0, 1.0)) * 0.5f * in.left[i], 1e-5);
    }
}

TEST_F(SignalGraphTest, MonoInputLeavesTheRightSideSilent) {
    const int n = 20;
    const Block in = Signal(n);
    SignalGraph graph = Build({Node("a", kScaleKey, {{"factor", 2.0}})}, {Edge("__input__", "a"), Edge("a", "__output__")});
    // The node doubles both sides, but with no right input there is nothing to double. The left
    // side must not be copied over to the right.
    const Block out = RunBlock(graph, in, n, true);
    EXPECT_EQ(out.left, Scaled(in, 2.0f, 1.0f).left);
    EXPECT_EQ(out.right, Silence(n));
}

TEST_F(SignalGraphTest, InPlaceProcessingEqualsSeparateBuffers) {
    const int n = 64;
    const Block in = Signal(n);
    // The two paths give 0.5 and 0.25 * 2.0 = 0.5. Both read the input, so with shared buffers the
    // output must not be written until each path has what it needs from it.
    SignalGraph graph = Build({Node("a", kScaleKey, {{"factor", 0.5}}), Node("b", kScaleKey, {{"factor", 2.0}})},
                              {Edge("__input__", "a"), Edge("__input__", "b", 0.25), Edge("a", "__output__"),
                               Edge("b", "__output__")});
    const Block separate = RunBlock(graph, in, n);

    Block shared = in;
    ChannelPair pair{shared.left.data(), shared.right.data()};
    graph.Process(&pair, &pair, n);
    EXPECT_EQ(shared.left, separate.left);
    EXPECT_EQ(shared.right, separate.right);
}

TEST_F(SignalGraphTest, LongerBlockIsCutToThePreparedSize) {
    const Block in = Signal(100);
    SignalGraph graph = Build({}, {Edge("__input__", "__output__")}, 64);
    // Asks for 100 samples from a graph prepared for 64. The remaining 36 must keep the 9.0 that
    // RunBlock filled in, which shows that nothing is written past the prepared size.
    const Block out = RunBlock(graph, in, 100);
    EXPECT_EQ(std::vector<float>(out.left.begin(), out.left.begin() + 64),
              std::vector<float>(in.left.begin(), in.left.begin() + 64));
    EXPECT_EQ(std::vector<float>(out.left.begin() + 64, out.left.end()), std::vector<float>(36, 9.0f));
    // The block time follows the 64 samples really processed, about 1333 microseconds, not the 100
    // requested.
    EXPECT_DOUBLE_EQ(graph.GetNodeTimings().realTimeUs, 64.0 / 48000.0 * 1e6);
}

TEST_F(SignalGraphTest, LatencyFollowsTheLongestEnabledPath) {
    struct Case {
        const char* name;
        std::vector<GraphNode> nodes;
        std::vector<GraphEdge> edges;
        int latency;
    };
    const auto slow = [](const char* id, double samples, bool enabled = true) {
        return Node(id, kScaleKey, {{"latency", samples}}, enabled);
    };
    // Latencies add along a path and the largest path counts: 1024 + 256 = 1280 beats the branch
    // with 512. A direct edge beside a slow node does not lower the result, and without an output
    // node the largest figure of a node, 700, is taken.
    const std::vector<Case> cases = {
        {"parallel with a direct edge",
         {slow("a", 1024)},
         {Edge("__input__", "a"), Edge("a", "__output__"), Edge("__input__", "__output__")},
         1024},
        {"disabled", {slow("a", 1024, false)}, {Edge("__input__", "a"), Edge("a", "__output__"), Edge("__input__", "__output__")}, 0},
        {"adds along a path, longest branch wins",
         {slow("a", 1024), slow("b", 256), slow("c", 512)},
         {Edge("__input__", "a"), Edge("a", "b"), Edge("__input__", "c"), Edge("b", "__output__"), Edge("c", "__output__")},
         1280},
        {"no output node: largest node", {slow("a", 300), slow("b", 700)}, {Edge("__input__", "a"), Edge("__input__", "b")}, 700},
        {"empty graph", {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignalGraph graph = Build(c.nodes, c.edges);
        EXPECT_EQ(graph.GetLatencySamples(), c.latency);
    }

    // The table covers nodes disabled in the definition; this part switches a node at run time and
    // expects the total and the figure of the node to follow without a rebuild.
    SignalGraph graph = Build({slow("a", 1024)}, {Edge("__input__", "a"), Edge("a", "__output__")});
    graph.SetNodeEnabled("a", false);
    EXPECT_EQ(graph.GetLatencySamples(), 0);
    const auto timings = graph.GetNodeTimings();
    EXPECT_EQ(timings.nodeLatencySamples.at("a"), 0);
    graph.SetNodeEnabled("a", true);
    EXPECT_EQ(graph.GetNodeTimings().scopedNodeLatencySamples.at("a"), 1024);
    EXPECT_EQ(graph.GetNodeTimings().nodeLatencySamples.size(), 3u) << "every node, processed or not";
}

TEST_F(SignalGraphTest, TempoReachesOnlyTempoSyncedNodes) {
    SignalGraph graph = Build({Node("sync", kTempoKey), Node("plain", kScaleKey)}, {});
    // The graph knows its tempo-synced nodes from when it was built, not from the registry now.
    registry.Unregister(kTempoKey);
    // No block is processed and neither node has an edge, so the tempo must reach the processor
    // directly from this call.
    graph.SetTempo(90.0);
    EXPECT_EQ(Fake(graph, "sync").bpm.load(), 90.0);
    EXPECT_EQ(Fake(graph, "plain").bpm.load(), 0.0);
}

TEST_F(SignalGraphTest, FactoryThatGivesNothingBecomesAPassThrough) {
    const int n = 16;
    const Block in = Signal(n);
    // One node has a factory that returns null, the other a type that was not registered. They sit
    // in series, so the output equals the input only if both pass the signal on.
    SignalGraph graph = Build({Node("n", kNullKey), Node("u", "test-graph-unregistered")},
                              {Edge("__input__", "n"), Edge("n", "u"), Edge("u", "__output__")});
    ASSERT_NE(graph.GetNodeProcessor("n"), nullptr);
    EXPECT_EQ(graph.GetNodeProcessor("n")->GetTypeId(), "passthrough");
    EXPECT_EQ(RunBlock(graph, in, n).left, in.left);
}

TEST_F(SignalGraphTest, BuildErrorsReachTheCallerAndLeaveTheGraphSilent) {
    GraphDefinition definition;
    definition.nodes = {Node("a", kScaleKey, {{"throw", 1.0}})};
    definition.edges = {Edge("__input__", "a"), Edge("a", "__output__")};
    SignalGraph graph;
    EXPECT_THROW(graph.SetDefinition(definition), std::runtime_error);
    EXPECT_FALSE(graph.IsValid());
    // Preparing after the failed build must be harmless: the graph stays invalid and gives silence
    // instead of running with a half-built node.
    graph.Prepare(48000.0, 16);
    EXPECT_EQ(RunBlock(graph, Signal(16), 16).left, Silence(16));
}

TEST_F(SignalGraphTest, NodeLevelsAndTimingsDescribeTheLastBlock) {
    const int n = 64;
    // Every sample has magnitude 0.5 apart from the one set below, so peak, clip count and RMS can
    // be worked out by hand.
    Block in{std::vector<float>(n, 0.5f), std::vector<float>(n, -0.5f)};
    in.left[3] = 2.0f; // one clipped sample on the input
    SignalGraph graph = Build({Node("half", kScaleKey, {{"factor", 0.5}}), Node("idle", kScaleKey)},
                              {Edge("__input__", "half"), Edge("half", "__output__")});
    RunBlock(graph, in, n);

    std::map<std::string, SignalGraph::NodeLevel> levels;
    for (const auto& level : graph.GetNodeLevels()) {
        levels[level.nodeId] = level;
    }
    // The two named nodes and the two reserved ones, which the edges brought in.
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(levels["half"].nodeType, kScaleKey);
    EXPECT_DOUBLE_EQ(levels["__input__"].levels.peak, 2.0);
    EXPECT_EQ(levels["__input__"].levels.clipCount, 1);
    // The clipped 2.0 is halved to exactly 1.0, and the zero count below shows that full scale
    // itself is not yet a clip.
    EXPECT_DOUBLE_EQ(levels["half"].levels.peak, 1.0);
    EXPECT_EQ(levels["half"].levels.clipCount, 0);
    EXPECT_DOUBLE_EQ(levels["idle"].levels.peak, 0.0) << "never fed";
    // RMS is taken over both sides together, 128 samples. After halving, 63 left and 64 right
    // samples have the square 0.25 * 0.25 = 0.0625 and the former clip has 1.0, which gives about
    // 0.264.
    const double expectedRms = std::sqrt((63 * 0.0625 + 1.0 + 64 * 0.0625) / 128.0);
    EXPECT_NEAR(levels["__output__"].levels.rms, expectedRms, 1e-9);

    const auto timings = graph.GetNodeTimings();
    EXPECT_EQ(timings.nodeProcessingTimesUs.size(), 1u) << "only effect nodes that ran are timed";
    EXPECT_GE(timings.nodeProcessingTimesUs.at("half"), 0.0);
    EXPECT_GE(timings.totalProcessingTimeUs, timings.nodeProcessingTimesUs.at("half"));
    EXPECT_DOUBLE_EQ(timings.realTimeUs, n / 48000.0 * 1e6);
    EXPECT_NEAR(timings.dspLoadPercent, 100.0 * timings.totalProcessingTimeUs / timings.realTimeUs, 1e-9);

    // The next block is all zeros, so with metering still on the input peak would drop from 2.0 to
    // 0.
    graph.levelMeteringEnabled = false;
    RunBlock(graph, Scaled(in, 0.0f, 0.0f), n);
    EXPECT_DOUBLE_EQ(graph.GetNodeLevels().front().levels.peak, 2.0) << "unmetered blocks keep old readings";
}

class FakeIndex : public ResourceLibraryIndex {
protected:
    // Supplies just the lookup of one known entry; ResolvePath is inherited, so the tests exercise
    // the fallback rules of the base class and not a copy of them.
    std::optional<std::filesystem::path> FindEntryPath(const std::string& type, const std::string& id) const override {
        if (type == "ir" && id == "known") {
            return std::filesystem::path("/library/known.wav"); // need not exist
        }
        return std::nullopt;
    }
};

TEST_F(SignalGraphTest, ResourceIndexResolvesEntriesThenExistingFiles) {
    testing::TempFolder folder;
    const auto existing = folder.Path() / "cab.wav";
    std::ofstream(existing) << "x";
    const auto missing = folder.Path() / "missing.wav";

    // The known entry also carries an existing file, which makes the precedence visible: the
    // library path must win. The unknown entry has the same file and falls back to it.
    ResourceBinding entry{.resourceType = "ir", .resourceId = "known", .filePath = existing};
    ResourceBinding unknownEntry{.resourceType = "ir", .resourceId = "unknown", .filePath = existing};
    ResourceBinding typeOnly{.resourceType = "ir", .filePath = missing};
    ResourceBinding embedded{.embeddedId = "e1"};

    const FakeIndex index;
    EXPECT_EQ(index.ResolvePath(entry), std::filesystem::path("/library/known.wav"));
    EXPECT_EQ(index.ResolvePath(unknownEntry), existing);
    // A file path counts as resolved only when the file exists, so this gives no path.
    EXPECT_EQ(index.ResolvePath(typeOnly), std::nullopt);
    EXPECT_EQ(index.ResolvePath(embedded), std::nullopt);
    EXPECT_EQ(ResourceLibraryIndex{}.ResolvePath(entry), existing) << "an index without entries";
}

TEST_F(SignalGraphTest, NodeResourcesLoadThroughTheIndex) {
    testing::TempFolder folder;
    const auto existing = folder.Path() / "model.nam";
    std::ofstream(existing) << "x";
    const auto missing = folder.Path() / "gone.nam";

    GraphNode node = Node("a", kScaleKey);
    // Four bindings become three slots, each for a different outcome: found in the index, not
    // resolved, a file path that is kept although the file is missing, and an unset one at the end
    // that is dropped.
    node.resources = {ResourceBinding{.resourceType = "ir", .resourceId = "known"},
                      ResourceBinding{.resourceType = "nam", .resourceId = "unknown"}, // unresolved: keeps its slot, empty path
                      ResourceBinding{.filePath = missing},                             // kept: a file path to try
                      ResourceBinding{}};                                               // not set: skipped
    GraphDefinition definition;
    definition.nodes = {node};

    // Without an index the list is not loaded at all, not even the binding that has a file path of
    // its own.
    SignalGraph withoutIndex;
    withoutIndex.SetDefinition(definition);
    EXPECT_EQ(Fake(withoutIndex, "a").loadResourcesCalls, 0);

    const FakeIndex index;
    SignalGraph graph;
    // Must be set before SetDefinition, because the resources are resolved and loaded in that
    // call.
    graph.resourceIndex = &index;
    graph.SetDefinition(definition);
    const auto& fake = Fake(graph, "a");
    EXPECT_EQ(fake.loadResourcesCalls, 1);
    // Paths run parallel to the bindings, so the unresolved second one holds an empty path;
    // leaving it out would move the third into its place.
    EXPECT_EQ(fake.loadedPaths, (std::vector<std::filesystem::path>{"/library/known.wav", {}, missing}));
    ASSERT_EQ(fake.loadedBindings.size(), 3u);
    EXPECT_EQ(fake.loadedBindings[0].resourceId, "known");
    EXPECT_EQ(fake.loadedBindings[1].resourceId, "unknown");

    // The index does not know this id, so the existing file is used, and it replaces the three
    // slots loaded earlier with a single path.
    EXPECT_TRUE(graph.LoadNodeResource("a", ResourceBinding{.resourceType = "ir", .resourceId = "x", .filePath = existing}));
    EXPECT_EQ(Fake(graph, "a").loadedPaths, std::vector<std::filesystem::path>{existing});
    // Neither the index nor a file path can resolve this one, so the call reports failure. An
    // unknown node, tried next, is also a plain false and not an exception.
    EXPECT_FALSE(graph.LoadNodeResource("a", ResourceBinding{.resourceType = "ir", .resourceId = "x"}));
    EXPECT_FALSE(graph.LoadNodeResource("nobody", ResourceBinding{.filePath = existing}));
    EXPECT_TRUE(withoutIndex.LoadNodeResource("a", ResourceBinding{.filePath = missing})) << "path passed as given";
}

// A slot left empty before a set one (the second impulse response with no first) keeps its place:
// the set one is loaded as the second, as the preset stores it.
TEST_F(SignalGraphTest, AnUnsetBindingBeforeASetOneKeepsItsSlot) {
    GraphNode node = Node("a", kScaleKey);
    // An unset binding is handled by its position: the leading one keeps its slot, while the
    // trailing one is dropped, so three bindings give two slots.
    node.resources = {ResourceBinding{}, ResourceBinding{.resourceType = "ir", .resourceId = "known"}, ResourceBinding{}};
    GraphDefinition definition;
    definition.nodes = {node};
    const FakeIndex index;
    SignalGraph graph;
    graph.resourceIndex = &index;
    graph.SetDefinition(definition);
    const auto& fake = Fake(graph, "a");
    EXPECT_EQ(fake.loadedPaths, (std::vector<std::filesystem::path>{{}, "/library/known.wav"}));
    ASSERT_EQ(fake.loadedBindings.size(), 2u);
    // The empty slot reaches the processor as an unset binding, so it can tell this from a
    // resource that was named but not found, as in the test before.
    EXPECT_FALSE(fake.loadedBindings[0].IsSet());
    EXPECT_EQ(fake.loadedBindings[1].resourceId, "known");
}

// A resource is fitted to the rate and block size it will run at once, not first to the defaults.
TEST_F(SignalGraphTest, BuildPreparesEachProcessorOnceBeforeItsResourcesLoad) {
    GraphNode node = Node("a", kScaleKey, {{"factor", 3.0}});
    node.resources = {ResourceBinding{.resourceType = "ir", .resourceId = "known"}};
    GraphDefinition definition;
    definition.nodes = {node};
    definition.edges = {Edge("__input__", "a"), Edge("a", "__output__")};
    const FakeIndex index;

    SignalGraph built;
    built.resourceIndex = &index;
    // Takes the definition, rate and block size together, so each processor can be prepared before
    // its resources load. One Prepare must be enough; a second would show in prepareCalls.
    built.Build(definition, 48000.0, 64);
    const auto& fake = Fake(built, "a");
    EXPECT_TRUE(fake.preparedBeforeLoad);
    EXPECT_EQ(fake.rateAtLoad, 48000.0);
    EXPECT_EQ(fake.blockAtLoad, 64);
    EXPECT_EQ(fake.prepareCalls, 1);
    EXPECT_EQ(fake.loadResourcesCalls, 1);
    EXPECT_TRUE(built.IsValid());
    EXPECT_TRUE(built.IsPrepared());
    EXPECT_EQ(built.GetSampleRate(), 48000.0);
    EXPECT_EQ(built.GetBlockSize(), 64);

    SignalGraph twoSteps;
    twoSteps.resourceIndex = &index;
    // With the steps apart, resources load while the rate is still unknown to the processor. This
    // is the order that Build exists to avoid.
    twoSteps.SetDefinition(definition);
    twoSteps.Prepare(48000.0, 64);
    EXPECT_FALSE(Fake(twoSteps, "a").preparedBeforeLoad);

    std::vector<float> left(64, 0.25f);
    std::vector<float> right(64, -0.5f);
    const ChannelPair input{left.data(), right.data()};
    // The way of building must not change the sound: with factor 3 both graphs give 0.25 * 3 =
    // 0.75 and -0.5 * 3 = -1.5.
    for (SignalGraph* graph : {&built, &twoSteps}) {
        std::vector<float> outLeft(64);
        std::vector<float> outRight(64);
        ChannelPair output{outLeft.data(), outRight.data()};
        graph->Process(&input, &output, 64);
        EXPECT_EQ(outLeft, std::vector<float>(64, 0.75f));
        EXPECT_EQ(outRight, std::vector<float>(64, -1.5f));
    }
}

TEST_F(SignalGraphTest, ParametersConfigurationAndLookups) {
    // The nodes are defined as b, a, t and the edges run through them in that same order.
    SignalGraph graph = Build({Node("b", kScaleKey), Node("a", kScaleKey), Node("t", kTempoKey)},
                              {Edge("__input__", "b"), Edge("b", "a"), Edge("a", "t"), Edge("t", "__output__")});
    graph.SetNodeParameter("a", "factor", 3.0);
    EXPECT_EQ(Fake(graph, "a").factor.load(), 3.0);
    EXPECT_EQ(graph.GetDefinition().FindNode("a")->params.at("factor"), 3.0);
    graph.SetNodeParameter("nobody", "factor", 3.0); // ignored

    // Reaches both nodes of the type, while SetNodeConfig on the next line addresses a single node
    // by id.
    graph.SetConfigForType(kScaleKey, "mode", "x");
    graph.SetNodeConfig("t", "mode", "y");
    EXPECT_EQ(Fake(graph, "a").config.at("mode"), "x");
    EXPECT_EQ(Fake(graph, "b").config.at("mode"), "x");
    EXPECT_EQ(Fake(graph, "t").config.at("mode"), "y");

    EXPECT_EQ(graph.FindNodeIdByType(kScaleKey), "b") << "definition order";
    // The order of the types in the argument does not matter: kTempoKey is named first, yet b is
    // processed before t and is returned.
    EXPECT_EQ(graph.FindNodeIdByTypes({kTempoKey, kScaleKey}), "b") << "processing order";
    EXPECT_EQ(graph.FindNodeIdByTypes({kTempoKey}), "t");
    EXPECT_EQ(graph.FindNodeIdByType("nothing"), "");
    // One entry for each node with repeated types kept, so the size of this list is the number of
    // nodes.
    EXPECT_EQ(graph.GetNodeTypes(),
              (std::vector<std::string>{"input", "output", kScaleKey, kScaleKey, kTempoKey}));

    graph.Reset();
    // Exactly one call, so neither setting the definition nor preparing had reset the processor
    // before.
    EXPECT_EQ(Fake(graph, "a").resetCalls, 1);
}

TEST_F(SignalGraphTest, MovedGraphKeepsRunning) {
    const int n = 32;
    const Block in = Signal(n);
    SignalGraph original = Build({Node("a", kScaleKey, {{"factor", 0.5}})}, {Edge("__input__", "a"), Edge("a", "__output__")});
    // Processors and buffers have to follow the graph to its new object; a pointer still leading
    // to the old one would show when the next block runs. Both the move constructor and the move
    // assignment are tried.
    SignalGraph moved(std::move(original));
    EXPECT_EQ(RunBlock(moved, in, n).left, Scaled(in, 0.5f, 0.5f).left);
    SignalGraph assigned;
    assigned = std::move(moved);
    EXPECT_EQ(RunBlock(assigned, in, n).right, Scaled(in, 0.5f, 0.5f).right);
    EXPECT_TRUE(assigned.GetNodeTimings().nodeProcessingTimesUs.contains("a"));
}

// Twelve nodes: splitter, four branches into a mixer, a chain after it; metering on, tempo sent
// every block as the mixer does.
GraphDefinition TwelveNodeGraph() {
    // Ten nodes are listed and the edges bring in the two reserved ones. Among the branches are a
    // disabled node and one whose factory returns null, and c4 has an unregistered type, so the
    // steady-state tests pass through these cases too.
    GraphDefinition definition;
    definition.nodes = {Node("split", kSplitterTypeKey), Node("b0", kScaleKey), Node("b1", kTempoKey),
                        Node("b2", kScaleKey, {}, false), Node("b3", kNullKey), Node("mix", kMixerTypeKey),
                        Node("c1", kScaleKey, {{"factor", 0.5}}), Node("c2", kScaleKey), Node("c3", kTempoKey),
                        Node("c4", "test-graph-unregistered")};
    definition.edges = {Edge("__input__", "split"), Edge("split", "b0"), Edge("split", "b1"), Edge("split", "b2"),
                        Edge("split", "b3"), Edge("b0", "mix", 1.0, 0), Edge("b1", "mix", 1.0, 1),
                        Edge("b2", "mix", 1.0, 2), Edge("b3", "mix", 0.5, 3), Edge("mix", "c1"), Edge("c1", "c2"),
                        Edge("c2", "c3"), Edge("c3", "c4"), Edge("c4", "__output__")};
    return definition;
}

// A NaN or infinity from one node would otherwise reach every later node and the mixer for good.
TEST_F(SignalGraphTest, NonFiniteNodeBlockBecomesSilenceResetsTheNodeAndIsCounted) {
    const int n = 64;
    const Block in = Signal(n);
    // Two paths reach the output: one through bad and after, the other straight from the input.
    // When bad is silenced the direct path must still come through unchanged, which shows that
    // just the faulty node is muted.
    SignalGraph graph = Build({Node("bad", kScaleKey), Node("after", kScaleKey, {{"factor", 0.5}})},
                              {Edge("__input__", "bad"), Edge("bad", "after"), Edge("after", "__output__"),
                               Edge("__input__", "__output__")});
    const auto counts = [&graph] {
        std::map<std::string, std::int32_t> result;
        for (const auto& level : graph.GetNodeLevels()) {
            result[level.nodeId] = level.nonFiniteBlocks;
        }
        return result;
    };
    FakeEffect& bad = Fake(graph, "bad");
    // A starting figure, so the check below counts the resets caused by bad blocks alone.
    const int resetsBefore = bad.resetCalls;

    struct Case {
        const char* name;
        double factor;
    };
    for (const Case c : {Case{"infinite", std::numeric_limits<double>::infinity()},
                         Case{"not a number", std::numeric_limits<double>::quiet_NaN()}}) {
        SCOPED_TRACE(c.name);
        // An infinite factor yields both kinds of bad sample, since infinity times one of the
        // zeros in the signal is NaN.
        graph.SetNodeParameter("bad", "factor", c.factor);
        Block out;
        {
            // The inner scope ends before GetNodeLevels is called, so the strings and list it
            // returns are not counted.
            testing::AllocationScope scope;
            out = RunBlock(graph, in, n);
            // RunBlock's own buffers are the only allocations.
            EXPECT_LE(scope.Count(), 4u);
        }
        EXPECT_EQ(out.left, in.left) << "only the direct edge is heard";
        EXPECT_EQ(out.right, in.right);
        for (const auto& level : graph.GetNodeLevels()) {
            if (level.nodeId == "after") {
                EXPECT_DOUBLE_EQ(level.levels.peak, 0.0) << "the node after it hears silence";
            }
        }
    }
    // One bad block in each of the two cases, and one reset for each.
    EXPECT_EQ(bad.resetCalls, resetsBefore + 2);
    EXPECT_EQ(counts()["bad"], 2);
    EXPECT_EQ(counts()["after"], 0);

    graph.SetNodeParameter("bad", "factor", 2.0);
    // The path through bad gives 2 * 0.5 = 1 and the direct edge another 1, together 2. The count
    // stays at 2, as this block is finite.
    const Block out = RunBlock(graph, in, n);
    EXPECT_EQ(out.left, Scaled(in, 2.0f, 2.0f).left) << "the node is heard again at once";
    EXPECT_EQ(counts()["bad"], 2);

    Block poisoned = in;
    // A single bad sample on one side is enough: the whole input block is dropped on both sides,
    // which silences the direct path as well.
    poisoned.right[5] = std::numeric_limits<float>::infinity();
    const Block silent = RunBlock(graph, poisoned, n);
    EXPECT_EQ(silent.left, Silence(n));
    EXPECT_EQ(silent.right, Silence(n));
    EXPECT_EQ(counts()["__input__"], 1) << "an input block is checked like any node";
    // The node received silence in place of the infinity, so its own output was finite and its
    // count did not move.
    EXPECT_EQ(counts()["bad"], 2);

    graph.SetNodeParameter("__output__", "gainDb", std::numeric_limits<double>::quiet_NaN());
    const Block muted = RunBlock(graph, in, n);
    EXPECT_EQ(muted.left, Silence(n)) << "an output level no message should carry silences the graph";
}

TEST_F(SignalGraphTest, ProcessAllocatesNothingInSteadyState) {
    SignalGraph graph;
    graph.SetDefinition(TwelveNodeGraph());
    ASSERT_EQ(graph.GetNodeTypes().size(), 12u);
    ASSERT_TRUE(graph.IsValid());
    graph.Prepare(48000.0, 256);
    // Buffers are set up before the counting scope opens, so that the loop below is all it
    // measures.
    Block in = Signal(256);
    Block out = in;
    ChannelPair inputPair{in.left.data(), in.right.data()};
    ChannelPair outputPair{out.left.data(), out.right.data()};

    testing::AllocationScope scope;
    for (int block = 0; block < 1000; ++block) {
        // The tempo cycles through 120 to 126, so each block brings a value different from the
        // last and the change itself is covered by the count. Block lengths alternate between full
        // and partial for the same reason.
        graph.SetTempo(120.0 + block % 7);
        graph.Process(&inputPair, &outputPair, block % 2 == 0 ? 256 : 100);
    }
    EXPECT_EQ(scope.Count(), 0u);
}

TEST_F(SignalGraphTest, ParameterWritesAndFigureReadsRunAlongsideProcessing) {
    SignalGraph graph;
    graph.SetDefinition(TwelveNodeGraph());
    graph.Prepare(48000.0, 128);
    std::atomic<bool> done{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        // The buffers belong to the audio thread; the graph is all that the two threads share
        // besides the two atomics.
        Block in = Signal(128);
        Block out = in;
        ChannelPair inputPair{in.left.data(), in.right.data()};
        ChannelPair outputPair{out.left.data(), out.right.data()};
        while (!done.load()) {
            graph.SetTempo(100.0);
            graph.Process(&inputPair, &outputPair, 128);
            blocks.fetch_add(1);
        }
    });
    // On a loaded machine the audio thread may not have run yet after 2000 rounds: go on until it has.
    for (int i = 0; i < 2000 || blocks.load() < 2; ++i) {
        // The factor cycles through 0.25, 0.5, 0.75 and 1.0, and the input gain through 0 to -11
        // dB. None of them mutes the signal, so the final peak has to be above zero whichever
        // values came last.
        graph.SetNodeParameter("c1", "factor", 0.25 + (i % 4) * 0.25);
        graph.SetNodeParameter("__input__", "gainDb", -(i % 12));
        graph.SetNodeParameter("__output__", "gainDb", 0.0);
        const auto timings = graph.GetNodeTimings();
        EXPECT_LE(timings.nodeProcessingTimesUs.size(), 12u);
        (void)graph.GetNodeLevels();
    }
    done = true;
    // Must come before the last read: once the thread has ended, no block can be halfway through
    // measuring.
    audio.join();
    // A read during a block may fall between its clearing and its measuring; after the last block
    // the levels must be there.
    double lastPeak = 0.0;
    for (const auto& level : graph.GetNodeLevels()) {
        lastPeak = std::max(lastPeak, level.levels.peak);
    }
    EXPECT_GT(lastPeak, 0.0);
}

} // namespace
} // namespace guitarfx
