// Every registered effect, as an outside tester drives it: a burst of non-finite input, every
// parameter at its extremes and beyond, Process before or after a refused Prepare, and Prepare
// with rates and block sizes no device gives. One table of variants; each case runs on all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/EffectDefinition.h"
#include "engine/EffectRegistry.h"
#include "engine/GraphDefinition.h"
#include "nam/RegisterAllEffects.h"
#include "tests/effects/EffectRunner.h"
#include "tests/nam/NamTestFiles.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WavBytes.h"

namespace guitarfx {
namespace {

using testing::AllocationScope;
using testing::StereoSignal;

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;
// Fills output buffers before a run. The test signals peak near 0.3, so a sample still equal to
// 7.0 afterwards was never written, while one passed straight through cannot be mistaken for it.
constexpr float kMarker = 7.0f;

enum class Resource { None, ShortIr, LongIr, Lstm, WaveNet, Blend };

// One row of the test table: the name ends up in the test's name, the key creates the processor,
// and the resource selects which files Make loads into it.
struct Variant {
    std::string name;
    std::string key;
    Resource resource = Resource::None;
};

// Files the resource variants load, written once for the whole program.
struct ResourceFiles {
    testing::TempFolder folder;
    std::filesystem::path shortIr;
    std::filesystem::path longIr;
    std::filesystem::path lstm;
    std::filesystem::path waveNet;

    // The files are written on the first call and shared from then on. Make calls this before
    // looking at the resource, so even a variant that loads nothing triggers the setup.
    static const ResourceFiles& Get() {
        static const ResourceFiles files;
        return files;
    }

private:
    ResourceFiles() {
        shortIr = WriteDecayingIr("cab.wav", 2048);
        longIr = WriteDecayingIr("hall.wav", 48000);
        lstm = testing::TestModel("rand_lstm_l1_h8_seed4.nam");
        waveNet = testing::WriteJson(folder / "two-tap.nam", testing::TwoTapWaveNet());
    }

    // Writes seeded noise under an exponential decay. The gain falls from 1 at the first sample
    // towards e^-6, about 0.0025 or -52 dB, at the end, whatever the length. At 48 kHz, 2048
    // samples last about 43 ms and 48000 last one second.
    std::filesystem::path WriteDecayingIr(const std::string& name, int length) const {
        const auto noise = testing::Noise(static_cast<std::size_t>(length), 99u);
        testing::WavBytes file;
        // Format 3 is IEEE float, here mono with 32 bits. The data size is in bytes, four for each
        // sample, so 2048 samples declare 8192 bytes and must match the Float calls below.
        file.Riff().Fmt(3, 1, 48000, 32).Data(static_cast<unsigned>(length * 4));
        for (int i = 0; i < length; ++i) {
            file.Float(noise[static_cast<std::size_t>(i)] * std::exp(-6.0f * static_cast<float>(i) / length));
        }
        return file.WriteTo(folder, name);
    }
};

// Keeps letters and digits only, because gtest does not accept spaces or punctuation in
// parameterised test names: "Noise Gate" becomes "NoiseGate". Names must also stay unique, so two
// effects differing only in punctuation would clash.
std::string TestName(std::string text) {
    std::string name;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
        }
    }
    return name;
}

// gtest builds this list while registering the parameterised tests, before any test body or suite
// setup runs, so it has to fill the registry itself. Each catalogue entry becomes a variant with
// nothing loaded, which brings a newly registered effect under these tests without an edit here.
// The variants with files are then added by hand.
std::vector<Variant> AllVariants() {
    RegisterAllEffects();
    std::vector<Variant> variants;
    for (const auto& definition : EffectRegistry::Instance().GetCatalog()) {
        variants.push_back({TestName(definition.name), definition.type});
    }
    const auto key = [](const char* alias) { return EffectRegistry::Instance().ResolveTypeId(alias); };
    variants.push_back({"IrCabLoaded", key("cab_ir"), Resource::ShortIr});
    variants.push_back({"IrReverbLoaded", key("reverb_ir"), Resource::LongIr});
    variants.push_back({"LibraryAmpLstm", key("amp_nam"), Resource::Lstm});
    variants.push_back({"LibraryAmpWaveNet", key("amp_nam"), Resource::WaveNet});
    variants.push_back({"OptimizedAmpLstm", key("amp_nam_optimized"), Resource::Lstm});
    variants.push_back({"OptimizedAmpWaveNet", key("amp_nam_optimized"), Resource::WaveNet});
    variants.push_back({"NeuralFxLstm", key("fx_nam"), Resource::Lstm});
    variants.push_back({"BlendLoaded", key("amp_nam_blend"), Resource::Blend});
    return variants;
}

