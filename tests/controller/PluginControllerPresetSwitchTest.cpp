#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "engine/DenormalGuard.h"
#include "engine/EffectRegistry.h"
#include "engine/GraphNodeDefaults.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/engine/MixerTestSupport.h"
#include "tests/support/AllocationCounter.h"

// Preset switches, signal-path edits and resource loads while the audio thread plays: the new
// graphs are built without holding the audio block off, swapped in, and cross-faded.

namespace guitarfx::testing {
namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 64;
constexpr const char* kGateType = "e8388de1-d262-4123-a123-8dbc56f657bc";
constexpr const char* kRoomReverbType = "7467cbf1-6c7f-4f07-b5dd-a303d25b475c";
constexpr const char* kIrReverbType = "497d3c9d-ed6b-4c71-8e6d-0f9d61564dbc";
constexpr const char* kProbeType = "test-switch-probe";

// Passes its input; its Prepare runs whatever the test hands it, on the thread that builds.
class BuildProbe : public EffectProcessor {
public:
    static inline std::function<void()> onPrepare;

    void Prepare(double newSampleRate, int newMaxBlockSize) override {
        sampleRate = newSampleRate;
        maxBlockSize = newMaxBlockSize;
        if (onPrepare)
            onPrepare();
    }
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override {
        std::copy_n(input->left, numSamples, output->left);
        std::copy_n(input->right, numSamples, output->right);
    }
    std::string GetTypeId() const override { return "probe"; }
    std::string GetCategory() const override { return "utility"; }
};

// A node of `type` bound to `file` when one is given.
GraphNode Node(const std::string& id, const std::string& type, const std::filesystem::path& file = {}) {
    GraphNode node{.id = id, .type = type};
    if (!file.empty())
        node.resources.push_back({.resourceType = file.extension() == ".nam" ? "nam" : "ir", .filePath = file});
    return node;
}

Preset ChainOf(const std::string& id, std::vector<GraphNode> nodes) {
    Preset preset = SerialPreset(std::move(nodes));
    preset.id = id;
    preset.name = id;
    EnsureInputOutputNodes(preset.graph);
    return preset;
}

// Decaying noise, the shape of a measured response.
std::filesystem::path WriteResponse(const TempFolder& folder, const std::string& name, std::size_t frames,
                                    unsigned channels, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<std::vector<float>> data(channels, std::vector<float>(frames));
    for (auto& channel : data) {
        for (std::size_t i = 0; i < frames; ++i)
            channel[i] = 0.1f * noise(random) * std::exp(-6.0f * static_cast<float>(i) / static_cast<float>(frames));
    }
    return WavBytes::FloatFile(data, static_cast<unsigned>(kRate)).WriteTo(folder, name);
}

// A plucked-string-like input that never repeats within a block's history.
std::vector<float> GuitarLikeInput(std::size_t samples) {
    std::vector<float> signal(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i % 9000) / kRate;
        signal[i] = static_cast<float>(0.4 * std::exp(-5.0 * t) * std::sin(2.0 * 3.141592653589793 * 110.0 * t) +
                                       0.05 * std::sin(0.37 * static_cast<double>(i)));
    }
    return signal;
}

class PluginControllerPresetSwitchTest : public ::testing::Test {
protected:
    PluginControllerPresetSwitchTest() {
        sandbox.host.sampleRate = kRate;
        sandbox.host.blockSize = kBlock;
        controller.PrepareToPlay(kRate, kBlock);
        controller.GetMixer().StopWorkers();
    }

    // The heavy preset of a guitarist's rig: gate, neural amp, cabinet, delay and a reverb.
    Preset HeavyPreset(const std::string& id, const char* reverbType) {
        return ChainOf(id, {Node("gate", kGateType), Node("amp", kOptimizedNamAmpTypeKey, model),
                            Node("cab", kIrCabTypeKey, cabinet), Node("delay", kDelayTypeKey),
                            Node("reverb", reverbType, reverbType == std::string(kIrReverbType) ? room : "")});
    }

