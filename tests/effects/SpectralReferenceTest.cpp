#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "effects/pitch/AutoArpEffect.h"
#include "effects/pitch/OctaveEffect.h"
#include "effects/pitch/PitchShiftEffect.h"
#include "effects/pitch/SpectralStretcher.h"
#include "effects/pitch/StftTransposeEffect.h"
#include "effects/pitch/TransposeEffect.h"
#include "tests/support/AllocationCounter.h"

// The spectral effects against outputs stored from an earlier, slower build of the engine: speed
// work on the transforms and bin loops must leave the sound alone, within float rounding.
// GUITARFX_WRITE_SPECTRAL_REFERENCE=1 rewrites the stored file from the current build instead.

namespace guitarfx {
namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kLength = 57600; // 1.2 s: the fade-in after Reset and many intervals
constexpr std::size_t kStride = 97;    // stored samples: every 97th of each channel
const char* const kReferencePath = GUITARFX_SOURCE_DIR "/tests/fixtures/spectral-pitch-reference.txt";

struct ReferenceCase {
    const char* name;
    std::function<std::unique_ptr<EffectProcessor>()> make; // prepared, set and seeded
};

template <typename Effect>
std::unique_ptr<EffectProcessor> Make(std::vector<std::pair<const char*, double>> settings) {
    auto effect = std::make_unique<Effect>();
    for (const auto& [key, value] : settings) {
        effect->SetParameter(key, value);
    }
    effect->Prepare(kRate, 64);
    if constexpr (requires { effect->SeedRandom(1u); }) {
        effect->SeedRandom(11);
    }
    return effect;
}

// The engine alone, fed more or less input than it gives output in some calls (time stretching,
// which the effects never ask for): intervals then re-analyse the one before, or see no new input.
class UnevenStretcher : public EffectProcessor {
public:
    UnevenStretcher() {
        stretcher.ConfigureForSampleRate(2, kRate);
        stretcher.SetTransposeSemitones(5.0f, static_cast<float>(8000.0 / kRate));
        stretcher.Reset();
        stretcher.SeedRandom(11);
    }
    void Prepare(double, int) override {}
    void Reset() override {}
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override {
        static constexpr int kInputCounts[] = {64, 64, 64, 32, 64, 0, 64, 64, 40, 64};
        const int in = std::min(kInputCounts[call++ % 10], numSamples);
        const float* inputs[2] = {input->left, input->right};
        float* outputs[2] = {output->left, output->right};
        stretcher.Process(inputs, in, outputs, numSamples);
    }
    void SetParameter(const std::string&, double) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    std::string GetTypeId() const override { return "uneven_stretcher"; }
    std::string GetCategory() const override { return "pitch"; }

private:
    SpectralStretcher stretcher;
    int call = 0;
};

std::vector<ReferenceCase> Cases() {
    return {
        {"pitch shift +7", [] { return Make<PitchShiftEffect>({{"semitones", 7.0}}); }},
        {"pitch shift -5 half wet", [] { return Make<PitchShiftEffect>({{"semitones", -5.0}, {"mix", 0.5}}); }},
        {"transpose -12", [] { return Make<TransposeEffect>({{"semitones", -12.0}}); }},
        {"octave", [] { return Make<OctaveEffect>({}); }},
        {"auto arpeggiator", [] { return Make<AutoArpEffect>({{"bpm", 160.0}, {"mix", 1.0}}); }},
        {"stft transpose +7", [] { return Make<StftTransposeEffect>({{"semitones", 7.0}}); }},
        {"stft transpose -2 polyphonic", [] { return Make<StftTransposeEffect>({{"semitones", -2.0}, {"mode", 1.0}}); }},
        {"stretcher +5 with uneven input counts", [] { return std::unique_ptr<EffectProcessor>(new UnevenStretcher); }},
    };
}

// Two decaying plucks with different partials per side, and a little noise from a fixed generator.
std::pair<std::vector<float>, std::vector<float>> Input() {
    std::vector<float> left(kLength);
    std::vector<float> right(kLength);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < kLength; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = static_cast<double>(state >> 8) / static_cast<double>(1u << 23) - 1.0;
        const double t = static_cast<double>(i) / kRate;
        const double pluck = t < 0.6 ? t : t - 0.6;
        const double envelope = std::exp(-3.0 * pluck);
        const double w = 2.0 * std::numbers::pi * t;
        left[i] = static_cast<float>(envelope * (0.4 * std::sin(w * 196.0) + 0.2 * std::sin(w * 394.5) +
                                                 0.1 * std::sin(w * 1181.0)) +
                                     0.004 * noise);
        right[i] = static_cast<float>(envelope * (0.35 * std::sin(w * 247.0) + 0.15 * std::sin(w * 741.0)) +
                                      0.003 * noise);
    }
    return {std::move(left), std::move(right)};
}

