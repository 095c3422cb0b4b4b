/*
 * Compresses a stereo pair and registers this effect together with the optical one. Each sample
 * goes from the louder channel's level through the static curve to a wanted reduction in dB, which
 * a one-pole state follows before the shared output stage applies it. That state carries over
 * between blocks until Reset, while the settings are read once per block, so a change takes effect
 * at the next one.
 */
#include "effects/dynamics/CompressorEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "effects/dynamics/DynamicsHelpers.h"
#include "effects/dynamics/OptoCompressorEffect.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

} // namespace

void CompressorEffect::Reset() {
    gainStateDb = 0.0f;
    lastGainDb = 0.0f;
}

void CompressorEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    const float* inLeft = input->left;
    const float* inRight = input->right;
    float* outLeft = output->left;
    float* outRight = output->right;

    const float threshold = thresholdDb.load(relaxed);
    const float inverseRatio = 1.0f / ratio.load(relaxed);
    const float knee = kneeDb.load(relaxed);
    const float halfKnee = knee * 0.5f;
    const OutputStage stage = MakeOutputStage();
    const float attack = attackCoeff.load(relaxed);
    const float release = releaseCoeff.load(relaxed);

    float state = gainStateDb;
    for (int i = 0; i < numSamples; ++i) {
        // A missing channel counts as silence, so the other one alone drives the detector.
        const float left = inLeft != nullptr ? inLeft[i] : 0.0f;
        const float right = inRight != nullptr ? inRight[i] : 0.0f;
        const float level = detail::LevelDb(std::max(std::fabs(left), std::fabs(right)));

        float change = 0.0f; // static curve, dB (0 or less)
        // At threshold -20 dB and ratio 4, a level of -8 dB is 12 over and may keep 3, so the
        // change is -9 dB.
        if (level > threshold) {
            const float over = level - threshold;
            change = over * inverseRatio - over;
        }
        // Inside the knee this replaces the hard curve. With threshold -20, knee 6 and ratio 4, a
        // level of -20 gives x = 0.5, k = 0.75 and a change of -0.5625 dB. At the upper edge x = 1
        // makes k = 3, equal to the overshoot there, so the two curves meet without a step.
        if (knee > 0.0f && threshold - halfKnee < level && level < threshold + halfKnee) {
            const float x = (level - threshold + halfKnee) / knee;
            const float k = x * x * knee * 0.5f;
            change = k * inverseRatio - k;
        }

        const float target = -change;
        // A growing reduction moves at the attack rate, a shrinking one at the release rate.
        state += (target - state) * (target > state ? attack : release);
        stage.Write(left, right, state, outLeft, outRight, i);
    }
    gainStateDb = state;
    lastGainDb = state;
}

const CompressorEffect::Table& CompressorEffect::Parameters() {
    // Built on first use and kept until the program ends, as the base class holds only a reference
    // to it.
    static const Table table{
        {MakeParameterRow("threshold", "Threshold", -20.0, -60.0, 0.0, "dB"), &CompressorEffect::thresholdDb},
        {MakeParameterRow("ratio", "Ratio", 4.0, 1.0, 20.0, ":1"), &CompressorEffect::ratio},
        {MakeParameterRow("attack", "Attack", 10.0, 0.1, 500.0, "ms"), &CompressorEffect::attackMs},
        {MakeParameterRow("release", "Release", 100.0, 10.0, 2000.0, "ms"), &CompressorEffect::releaseMs},
        {MakeParameterRow("knee", "Knee", 6.0, 0.0, 24.0, "dB"), &CompressorEffect::kneeDb},
        {MakeParameterRow("makeup", "Makeup", 0.0, 0.0, 24.0, "dB"), &CompressorEffect::makeupDb},
        {MakeParameterRow("mix", "Mix", 1.0, 0.0, 1.0, "amount"), &CompressorEffect::mix},
        {detail::MakeSoftClipRow(), &CompressorEffect::softClip},
    };
    return table;
}

void RegisterCompressorEffects() {
    auto& registry = EffectRegistry::Instance();

    EffectDefinition definition;
    definition.type = "72af3541-2408-4a5c-a2dc-ba164f17eac9";
    definition.aliases = {"compressor_vca"};
    definition.name = "VCA Compressor";
    definition.category = "dynamics";
    definition.description = "Clean, precise VCA-style compressor";
    definition.parameters = CompressorEffect::Parameters().Descriptors();
    registry.Register(definition.type, definition, [] { return std::make_unique<CompressorEffect>(); });

    // Starts from a blank definition so that nothing set for the VCA entry carries over.
    definition = EffectDefinition{};
    definition.type = "9651c79e-6530-4c23-9150-aa4c0ff2f1d8";
    definition.aliases = {"compressor_opto"};
    definition.name = "Opto Compressor";
    definition.category = "dynamics";
    definition.description = "Smooth optical-style compressor";
    definition.parameters = OptoCompressorEffect::Parameters().Descriptors();
    registry.Register(definition.type, definition,
                      [] { return std::make_unique<OptoCompressorEffect>(); });
}

} // namespace guitarfx
