/*
 * Checks what effect processors do by default: how the passthrough copies channels and accepts
 * prepare values, and how a list of resource paths is reduced to one load. RecordingEffect logs
 * the paths that reach LoadResource, first when called directly and then when a SignalGraph builds
 * it from the registry. That last test has to register the type before it sets the definition, and
 * it removes the type at the end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <vector>

#include "engine/EffectProcessor.h"
#include "engine/EffectRegistry.h"
#include "engine/GraphDefinition.h"
#include "engine/ResourceLibraryIndex.h"
#include "engine/SignalGraph.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

TEST(PassthroughProcessorTest, CopiesPresentChannelsOnly) {
    std::vector<float> inLeft{0.1f, -0.2f, 0.3f}, inRight{1, 2, 3};
    // The value 9 occurs in neither input, so an untouched sample can be told from a copied or
    // zeroed one.
    std::vector<float> outLeft(3, 9.0f), outRight(3, 9.0f);

    PassthroughProcessor processor;
    const ChannelPair leftOnlyIn{inLeft.data(), nullptr};
    ChannelPair out{outLeft.data(), outRight.data()};
    processor.Process(&leftOnlyIn, &out, 3);
    EXPECT_EQ(outLeft, inLeft);
    EXPECT_EQ(outRight, std::vector<float>(3, 9.0f)) << "absent input leaves the output untouched";

    const ChannelPair stereoIn{inLeft.data(), inRight.data()};
    // The right input exists this time but has no destination, so outRight must still hold its
    // nines.
    ChannelPair leftOnlyOut{outLeft.data(), nullptr};
    processor.Process(&stereoIn, &leftOnlyOut, 3);
    EXPECT_EQ(outRight, std::vector<float>(3, 9.0f)) << "never writes through a null output";

    // No expectation follows; the two calls pass by returning without a crash.
    processor.Process(nullptr, &out, 3);
    processor.Process(&stereoIn, nullptr, 3);
}

TEST(PassthroughProcessorTest, PrepareKeepsPreviousValuesUnlessBothArePlausible) {
    struct Case {
        double rate;
        int block;
        double expectedRate;
        int expectedBlock;
    };
    // 44100 and 512 are what a processor holds before any accepted Prepare. One implausible
    // argument rejects both: 48000 with block 0 leaves 44100, not 48000. Zero, negative, infinite
    // and overly large values are refused, and 65537 shows that the block size has an upper limit.
    for (const Case c : {Case{0.0, 256, 44100.0, 512}, Case{48000.0, 0, 44100.0, 512},
                         Case{-1.0, -1, 44100.0, 512}, Case{48000.0, 256, 48000.0, 256},
                         Case{1e9, 256, 44100.0, 512}, Case{std::numeric_limits<double>::infinity(), 256, 44100.0, 512},
                         Case{48000.0, 65537, 44100.0, 512}}) {
        // A new processor for each row, so an accepted row cannot supply the "previous" values of
        // the next.
        PassthroughProcessor processor;
        processor.Prepare(c.rate, c.block);
        EXPECT_EQ(processor.sampleRate, c.expectedRate) << c.rate << "/" << c.block;
        EXPECT_EQ(processor.maxBlockSize, c.expectedBlock) << c.rate << "/" << c.block;
    }
}

TEST(PassthroughProcessorTest, AnswersBaseBehaviours) {
    auto processor = MakePassthroughProcessor();
    EXPECT_TRUE(processor->enabled);
    EXPECT_EQ(processor->GetTypeId(), "passthrough");
    EXPECT_EQ(processor->GetCategory(), "utility");
    // The write is ignored without an error, and the read below still gives 0.0.
    processor->SetParameter("anything", 3.0);
    EXPECT_EQ(processor->GetParameter("anything"), 0.0);
    EXPECT_EQ(processor->GetConfig("anything"), "");
    // Reports loaded although the path is empty, so an effect that needs no file does not look
    // unready.
    EXPECT_TRUE(processor->IsResourceLoaded());
    EXPECT_FALSE(processor->IsResourceLoading());
    EXPECT_TRUE(processor->GetResourcePath().empty());
    EXPECT_EQ(processor->GetLatencySamples(), 0);
}

// Records which path LoadResource received, to see what the base LoadResources passes on.
class RecordingEffect : public PassthroughProcessor {
public:
    bool LoadResource(const std::filesystem::path& path) override {
        // Logged before the verdict, so a refused file shows up as well.
        loaded.push_back(path);
        return path.filename() != "bad.wav";
    }
    std::vector<std::filesystem::path> loaded;
};

TEST(EffectProcessorTest, LoadResourcesUsesOnlyTheFirstPath) {
    RecordingEffect effect;
    // No paths means failure without any LoadResource call.
    EXPECT_FALSE(effect.LoadResources({}, {}));
    EXPECT_TRUE(effect.loaded.empty());

    EXPECT_TRUE(effect.LoadResources({ResourceBinding{}}, {"a.wav", "bad.wav"}));
    ASSERT_EQ(effect.loaded.size(), 1u);
    EXPECT_EQ(effect.loaded[0], "a.wav");

    // The result is that of the first file; the good second one does not rescue it.
    EXPECT_FALSE(effect.LoadResources({}, {"bad.wav", "a.wav"}));

    // An empty path is an unresolved binding: the first path that names a file is loaded.
    effect.loaded.clear();
    EXPECT_TRUE(effect.LoadResources({ResourceBinding{}, ResourceBinding{}}, {{}, "b.wav"}));
    EXPECT_EQ(effect.loaded, std::vector<std::filesystem::path>{"b.wav"});
    effect.loaded.clear();
    EXPECT_FALSE(effect.LoadResources({ResourceBinding{}, ResourceBinding{}}, {{}, {}}));
    EXPECT_TRUE(effect.loaded.empty());
}

TEST(EffectProcessorTest, NodeWithAnUnresolvedFirstBindingLoadsTheSecondFile) {
    constexpr const char* kKey = "test-recording-effect";
    EffectRegistry::Instance().Register(kKey, EffectDefinition{}, [] { return std::make_unique<RecordingEffect>(); });
    testing::TempFolder folder;
    const auto second = folder / "second.wav";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // graph looks for it.
    std::ofstream(second) << "x";

    GraphNode node{"fx", kKey};
    // The index has no entry for the first binding, which therefore yields no path, while the
    // second names its file directly.
    node.resources = {ResourceBinding{.resourceType = "ir", .resourceId = "not-in-the-library"},
                      ResourceBinding{.filePath = second}};
    GraphDefinition definition;
    definition.nodes = {node};
    // Declared before the graph, which holds a pointer to it, so the index is destroyed last.
    const ResourceLibraryIndex index;
    SignalGraph graph;
    // Set before the definition, because the loaded path is checked right after SetDefinition with
    // no further call.
    graph.resourceIndex = &index;
    graph.SetDefinition(definition);

    const auto* effect = dynamic_cast<const RecordingEffect*>(graph.GetNodeProcessor("fx"));
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->loaded, std::vector<std::filesystem::path>{second});
    EffectRegistry::Instance().Unregister(kKey);
}

} // namespace
} // namespace guitarfx
