/*
 * Checks that a mixer gives the same samples whether its preset slots run one after another or
 * shared out to a worker pool. A stateful filter is registered as an effect, and mixers are filled
 * with slots that differ in coefficient, pan and mix. Identical sine blocks go through them, and
 * the collected output is compared byte by byte with that of a serial mixer. Other tests read
 * which thread last ran a slot, count allocations during processing, and vary the slots' cost so
 * that the mixer changes path while running. The effect must be in the registry before a preset
 * names it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "engine/EffectRegistry.h"
#include "engine/MultiPresetMixer.h"
#include "tests/engine/MixerTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::MakeNode;
using testing::SerialPreset;

// A one-pole low-pass with a per-node coefficient and the thread that last ran it: slots differ
// in their state and their output, so a slot run twice, skipped or mixed up shows in the bits.
class SmoothingEffect : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override {
        sampleRate = newSampleRate;
        maxBlockSize = newMaxBlockSize;
    }
    // Clears only the filter memory; the coefficient stays as it was set.
    void Reset() override { stateLeft = stateRight = 0.0f; }
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override {
        // Read once, so one coefficient holds for the whole block even if it is set meanwhile.
        const auto a = static_cast<float>(coefficient.load(std::memory_order_relaxed));
        for (int i = 0; i < numSamples; ++i) {
            // The state carries over from sample to sample and block to block, so an extra or
            // missing run changes everything after it. With a = 0.5 and a constant input of 1 the
            // left state goes 0.5, 0.75, 0.875.
            stateLeft += a * (input->left[i] - stateLeft);
            stateRight += a * (input->right[i] * 0.5f - stateRight);
            output->left[i] = stateLeft;
            // The small term is added to the output only, not to the state, so the coefficient
            // shows in the right channel even when the input is silent.
            output->right[i] = stateRight + 0.001f * a;
        }
        lastThread.store(std::this_thread::get_id());
    }
    void SetParameter(const std::string& key, double value) override {
        if (key == "coefficient") {
            coefficient.store(value, std::memory_order_relaxed);
        }
    }
    std::string GetTypeId() const override { return "smoothing"; }
    std::string GetCategory() const override { return "test"; }

    std::atomic<double> coefficient{0.5};
    // Atomic because a worker may write it while the test reads it from its own thread. The
    // default id stands for no thread, which lets a test tell that a slot has not run.
    std::atomic<std::thread::id> lastThread{};
    float stateLeft = 0.0f;
    float stateRight = 0.0f;
};

constexpr const char* kSmoothingKey = "test-mixer-pool-smoothing";

void RegisterSmoothing() {
    EffectDefinition definition;
    definition.type = kSmoothingKey;
    definition.parameters.push_back({.key = "coefficient", .defaultValue = 0.5});
    // The factory builds a new effect on each call, so slots share no filter state.
    EffectRegistry::Instance().Register(kSmoothingKey, definition, [] { return std::make_unique<SmoothingEffect>(); });
}

// Works only for slots made by Fill, since it looks up the node id "smooth"; callers use the
// result without a null check.
SmoothingEffect* SlotEffect(MultiPresetMixer& mixer, const std::string& presetId) {
    return dynamic_cast<SmoothingEffect*>(mixer.FindSlot(presetId)->graph.GetNodeProcessor("smooth"));
}

std::string SlotId(int i) { return "slot" + std::to_string(i); }

// `slots` presets with distinct coefficients, pans and mixes, plus one muted slot in the middle.
void Fill(MultiPresetMixer& mixer, int slots) {
    for (int i = 0; i < slots + 1; ++i) {
        // With slots = 2 three presets are built, with coefficients 0.05, 0.35 and 0.65 and pans
        // of -1, -1/3 and 1/3; the one at index 2 / 2 = 1 is then muted, which leaves two audible.
        const double coefficient = 0.05 + 0.9 * i / (slots + 1);
        mixer.AddActivePreset(SerialPreset({MakeNode("smooth", kSmoothingKey, {{"coefficient", coefficient}})}),
                              SlotId(i), SlotId(i));
        mixer.SetPresetPan(SlotId(i), -1.0 + 2.0 * i / (slots + 1));
        // Stepping by 7 modulo 10 scatters the mixes instead of letting them rise with the index:
        // 0.3, 0.79, 0.58, 0.37 for the first four. They repeat after ten slots, but the
        // coefficients still differ.
        mixer.SetPresetMix(SlotId(i), 0.3 + 0.7 * ((i * 7) % 10) / 10.0);
    }
    mixer.SetPresetMute(SlotId(slots / 2), true);
}

// Returns each block's left samples followed by its right ones, so 40 blocks of 64 give 5120
// floats. A caller that runs block by block passes a rising firstBlock to keep the sines
// continuous.
std::vector<float> RunBlocks(MultiPresetMixer& mixer, int blocks, int blockSize, int firstBlock = 0) {
    std::vector<float> out;
    std::vector<float> left(blockSize), right(blockSize);
    for (int b = firstBlock; b < firstBlock + blocks; ++b) {
        // The input is written anew for each block because Process works in place and has
        // overwritten the last one.
        for (int i = 0; i < blockSize; ++i) {
            const double t = (b * blockSize + i) / 48000.0;
            left[i] = static_cast<float>(0.6 * std::sin(2.0 * std::numbers::pi * 196.0 * t));
            right[i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 293.0 * t + 1.0));
        }
        ChannelPair pair{left.data(), right.data()};
        mixer.Process(&pair, &pair, blockSize);
        out.insert(out.end(), left.begin(), left.end());
        out.insert(out.end(), right.begin(), right.end());
    }
    return out;
}

class MultiPresetMixerPoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterSmoothing(); }
};

TEST_F(MultiPresetMixerPoolTest, ParallelOutputIsBitIdenticalToSerial) {
    // The counts cover a single audible slot, the smallest parallel case, a full table of 16 jobs,
    // and 17, where one slot is left over for the caller.
    for (int audible : {1, 2, 7, 16, 17}) {
        MultiPresetMixer serial;
        serial.Prepare(48000.0, 64);
        // Prepare starts workers by itself, so they have to be stopped after it, not before.
        serial.StopWorkers();
        Fill(serial, audible);
        ASSERT_EQ(serial.GetWorkerCount(), 0);
        const auto expected = RunBlocks(serial, 40, 64);

        for (int workers : {2, 7}) {
            MultiPresetMixer parallel;
            parallel.Prepare(48000.0, 64);
            parallel.StartWorkers(workers);
            parallel.SetSlotScheduling(MultiPresetMixer::SlotScheduling::Parallel);
            ASSERT_EQ(parallel.GetWorkerCount(), workers);
            Fill(parallel, audible);
            const auto actual = RunBlocks(parallel, 40, 64);
            ASSERT_EQ(actual.size(), expected.size());
            // Comparing bytes is stricter than comparing floats: it also tells 0.0 from -0.0. The
            // size check above keeps the read within both buffers.
            EXPECT_EQ(std::memcmp(actual.data(), expected.data(), expected.size() * sizeof(float)), 0)
                << audible << " audible slots, " << workers << " workers";
            // The muted slot does not count: with one audible slot the mixer stays serial even
            // though Parallel is set.
            EXPECT_EQ(parallel.IsParallelPathActive(), audible >= 2);
        }
    }
}

TEST_F(MultiPresetMixerPoolTest, SlotsBeyondTheTableRunOnTheCallingThread) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 64);
    mixer.StartWorkers(3);
    mixer.SetSlotScheduling(MultiPresetMixer::SlotScheduling::Parallel);
    Fill(mixer, 18); // 19 slots, one muted: 18 audible
    for (int i = 0; i < 19; ++i) // each ran its warm-up block here as it was built
        SlotEffect(mixer, SlotId(i))->lastThread.store({});
    RunBlocks(mixer, 5, 64);
    // Slots 0 … 16 minus the muted slot 9 are the 16 jobs; slots 17 and 18 are run by the caller.
    EXPECT_EQ(SlotEffect(mixer, SlotId(17))->lastThread.load(), std::this_thread::get_id());
    EXPECT_EQ(SlotEffect(mixer, SlotId(18))->lastThread.load(), std::this_thread::get_id());
    EXPECT_EQ(SlotEffect(mixer, SlotId(9))->lastThread.load(), std::thread::id{}) << "a muted slot ran";
}

TEST_F(MultiPresetMixerPoolTest, PrepareStartsTheMachinesWorkersAndEveryBlockAllocatesNothing) {
    MultiPresetMixer mixer;
    EXPECT_EQ(mixer.GetWorkerCount(), 0) << "no worker before the first Prepare";
    mixer.Prepare(48000.0, 64);
    EXPECT_EQ(mixer.GetWorkerCount(), MixerWorkerPool::DefaultWorkerCount());
    mixer.StartWorkers(15);
    EXPECT_EQ(mixer.GetWorkerCount(), 7);
    Fill(mixer, 8);
    for (const auto scheduling : {MultiPresetMixer::SlotScheduling::Parallel, MultiPresetMixer::SlotScheduling::Automatic,
                                  MultiPresetMixer::SlotScheduling::Serial}) {
        mixer.SetSlotScheduling(scheduling);
        // Two blocks run before counting starts, so one-time work after the change of scheduling
        // is not measured. RunBlocks allocates vectors itself, so the counted loop calls Process
        // directly on buffers made beforehand.
        RunBlocks(mixer, 2, 64);
        std::vector<float> left(64, 0.1f), right(64, 0.2f);
        ChannelPair pair{left.data(), right.data()};
        testing::AllocationScope scope;
        for (int b = 0; b < 20; ++b) {
            mixer.Process(&pair, &pair, 64);
        }
        EXPECT_EQ(scope.Count(), 0u);
        if (scheduling != MultiPresetMixer::SlotScheduling::Automatic) { // Automatic depends on the machine
            EXPECT_EQ(mixer.IsParallelPathActive(), scheduling == MultiPresetMixer::SlotScheduling::Parallel);
        }
    }
}

// The smoothing slot of SmoothingEffect, made to take `busyUs` of wall-clock time per block, so the
// test can move the slots' cost across the mixer's threshold without changing what they compute.
class BusyEffect : public SmoothingEffect {
public:
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override {
        // The deadline is taken before the filter runs, so the filter's own time is part of
        // busyUs; at 0 the wait ends at once.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::microseconds(static_cast<int>(busyUs.load(std::memory_order_relaxed)));
        SmoothingEffect::Process(input, output, numSamples);
        // Spins instead of sleeping, so the slot keeps its thread occupied as real processing
        // would.
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    void SetParameter(const std::string& key, double value) override {
        if (key == "busyUs") {
            busyUs.store(value, std::memory_order_relaxed);
        }
        // Forwarded for every key, since the base class handles "coefficient" and ignores
        // "busyUs".
        SmoothingEffect::SetParameter(key, value);
    }
    std::atomic<double> busyUs{0.0};
};

constexpr const char* kBusyKey = "test-mixer-pool-busy";

TEST_F(MultiPresetMixerPoolTest, TheChosenPathNeverChangesTheOutput) {
    EffectDefinition definition;
    definition.type = kBusyKey;
    EffectRegistry::Instance().Register(kBusyKey, definition, [] { return std::make_unique<BusyEffect>(); });

    auto fill = [](MultiPresetMixer& mixer) {
        for (int i = 0; i < 4; ++i) {
            mixer.AddActivePreset(
                SerialPreset({MakeNode("busy", kBusyKey, {{"coefficient", 0.1 + 0.2 * i}})}), SlotId(i), SlotId(i));
            mixer.SetPresetPan(SlotId(i), -0.9 + 0.6 * i);
        }
    };
    auto setBusy = [](MultiPresetMixer& mixer, double us) {
        for (int i = 0; i < 4; ++i) {
            mixer.SetPresetNodeParameter(SlotId(i), "busy", "busyUs", us);
        }
    };
    MultiPresetMixer serial;
    serial.Prepare(48000.0, 64);
    serial.SetSlotScheduling(MultiPresetMixer::SlotScheduling::Serial);
    fill(serial);
    MultiPresetMixer chosen;
    chosen.Prepare(48000.0, 64);
    // Sets the count explicitly, since the machine's default may be 0. Three workers and the
    // caller make one thread for each of the four slots: heavy slots take 12000 µs in a row, but
    // ideally about 3000 µs side by side.
    chosen.StartWorkers(3);
    // Far above what the light slots cost even on a slow, busy machine, far below the heavy ones.
    chosen.SetParallelSavingThresholds(2000.0, 1000.0);
    fill(chosen);

    // Light, heavy, light, heavy, light: the mixer goes over to the pool and back. A busy machine
    // may send heavy slots back early (the pool did not deliver), which is a crossing too.
    std::vector<float> expected;
    std::vector<float> actual;
    int block = 0;
    int toPool = 0;
    int toSerial = 0;
    bool wasParallel = false;
    // The block counter runs on through all five phases, 3 × 120 + 2 × 40 = 440 blocks, so both
    // mixers get one unbroken signal and filter state built on one path is carried into the other.
    for (const double busyUs : {0.0, 3000.0, 0.0, 3000.0, 0.0}) {
        setBusy(chosen, busyUs);
        for (int b = 0; b < (busyUs > 0.0 ? 40 : 120); ++b, ++block) {
            // The serial reference needs no busy time: the path is all the test is about.
            const auto e = RunBlocks(serial, 1, 64, block);
            const auto a = RunBlocks(chosen, 1, 64, block);
            expected.insert(expected.end(), e.begin(), e.end());
            actual.insert(actual.end(), a.begin(), a.end());
            const bool parallel = chosen.IsParallelPathActive();
            // Counts only changes of path, not blocks: going from serial to parallel adds to
            // toPool, the reverse to toSerial. Blocks are run singly so that the path can be read
            // after each one.
            toPool += parallel && !wasParallel ? 1 : 0;
            toSerial += !parallel && wasParallel ? 1 : 0;
            wasParallel = parallel;
        }
    }
    // Only lower bounds are checked, because the number of crossings depends on the machine's
    // load.
    EXPECT_GE(toPool, 1);
    EXPECT_GE(toSerial, 1);
    EXPECT_FALSE(wasParallel) << "light slots left on the pool";
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_EQ(std::memcmp(actual.data(), expected.data(), expected.size() * sizeof(float)), 0);
}

} // namespace
} // namespace guitarfx