    // One block of the input at `position` through the controller, as the audio thread runs it.
    bool Play(PluginController& target, const std::vector<float>& input, std::size_t position, float* outLeft,
              float* outRight) {
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(position), kBlock, inLeft.begin());
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(position), kBlock, inRight.begin());
        const DenormalGuard guard;
        return target.ProcessBlock({inLeft.data(), inRight.data()}, {outLeft, outRight}, kBlock);
    }

    static int FadeBlocks() {
        return static_cast<int>(std::ceil(MultiPresetMixer::kSwitchFadeSeconds * kRate / kBlock));
    }

    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
    std::filesystem::path model = std::filesystem::path(GUITARFX_TEST_MODELS_DIR) / "wavenet.nam";
    std::filesystem::path cabinet = WriteResponse(sandbox.temp, "cabinet.wav", 2048, 1, 7);
    std::filesystem::path otherCabinet = WriteResponse(sandbox.temp, "other-cabinet.wav", 2048, 1, 8);
    std::filesystem::path room = WriteResponse(sandbox.temp, "room.wav", 24000, 2, 9);
    std::vector<float> inLeft = std::vector<float>(kBlock);
    std::vector<float> inRight = std::vector<float>(kBlock);
};

// What was measured: the apply held the controller mutex while it read files and prepared the
// effects, so every audio block meanwhile was silence. Now the block runs while the graphs are
// built, for every message that rebuilds the running preset.
TEST_F(PluginControllerPresetSwitchTest, TheAudioBlockRunsWhileTheNewGraphIsBuilt) {
    EffectRegistry::Instance().Register(kProbeType, EffectDefinition{.type = kProbeType},
                                        [] { return std::make_unique<BuildProbe>(); });
    const Preset probed = ChainOf("probed", {Node("probe", kProbeType), Node("amp", kNamAmpTypeKey, model),
                                             Node("cab", kIrCabTypeKey, cabinet)});
    controller.ApplyPreset(ChainOf("playing", {Node("gain", kGainTypeKey)}));
    const std::vector<float> input = GuitarLikeInput(kBlock);
    int processed = 0;
    int busy = 0;
    BuildProbe::onPrepare = [&] {
        std::thread audio([&] {
            std::vector<float> left(kBlock);
            std::vector<float> right(kBlock);
            ++(Play(controller, input, 0, left.data(), right.data()) ? processed : busy);
        });
        audio.join();
    };

    const std::vector<nlohmann::json> messages{
        {{"type", "loadPreset"}, {"preset", nlohmann::json::parse(SerializePreset(probed))}},
        {{"type", "addSignalPathNode"}, {"effectType", kGainTypeKey}, {"insertAfter", "probe"}},
        {{"type", "loadIR"}, {"path", otherCabinet.string()}},
        {{"type", "loadModel"}, {"path", model.string()}},
        {{"type", "updateNodeResource"}, {"nodeId", "cab"}, {"filePath", cabinet.string()}},
    };
    for (const nlohmann::json& message : messages) {
        SCOPED_TRACE(message.dump());
        processed = busy = 0;
        controller.HandleMessage(message.dump());
        EXPECT_GE(processed, 1) << "the new graph was built";
        EXPECT_EQ(busy, 0);
        EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"probed"});
    }
    BuildProbe::onPrepare = nullptr;
    EffectRegistry::Instance().Unregister(kProbeType);
}

