#include "effects/dynamics/OptoCompressorEffect.h"

#include <algorithm>
#include <cmath>

#include "effects/dsp/SoftClipper.h"
#include "effects/dynamics/DynamicsHelpers.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

} // namespace

void OptoCompressorEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    UpdateCoefficients();
}

void OptoCompressorEffect::Reset() {
    meanSquare = 0.0f;
    gainReductionDb = 0.0f;
}

void OptoCompressorEffect::UpdateCoefficients() {
    if (!(sampleRate > 0.0)) {
        return;
    }
    attackCoeff.store(detail::TimeConstantCoefficient(attackMs.load(relaxed), sampleRate), relaxed);
    releaseCoeff.store(detail::TimeConstantCoefficient(releaseMs.load(relaxed), sampleRate), relaxed);
    // Fixed 5 ms averaging of the detector.
    detectorCoeff.store(static_cast<float>(1.0 - std::exp(-200.0 / sampleRate)), relaxed);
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
    const float makeup = makeupDb.load(relaxed);
    const float wet = mix.load(relaxed);
    const float dry = 1.0f - wet;
    const float clipAmount = softClip.load(relaxed);
    const bool clipping = clipAmount > 0.0f;
    const SoftClipper clipper = SoftClipper::ForAmount(clipAmount);
    const float attack = attackCoeff.load(relaxed);
    const float release = releaseCoeff.load(relaxed);
    const float detector = detectorCoeff.load(relaxed);

    float power = meanSquare;
    float state = gainReductionDb;
    for (int i = 0; i < numSamples; ++i) {
        const float left = inLeft != nullptr ? inLeft[i] : 0.0f;
        const float right = inRight != nullptr ? inRight[i] : 0.0f;
        power += ((left * left + right * right) * 0.5f - power) * detector;
        const float level = detail::LevelDb(std::sqrt(power));

        float target = 0.0f;
        if (level > threshold) {
            const float over = level - threshold;
            target = over - over * inverseRatio;
        }
        // The release slows as the reduction deepens, like a light cell that lingers.
        if (state < target) {
            state += (target - state) * attack;
        } else if (target < state) {
            state += (target - state) * (release * std::max(1.0f - 0.02f * state, 0.2f));
        }
        const float gain = std::pow(10.0f, (makeup - state) * 0.05f);

        float yLeft = left * gain * wet + left * dry;
        float yRight = right * gain * wet + right * dry;
        if (clipping) {
            yLeft = clipper.Apply(yLeft);
            yRight = clipper.Apply(yRight);
        }
        if (outLeft != nullptr) {
            outLeft[i] = yLeft;
        }
        if (outRight != nullptr) {
            outRight[i] = yRight;
        }
    }
    meanSquare = power;
    gainReductionDb = state;
}

void OptoCompressorEffect::SetParameter(const std::string& key, double value) {
    if (key == "threshold") {
        detail::StoreClamped(thresholdDb, value, -60.0, 0.0);
    } else if (key == "ratio") {
        detail::StoreClamped(ratio, value, 1.0, 20.0);
    } else if (key == "attack") {
        detail::StoreClamped(attackMs, value, 5.0, 200.0);
        UpdateCoefficients();
    } else if (key == "release") {
        detail::StoreClamped(releaseMs, value, 50.0, 3000.0);
        UpdateCoefficients();
    } else if (key == "makeup") {
        detail::StoreClamped(makeupDb, value, 0.0, 24.0);
    } else if (key == "mix") {
        detail::StoreClamped(mix, value, 0.0, 1.0);
    } else if (key == "softClip") {
        detail::StoreClamped(softClip, value, 0.0, 1.0);
    }
}

double OptoCompressorEffect::GetParameter(const std::string& key) const {
    const std::atomic<float>* member = nullptr;
    if (key == "threshold") {
        member = &thresholdDb;
    } else if (key == "ratio") {
        member = &ratio;
    } else if (key == "attack") {
        member = &attackMs;
    } else if (key == "release") {
        member = &releaseMs;
    } else if (key == "makeup") {
        member = &makeupDb;
    } else if (key == "mix") {
        member = &mix;
    } else if (key == "softClip") {
        member = &softClip;
    }
    return member != nullptr ? static_cast<double>(member->load(relaxed)) : 0.0;
}

} // namespace guitarfx