// Returns a new, unprepared processor with its files loaded. A missing processor is recorded as a
// failure and returned as null, because gtest's fatal assertions cannot be used in a function that
// returns a value; callers must check the pointer. A failed load is also recorded, but the
// processor is still returned.
std::unique_ptr<EffectProcessor> Make(const Variant& variant) {
    auto effect = EffectRegistry::Instance().CreateProcessor(variant.key);
    if (effect == nullptr) {
        ADD_FAILURE() << variant.name << ": no processor";
        return effect;
    }
    const auto& files = ResourceFiles::Get();
    bool loaded = true;
    switch (variant.resource) {
    case Resource::None:
        break;
    case Resource::ShortIr:
        loaded = effect->LoadResource(files.shortIr);
        break;
    case Resource::LongIr:
        loaded = effect->LoadResource(files.longIr);
        break;
    case Resource::Lstm:
        loaded = effect->LoadResource(files.lstm);
        break;
    case Resource::WaveNet:
        loaded = effect->LoadResource(files.waveNet);
        break;
    case Resource::Blend: {
        // Two models placed at gain 0 and gain 10, with the bindings in the same order as the
        // paths passed below.
        std::vector<ResourceBinding> bindings(2);
        bindings[0].parameterId = "gain";
        bindings[0].parameterValue = 0.0;
        bindings[1].parameterId = "gain";
        bindings[1].parameterValue = 10.0;
        loaded = effect->LoadResources(bindings, {files.lstm, files.waveNet});
        break;
    }
    }
    EXPECT_TRUE(loaded) << variant.name;
    return effect;
}

// A guitar-like test signal: a sine with a little noise, loud enough to open any gate.
std::vector<float> Guitar(std::size_t length, unsigned seed) {
    // The seed changes only the noise; the 220 Hz sine is the same in each test.
    auto signal = testing::Sine(length, 220.0, kRate, 0.3f);
    const auto noise = testing::Noise(length, seed);
    for (std::size_t i = 0; i < length; ++i) {
        signal[i] += 0.02f * noise[i];
    }
    return signal;
}

// A start past the end is clamped to the end, which leaves an empty range and gives true.
bool AllFinite(const std::vector<float>& signal, std::size_t from = 0) {
    return std::all_of(signal.begin() + static_cast<std::ptrdiff_t>(std::min(from, signal.size())), signal.end(),
                       [](float x) { return std::isfinite(x); });
}

// Looks at both channels and returns the first index where either is bad. The signal's length
// means that none was found.
std::size_t FirstNonFinite(const StereoSignal& out) {
    for (std::size_t i = 0; i < out.left.size(); ++i) {
        if (!std::isfinite(out.left[i]) || !std::isfinite(out.right[i])) {
            return i;
        }
    }
    return out.left.size();
}

// Like testing::RunEffect, counting the allocations made inside Process.
StereoSignal RunCounting(EffectProcessor& effect, const std::vector<float>& input, std::size_t& allocations) {
    StereoSignal out{std::vector<float>(input.size(), kMarker), std::vector<float>(input.size(), kMarker)};
    std::vector<float> left = input;
    std::vector<float> right = input;
    // Opened after the buffers are built, so their own allocations are not counted. Nothing in the
    // loop besides Process should allocate.
    AllocationScope scope;
    for (std::size_t start = 0; start < input.size(); start += kBlock) {
        // The last block is shortened when the input is not a multiple of kBlock.
        const int count = static_cast<int>(std::min<std::size_t>(kBlock, input.size() - start));
        const ChannelPair in{left.data() + start, right.data() + start};
        ChannelPair pair{out.left.data() + start, out.right.data() + start};
        effect.Process(&in, &pair, count);
    }
    allocations = scope.Count();
    return out;
}

// Averages over both channels together, hence the factor of two in the divisor. The start must lie
// before the end of the signal, or there is nothing to divide by.
double Rms(const StereoSignal& out, std::size_t from) {
    double sum = 0.0;
    for (std::size_t i = from; i < out.left.size(); ++i) {
        sum += static_cast<double>(out.left[i]) * out.left[i] + static_cast<double>(out.right[i]) * out.right[i];
    }
    return std::sqrt(sum / static_cast<double>(2 * (out.left.size() - from)));
}