// Once the fade is over the switched-to preset sounds exactly as if it had been loaded alone at
// the moment of the switch: nothing of the old preset (its reverb and delay tails included) and
// nothing of the switch remains.
TEST_F(PluginControllerPresetSwitchTest, AfterTheFadeTheOutputEqualsAFreshlyAppliedPreset) {
    const std::vector<float> input = GuitarLikeInput(kBlock * 64);
    const std::size_t switchBlock = 12;
    controller.ApplyPreset(HeavyPreset("before", kRoomReverbType));
    std::vector<float> outLeft(input.size());
    std::vector<float> outRight(input.size());
    for (std::size_t block = 0; block * kBlock < input.size(); ++block) {
        if (block == switchBlock)
            controller.ApplyPreset(HeavyPreset("after", kIrReverbType));
        const std::size_t at = block * kBlock;
        ASSERT_TRUE(Play(controller, input, at, &outLeft[at], &outRight[at]));
    }

    ControllerSandbox freshSandbox;
    freshSandbox.host.sampleRate = kRate;
    PluginController fresh(freshSandbox.host);
    fresh.PrepareToPlay(kRate, kBlock);
    fresh.GetMixer().StopWorkers();
    fresh.ApplyPreset(HeavyPreset("after", kIrReverbType));
    std::vector<float> freshLeft(input.size());
    std::vector<float> freshRight(input.size());
    for (std::size_t at = switchBlock * kBlock; at < input.size(); at += kBlock)
        ASSERT_TRUE(Play(fresh, input, at, &freshLeft[at], &freshRight[at]));

    // Both fade in over the same blocks (the fresh one from nothing); from then on, every bit.
    const std::size_t faded = (switchBlock + static_cast<std::size_t>(FadeBlocks())) * kBlock;
    ASSERT_LT(faded + 16 * kBlock, input.size());
    const std::vector<float> left(outLeft.begin() + static_cast<std::ptrdiff_t>(faded), outLeft.end());
    const std::vector<float> right(outRight.begin() + static_cast<std::ptrdiff_t>(faded), outRight.end());
    EXPECT_EQ(left, std::vector<float>(freshLeft.begin() + static_cast<std::ptrdiff_t>(faded), freshLeft.end()));
    EXPECT_EQ(right, std::vector<float>(freshRight.begin() + static_cast<std::ptrdiff_t>(faded), freshRight.end()));
    float loudest = 0.0f;
    for (const float sample : left)
        loudest = std::max(loudest, std::abs(sample));
    EXPECT_GT(loudest, 0.01f) << "the preset is heard";
}

// The audio thread's side of a switch: the blocks of the fade, with both presets running, neither
// allocate nor free; the old preset is freed by the tick on the message thread.
TEST_F(PluginControllerPresetSwitchTest, TheBlocksOfASwitchNeitherAllocateNorFree) {
    const std::vector<float> input = GuitarLikeInput(kBlock * (FadeBlocks() + 4));
    std::vector<float> left(kBlock);
    std::vector<float> right(kBlock);
    controller.ApplyPreset(HeavyPreset("first", kRoomReverbType));
    for (int block = 0; block < 4; ++block)
        ASSERT_TRUE(Play(controller, input, static_cast<std::size_t>(block) * kBlock, left.data(), right.data()));

    const std::vector<nlohmann::json> messages{
        {{"type", "loadPreset"}, {"preset", nlohmann::json::parse(SerializePreset(HeavyPreset("second", kIrReverbType)))}},
        {{"type", "addSignalPathNode"}, {"effectType", kChorusTypeKey}, {"insertAfter", "delay"}},
        {{"type", "loadIR"}, {"path", otherCabinet.string()}},
    };
    for (const nlohmann::json& message : messages) {
        SCOPED_TRACE(message.dump());
        controller.HandleMessage(message.dump());
        ASSERT_TRUE(controller.GetMixer().IsFading());
        {
            AllocationScope scope;
            for (int block = 0; block < FadeBlocks() + 2; ++block)
                ASSERT_TRUE(Play(controller, input, static_cast<std::size_t>(block) * kBlock, left.data(), right.data()));
            EXPECT_EQ(scope.Count(), 0u);
            EXPECT_EQ(scope.Frees(), 0u);
        }
        EXPECT_FALSE(controller.GetMixer().IsFading());
        EXPECT_TRUE(controller.GetMixer().HasFinishedFade());
        controller.ProcessTimerTick();
        EXPECT_FALSE(controller.GetMixer().HasFinishedFade()) << "the tick freed the old preset";
    }
}