// Runs in calls of 64 samples; returns every kStride-th output sample, left then right.
std::vector<float> Render(EffectProcessor& effect) {
    const auto [left, right] = Input();
    std::vector<float> outLeft(kLength);
    std::vector<float> outRight(kLength);
    for (std::size_t start = 0; start < kLength; start += 64) {
        const ChannelPair in{const_cast<float*>(left.data()) + start, const_cast<float*>(right.data()) + start};
        ChannelPair out{outLeft.data() + start, outRight.data() + start};
        effect.Process(&in, &out, 64);
    }
    std::vector<float> kept;
    for (const auto* channel : {&outLeft, &outRight}) {
        for (std::size_t i = 0; i < kLength; i += kStride) {
            kept.push_back((*channel)[i]);
        }
    }
    return kept;
}

std::vector<std::pair<std::string, std::vector<float>>> ReadReference() {
    std::ifstream file(kReferencePath);
    std::vector<std::pair<std::string, std::vector<float>>> cases;
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("# ", 0) == 0) {
            cases.emplace_back(line.substr(2), std::vector<float>{});
        } else if (!line.empty() && !cases.empty()) {
            cases.back().second.push_back(std::strtof(line.c_str(), nullptr));
        }
    }
    return cases;
}

TEST(SpectralReferenceTest, OutputMatchesTheStoredReferenceWithinFloatRounding) {
    if (std::getenv("GUITARFX_WRITE_SPECTRAL_REFERENCE") != nullptr) {
        std::ofstream file(kReferencePath);
        for (const auto& c : Cases()) {
            file << "# " << c.name << '\n';
            char text[32];
            for (const float v : Render(*c.make())) {
                std::snprintf(text, sizeof text, "%.9g\n", static_cast<double>(v));
                file << text;
            }
        }
        GTEST_SKIP() << "reference written to " << kReferencePath;
    }
    const auto reference = ReadReference();
    const auto cases = Cases();
    ASSERT_EQ(reference.size(), cases.size()) << kReferencePath;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        ASSERT_EQ(reference[k].first, cases[k].name);
        const auto rendered = Render(*cases[k].make());
        ASSERT_EQ(rendered.size(), reference[k].second.size());
        double peak = 0.0;
        double worst = 0.0;
        std::size_t worstIndex = 0;
        for (std::size_t i = 0; i < rendered.size(); ++i) {
            const double expected = reference[k].second[i];
            peak = std::max(peak, std::fabs(expected));
            const double difference = std::fabs(static_cast<double>(rendered[i]) - expected);
            if (difference > worst) {
                worst = difference;
                worstIndex = i;
            }
        }
        ASSERT_GT(peak, 0.05); // the case makes sound
        // Float rounding through a few thousand-point transforms stays far below this; a changed
        // bin rule or a misplaced frame does not.
        EXPECT_LT(worst, 2e-5 * peak) << "at stored sample " << worstIndex << " of " << rendered.size();
    }
}

TEST(SpectralReferenceTest, ProcessAllocatesNothingWhileShifting) {
    std::vector<float> input(64, 0.25f);
    std::vector<float> outLeft(64);
    std::vector<float> outRight(64);
    for (const auto& c : Cases()) {
        auto effect = c.make();
        const ChannelPair in{input.data(), input.data()};
        ChannelPair out{outLeft.data(), outRight.data()};
        testing::AllocationScope scope;
        // Two seconds: every interval, frame and step of the engines runs many times.
        for (int call = 0; call < 1500; ++call) {
            input[static_cast<std::size_t>(call) % 64] = 0.25f * static_cast<float>(std::sin(call * 0.37));
            effect->Process(&in, &out, 64);
        }
        EXPECT_EQ(scope.Count(), 0u) << c.name;
    }
}

} // namespace
} // namespace guitarfx