// gtest finds this overload by argument lookup and prints the variant's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const Variant& variant, std::ostream* os) { *os << variant.name; }

class RegisteredEffectsHygieneTest : public ::testing::TestWithParam<Variant> {
protected:
    // Each call builds a separate instance, so a test can compare two runs without shared state.
    std::unique_ptr<EffectProcessor> Effect() const { return Make(GetParam()); }
    std::optional<EffectDefinition> Definition() const {
        return EffectRegistry::Instance().GetDefinition(GetParam().key);
    }
};

TEST_P(RegisteredEffectsHygieneTest, RecoversFromABurstOfNonFiniteInput) {
    // At 48 kHz this is 24000 clean samples, 128 bad ones and 72000 clean ones. The burst is one
    // block long but starts halfway through a block, as 24000 / 128 is 187.5, so it spans two
    // Process calls, each with good and bad samples mixed.
    const std::size_t before = static_cast<std::size_t>(kRate / 2);
    const std::size_t burst = kBlock;
    const std::size_t after = static_cast<std::size_t>(kRate * 1.5);
    const std::size_t total = before + burst + after;
    const auto clean = Guitar(total, 3u);
    auto poisoned = clean;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (std::size_t i = 0; i < burst; ++i) {
        poisoned[before + i] = bad[i % 3];
    }

    // The reference hears the same signal without the burst, so any later difference in level
    // comes from the burst and not from the effect's normal behaviour.
    auto reference = Effect();
    auto effect = Effect();
    ASSERT_TRUE(reference && effect);
    reference->Prepare(kRate, kBlock);
    effect->Prepare(kRate, kBlock);
    const StereoSignal expected = testing::RunEffect(*reference, clean, clean, kBlock);
    std::size_t allocations = 0;
    const StereoSignal out = RunCounting(*effect, poisoned, allocations);
    EXPECT_EQ(allocations, 0u) << "the burst made Process allocate";

    // Within one second of clean input the output is finite again, and stays so.
    const std::size_t recovered = before + burst + static_cast<std::size_t>(kRate);
    EXPECT_TRUE(AllFinite(out.left, recovered) && AllFinite(out.right, recovered))
        << "non-finite after recovery time, first at sample " << FirstNonFinite(out);
    EXPECT_TRUE(AllFinite(expected.left) && AllFinite(expected.right)) << "clean run is not finite";

    // It still sounds: a gate that stayed shut or a compressor stuck at full reduction does not.
    const double expectedRms = Rms(expected, recovered);
    const double rms = Rms(out, recovered);
    const auto definition = Definition();
    ASSERT_TRUE(definition);
    // Dynamics effects must return to within 0.5 dB of the clean run, about 6 percent in
    // amplitude. The floor of 1e-12 keeps the ratio and logarithm defined for silence, and two
    // silent runs compare as 0 dB.
    if (definition->category == "dynamics") {
        EXPECT_NEAR(20.0 * std::log10(std::max(rms, 1e-12) / std::max(expectedRms, 1e-12)), 0.0, 0.5)
            << "level after the burst " << rms << ", clean " << expectedRms;
    } else if (expectedRms > 1e-3) {
        // Other effects need only a quarter of the clean level, about -12 dB, since modulation or
        // random phase may differ after a reset. Those nearly silent even on clean input are left
        // out, as a ratio would say little.
        EXPECT_GT(rms, 0.25 * expectedRms) << "level after the burst " << rms << ", clean " << expectedRms;
    }
}

TEST_P(RegisteredEffectsHygieneTest, EveryParameterAtAnyValueGivesFiniteOutput) {
    const auto definition = Definition();
    ASSERT_TRUE(definition);
    std::vector<ParameterDescriptor> parameters = definition->parameters;
    // Tempo is set through SetParameter under the key "bpm", so tempo-driven effects get an extra
    // row with its own extremes.
    if (definition->requiresTempo) {
        ParameterDescriptor bpm;
        bpm.key = "bpm";
        bpm.min = 20.0;
        bpm.max = 300.0;
        parameters.push_back(bpm);
    }
    const std::size_t length = static_cast<std::size_t>(kRate / 8);
    const auto input = Guitar(length, 5u);
    const double infinity = std::numeric_limits<double>::infinity();
    for (const auto& parameter : parameters) {
        for (const double value : {parameter.min, parameter.max, std::numeric_limits<double>::quiet_NaN(), infinity,
                                   -infinity, 1e30, -1e30}) {
            SCOPED_TRACE(parameter.key + " = " + std::to_string(value));
            // A fresh instance for each value, so a bad state left by one value cannot hide or
            // cause a failure at the next.
            auto effect = Effect();
            ASSERT_TRUE(effect);
            // The graph sets parameters before it prepares, then again while processing.
            effect->SetParameter(parameter.key, value);
            effect->Prepare(kRate, kBlock);
            const StereoSignal first = testing::RunEffect(*effect, input, input, kBlock);
            // Setting the value again on a running effect covers the path where state already
            // exists, which the first run after Prepare does not.
            effect->SetParameter(parameter.key, value);
            const StereoSignal second = testing::RunEffect(*effect, input, input, kBlock);
            EXPECT_TRUE(AllFinite(first.left) && AllFinite(first.right) && AllFinite(second.left) &&
                        AllFinite(second.right))
                << "first non-finite at " << FirstNonFinite(first) << " / " << FirstNonFinite(second);
        }
    }
}

