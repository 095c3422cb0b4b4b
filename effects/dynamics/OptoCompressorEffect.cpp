/*
 * Turns down loud passages with one gain reduction shared by both channels. The base class
 * prepares the smoothing coefficients and builds the output stage; Process measures the averaged
 * power, derives a target reduction in decibels, glides towards it and lets the stage write the
 * result. The averaged power and the current reduction persist between blocks, and Reset returns
 * both to silence.
 */
#include "effects/dynamics/OptoCompressorEffect.h"

#include <algorithm>
#include <cmath>

#include "effects/dynamics/DynamicsHelpers.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

} // namespace

void OptoCompressorEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    // The base goes first: the check and the coefficient below depend on the rate it accepts.
    CompressorBase::Prepare(newSampleRate, newMaxBlockSize);
    if (IsPrepared()) {
        // Fixed 5 ms averaging of the detector.
        detectorCoeff.store(static_cast<float>(1.0 - std::exp(-200.0 / sampleRate)), relaxed);
    }
}

void OptoCompressorEffect::Reset() {
    // Both are cleared together; leftover power would call for reduction again on the first new
    // samples.
    meanSquare = 0.0f;
    gainReductionDb = 0.0f;
}

void OptoCompressorEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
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
    const OutputStage stage = MakeOutputStage();
    const float attack = attackCoeff.load(relaxed);
    const float release = releaseCoeff.load(relaxed);
    const float detector = detectorCoeff.load(relaxed);

    float power = meanSquare;
    float state = gainReductionDb;
    for (int i = 0; i < numSamples; ++i) {
        const float left = inLeft != nullptr ? inLeft[i] : 0.0f;
        const float right = inRight != nullptr ? inRight[i] : 0.0f;
        // One-pole average of the two channels' mean power. A missing input counts as silence, so
        // a signal on one side alone reads 3 dB lower than the same signal on both.
        power += ((left * left + right * right) * 0.5f - power) * detector;
        const float level = detail::LevelDb(std::sqrt(power));

        float target = 0.0f;
        if (level > threshold) {
            const float over = level - threshold;
            // With a threshold of -20 dB, a ratio of 3 and a level of -8 dB, over is 12 and the
            // target is 12 - 4 = 8 dB of reduction. A ratio of 1 gives 0.
            target = over - over * inverseRatio;
        }
        // The release slows as the reduction deepens, like a light cell that lingers.
        if (state < target) {
            state += (target - state) * attack;
        } else if (target < state) {
            // At 10 dB of reduction the factor is 0.8. The floor of 0.2 matters beyond 40 dB:
            // without it the factor would reach zero at 50 dB and the reduction would never let
            // go.
            state += (target - state) * (release * std::max(1.0f - 0.02f * state, 0.2f));
        }
        stage.Write(left, right, state, outLeft, outRight, i);
    }
    meanSquare = power;
    gainReductionDb = state;
}

const OptoCompressorEffect::Table& OptoCompressorEffect::Parameters() {
    static const Table table{
        {MakeParameterRow("threshold", "Threshold", -20.0, -60.0, 0.0, "dB"), &OptoCompressorEffect::thresholdDb},
        {MakeParameterRow("ratio", "Ratio", 3.0, 1.0, 20.0, ":1"), &OptoCompressorEffect::ratio},
        {MakeParameterRow("attack", "Attack", 20.0, 5.0, 200.0, "ms"), &OptoCompressorEffect::attackMs},
        {MakeParameterRow("release", "Release", 300.0, 50.0, 3000.0, "ms"), &OptoCompressorEffect::releaseMs},
        {MakeParameterRow("makeup", "Makeup", 0.0, 0.0, 24.0, "dB"), &OptoCompressorEffect::makeupDb},
        {MakeParameterRow("mix", "Mix", 1.0, 0.0, 1.0, "amount"), &OptoCompressorEffect::mix},
        {detail::MakeSoftClipRow(), &OptoCompressorEffect::softClip},
    };
    return table;
}

} // namespace guitarfx