// What was measured: 6 busy blocks in 200 heavy switches, because a switch held the audio block
// off several times (the swap, the calibration values of the neural amp, the release of the preset
// that faded out). Now each switch, whatever it changes, holds it off once.
TEST_F(PluginControllerPresetSwitchTest, EachSwitchHoldsTheAudioBlockOffOnce) {
    controller.Initialize(); // the resource library that resolves the files
    controller.GetMixer().StopWorkers();
    controller.ApplyPreset(HeavyPreset("measured", kRoomReverbType));
    controller.GetNamCalibrationQueue().WaitForTask(); // the amp's model is measured once, then cached
    controller.ProcessTimerTick();
    const std::vector<float> input = GuitarLikeInput(kBlock * (FadeBlocks() + 2));
    std::vector<float> left(kBlock);
    std::vector<float> right(kBlock);
    const auto playOutTheSwitch = [&] {
        for (int block = 0; block < FadeBlocks() + 2; ++block)
            ASSERT_TRUE(Play(controller, input, static_cast<std::size_t>(block) * kBlock, left.data(), right.data()));
        for (int tick = 0; tick < 3; ++tick)
            controller.ProcessTimerTick();
    };
    playOutTheSwitch();

    const std::vector<nlohmann::json> messages{
        {{"type", "loadPreset"}, {"preset", nlohmann::json::parse(SerializePreset(HeavyPreset("second", kIrReverbType)))}},
        {{"type", "loadPreset"}, {"preset", nlohmann::json::parse(SerializePreset(HeavyPreset("third", kRoomReverbType)))}},
        {{"type", "addSignalPathNode"}, {"effectType", kChorusTypeKey}, {"insertAfter", "delay"}},
        {{"type", "loadIR"}, {"path", otherCabinet.string()}},
    };
    BusyBlockProbe probe(controller);
    for (const nlohmann::json& message : messages) {
        SCOPED_TRACE(message.dump());
        const int before = probe.BusyBlocks();
        controller.HandleMessage(message.dump());
        EXPECT_TRUE(sandbox.host.MessagesOfType("error").empty()) << (sandbox.host.MessagesOfType("error").empty() ? "" : sandbox.host.MessagesOfType("error").front().dump());
        playOutTheSwitch();
        EXPECT_FALSE(controller.GetMixer().HasFinishedFade()) << "the preset that faded out was freed";
        EXPECT_EQ(probe.BusyBlocks() - before, 1);
    }
    const GraphNode* amp = controller.GetMixer().FindSlot("third")->graph.GetDefinition().FindNode("amp");
    ASSERT_NE(amp, nullptr);
    EXPECT_EQ(amp->params.count("calibrationInputLevel"), 1u) << "the running amp has its measured levels";
}

// A graph built for a switch runs a block of silence and is reset before it plays, so that its
// first audio block costs what later ones do (a fresh 6 s reverb's first block cost six times its
// later ones). It must sound exactly as a graph that never ran.
TEST_F(PluginControllerPresetSwitchTest, AWarmedUpGraphSoundsAsOneThatNeverRan) {
    controller.Initialize(); // the resource library that resolves the files
    const std::vector<float> input = GuitarLikeInput(kBlock * 48);
    for (const char* reverbType : {kRoomReverbType, kIrReverbType}) {
        SCOPED_TRACE(reverbType);
        Preset preset = HeavyPreset("warm", reverbType);
        preset.graph.nodes.push_back(Node("chorus", kChorusTypeKey));
        preset.graph.edges.back().to = "chorus";
        preset.graph.edges.push_back({.from = "chorus", .to = kOutputNodeId});
        SignalGraph cold;
        SignalGraph warmed;
        for (SignalGraph* graph : {&cold, &warmed}) {
            graph->resourceIndex = &controller.GetResourceLibraryIndex();
            graph->Build(preset.graph, kRate, kBlock);
        }
        warmed.WarmUp();
        ASSERT_TRUE(warmed.GetNodeProcessor("reverb")->IsResourceLoaded() || reverbType != std::string(kIrReverbType));
        std::vector<float> coldLeft(kBlock), coldRight(kBlock), warmLeft(kBlock), warmRight(kBlock);
        float loudest = 0.0f;
        for (std::size_t at = 0; at < input.size(); at += kBlock) {
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), kBlock, inLeft.begin());
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), kBlock, inRight.begin());
            const ChannelPair in{inLeft.data(), inRight.data()};
            ChannelPair coldOut{coldLeft.data(), coldRight.data()};
            ChannelPair warmOut{warmLeft.data(), warmRight.data()};
            const DenormalGuard guard;
            cold.Process(&in, &coldOut, kBlock);
            warmed.Process(&in, &warmOut, kBlock);
            ASSERT_EQ(warmLeft, coldLeft) << "block " << at / kBlock;
            ASSERT_EQ(warmRight, coldRight) << "block " << at / kBlock;
            for (const float sample : warmLeft)
                loudest = std::max(loudest, std::abs(sample));
        }
        EXPECT_GT(loudest, 0.01f);
    }
}