// The graph would play whatever an unwritten output buffer held before.
TEST_P(RegisteredEffectsHygieneTest, UnpreparedOrRefusedPrepareStillWritesEveryOutputSample) {
    const auto input = Guitar(4 * kBlock, 7u);
    for (const bool refusedFirst : {false, true}) {
        SCOPED_TRACE(refusedFirst ? "after a refused Prepare" : "never prepared");
        auto effect = Effect();
        ASSERT_TRUE(effect);
        if (refusedFirst) {
            // A rate of zero must be refused, which should leave the effect behaving as if it had
            // never been prepared.
            effect->Prepare(0.0, kBlock);
        }
        const StereoSignal out = testing::RunEffect(*effect, input, input, kBlock, false, kMarker);
        for (std::size_t i = 0; i < input.size(); ++i) {
            // The comparison is exact: without a valid Prepare the effect has to copy its input
            // through bit for bit. The check is fatal, so a failure reports the first wrong sample
            // and not hundreds.
            ASSERT_EQ(out.left[i], input[i]) << "left sample " << i;
            ASSERT_EQ(out.right[i], input[i]) << "right sample " << i;
        }
    }
}

TEST_P(RegisteredEffectsHygieneTest, ImplausiblePrepareIsRefusedWithoutThrowingAndKeepsTheGoodOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double rate;
        int block;
    };
    // Each row has one bad argument and one good one, so a refusal can be traced to a single
    // cause. The last asks for 1048576 frames, where one float channel alone would take 4 MiB.
    const Case cases[] = {{0.0, kBlock},      {-1.0, kBlock}, {nan, kBlock}, {infinity, kBlock},
                          {-infinity, kBlock}, {1e9, kBlock},  {kRate, 0},    {kRate, -1},
                          {kRate, 1 << 20}};

    auto effect = Effect();
    ASSERT_TRUE(effect);
    // The largest single allocation of a normal Prepare sets the limit for the refused ones, which
    // shows that a huge size was rejected before any buffer was sized from it.
    std::size_t normalLargest = 0;
    {
        AllocationScope scope;
        effect->Prepare(kRate, kBlock);
        normalLargest = scope.LargestBytes();
    }
    const auto input = Guitar(4 * kBlock, 9u);
    // The same effect goes through all cases, so damage done by one refused call also shows in the
    // runs that follow.
    for (const Case& c : cases) {
        SCOPED_TRACE("Prepare(" + std::to_string(c.rate) + ", " + std::to_string(c.block) + ")");
        {
            AllocationScope scope;
            EXPECT_NO_THROW(effect->Prepare(c.rate, c.block));
            EXPECT_LE(scope.LargestBytes(), normalLargest);
        }
        // The earlier rate and block size must survive the refusal, because the run below relies
        // on them to process blocks of kBlock.
        EXPECT_EQ(effect->sampleRate, kRate);
        EXPECT_EQ(effect->maxBlockSize, kBlock);
        const StereoSignal out = testing::RunEffect(*effect, input, input, kBlock, false, kMarker);
        EXPECT_TRUE(AllFinite(out.left) && AllFinite(out.right));
        EXPECT_EQ(std::count(out.left.begin(), out.left.end(), kMarker), 0);
    }
}

// The name function replaces gtest's numeric suffixes with the variant names, so one effect can be
// picked out with a test filter.
INSTANTIATE_TEST_SUITE_P(Registered, RegisteredEffectsHygieneTest, ::testing::ValuesIn(AllVariants()),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

} // namespace
} // namespace guitarfx