// A preset whose graph cannot be built is refused as before, and the one playing plays on.
TEST_F(PluginControllerPresetSwitchTest, ABuildThatFailsLeavesThePlayingPresetInPlace) {
    constexpr const char* kBrokenType = "test-switch-broken";
    EffectRegistry::Instance().Register(kBrokenType, EffectDefinition{.type = kBrokenType},
                                        []() -> std::unique_ptr<EffectProcessor> { throw std::runtime_error("no memory for it"); });
    controller.ApplyPreset(ChainOf("playing", {Node("gain", kGainTypeKey)}));
    const Preset broken = ChainOf("broken", {Node("broken", kBrokenType)});
    controller.HandleMessage(nlohmann::json{{"type", "loadPreset"}, {"preset", nlohmann::json::parse(SerializePreset(broken))}}.dump());
    EffectRegistry::Instance().Unregister(kBrokenType);

    const std::vector<nlohmann::json> errors = sandbox.host.MessagesOfType("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().value("message", ""), "Failed to load preset");
    EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"playing"});
    ASSERT_TRUE(controller.GetCurrentPreset().has_value());
    EXPECT_EQ(controller.GetCurrentPreset()->id, "playing");
    const std::vector<float> input(kBlock, 0.25f);
    std::vector<float> left(kBlock);
    std::vector<float> right(kBlock);
    for (int block = 0; block <= FadeBlocks(); ++block)
        ASSERT_TRUE(Play(controller, input, 0, left.data(), right.data()));
    EXPECT_NE(left.back(), 0.0f);
}

// For ThreadSanitizer: presets switched, the signal path edited and resources loaded while an
// audio thread runs blocks without pause and the tick frees what the switches left.
TEST_F(PluginControllerPresetSwitchTest, SwitchingWhileTheAudioThreadRuns) {
    const nlohmann::json first =
        nlohmann::json::parse(SerializePreset(ChainOf("first", {Node("gate", kGateType), Node("cab", kIrCabTypeKey, cabinet),
                                                                Node("delay", kDelayTypeKey)})));
    const nlohmann::json second =
        nlohmann::json::parse(SerializePreset(ChainOf("second", {Node("cab", kIrCabTypeKey, otherCabinet),
                                                                 Node("reverb", kRoomReverbType)})));
    controller.GetMixer().StartWorkers(2);
    std::atomic<bool> stop{false};
    std::atomic<int> processed{0};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        const std::vector<float> input = GuitarLikeInput(kBlock * 8);
        std::vector<float> left(kBlock);
        std::vector<float> right(kBlock);
        std::vector<float> inputLeft(kBlock);
        std::vector<float> inputRight(kBlock);
        for (std::size_t block = 0; !stop.load(); ++block) {
            const std::size_t at = (block % 8) * kBlock;
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), kBlock, inputLeft.begin());
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), kBlock, inputRight.begin());
            const DenormalGuard guard;
            if (controller.ProcessBlock({inputLeft.data(), inputRight.data()}, {left.data(), right.data()}, kBlock)) {
                ++processed;
                for (int i = 0; i < kBlock; ++i) {
                    if (!std::isfinite(left[static_cast<std::size_t>(i)]))
                        finite = false;
                }
            }
            std::this_thread::yield();
        }
    });
    for (int turn = 0; turn < 6; ++turn) {
        controller.HandleMessage(nlohmann::json{{"type", "loadPreset"}, {"preset", turn % 2 == 0 ? first : second}}.dump());
        controller.HandleMessage(
            nlohmann::json{{"type", "addSignalPathNode"}, {"effectType", kChorusTypeKey}, {"insertAfter", "cab"}}.dump());
        controller.HandleMessage(nlohmann::json{{"type", "loadIR"}, {"path", (turn % 2 == 0 ? otherCabinet : cabinet).string()}}.dump());
        for (int tick = 0; tick < 3; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            controller.ProcessTimerTick();
        }
    }
    stop = true;
    audio.join();
    EXPECT_GT(processed.load(), 0);
    EXPECT_TRUE(finite.load());
    EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"second"});
}

} // namespace
} // namespace guitarfx::testing
