#include "effects/dynamics/CompressorEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "effects/dsp/SoftClipper.h"
#include "effects/dynamics/DynamicsHelpers.h"
#include "effects/dynamics/OptoCompressorEffect.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

static_assert(std::atomic<float>::is_always_lock_free);

} // namespace

void CompressorEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    UpdateCoefficients();
}

void CompressorEffect::Reset() {
    gainStateDb = 0.0f;
    lastGainDb = 0.0f;
}

void CompressorEffect::UpdateCoefficients() {
    if (!(sampleRate > 0.0)) {
        return;
    }
    attackCoeff.store(detail::TimeConstantCoefficient(attackMs.load(relaxed), sampleRate), relaxed);
    releaseCoeff.store(detail::TimeConstantCoefficient(releaseMs.load(relaxed), sampleRate), relaxed);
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
    const float makeup = makeupDb.load(relaxed);
    const float wet = mix.load(relaxed);
    const float dry = 1.0f - wet;
    const float clipAmount = softClip.load(relaxed);
    const bool clipping = clipAmount > 0.0f;
    const SoftClipper clipper = SoftClipper::ForAmount(clipAmount);
    const float attack = attackCoeff.load(relaxed);
    const float release = releaseCoeff.load(relaxed);

    float state = gainStateDb;
    for (int i = 0; i < numSamples; ++i) {
        const float left = inLeft != nullptr ? inLeft[i] : 0.0f;
        const float right = inRight != nullptr ? inRight[i] : 0.0f;
        const float level = detail::LevelDb(std::max(std::fabs(left), std::fabs(right)));

        float change = 0.0f; // static curve, dB (0 or less)
        if (level > threshold) {
            const float over = level - threshold;
            change = over * inverseRatio - over;
        }
        if (knee > 0.0f && threshold - halfKnee < level && level < threshold + halfKnee) {
            const float x = (level - threshold + halfKnee) / knee;
            const float k = x * x * knee * 0.5f;
            change = k * inverseRatio - k;
        }

        const float target = -change;
        state += (target - state) * (target > state ? attack : release);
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
    gainStateDb = state;
    lastGainDb = state;
}

void CompressorEffect::SetParameter(const std::string& key, double value) {
    if (key == "threshold") {
        detail::StoreClamped(thresholdDb, value, -60.0, 0.0);
    } else if (key == "ratio") {
        detail::StoreClamped(ratio, value, 1.0, 20.0);
    } else if (key == "attack") {
        detail::StoreClamped(attackMs, value, 0.1, 500.0);
        UpdateCoefficients();
    } else if (key == "release") {
        detail::StoreClamped(releaseMs, value, 10.0, 2000.0);
        UpdateCoefficients();
    } else if (key == "knee") {
        detail::StoreClamped(kneeDb, value, 0.0, 24.0);
    } else if (key == "makeup") {
        detail::StoreClamped(makeupDb, value, 0.0, 24.0);
    } else if (key == "mix") {
        detail::StoreClamped(mix, value, 0.0, 1.0);
    } else if (key == "softClip") {
        detail::StoreClamped(softClip, value, 0.0, 1.0);
    }
}

double CompressorEffect::GetParameter(const std::string& key) const {
    const std::atomic<float>* member = nullptr;
    if (key == "threshold") {
        member = &thresholdDb;
    } else if (key == "ratio") {
        member = &ratio;
    } else if (key == "attack") {
        member = &attackMs;
    } else if (key == "release") {
        member = &releaseMs;
    } else if (key == "knee") {
        member = &kneeDb;
    } else if (key == "makeup") {
        member = &makeupDb;
    } else if (key == "mix") {
        member = &mix;
    } else if (key == "softClip") {
        member = &softClip;
    }
    return member != nullptr ? static_cast<double>(member->load(relaxed)) : 0.0;
}

void RegisterCompressorEffects() {
    auto& registry = EffectRegistry::Instance();

    EffectDefinition definition;
    definition.type = "72af3541-2408-4a5c-a2dc-ba164f17eac9";
    definition.aliases = {"compressor_vca"};
    definition.name = "VCA Compressor";
    definition.category = "dynamics";
    definition.description = "Clean, precise VCA-style compressor";
    definition.parameters = {
        {"threshold", "Threshold", -20.0, -60.0, 0.0, "dB", "", false, 0.0, {}},
        {"ratio", "Ratio", 4.0, 1.0, 20.0, ":1", "", false, 0.0, {}},
        {"attack", "Attack", 10.0, 0.1, 500.0, "ms", "", false, 0.0, {}},
        {"release", "Release", 100.0, 10.0, 2000.0, "ms", "", false, 0.0, {}},
        {"knee", "Knee", 6.0, 0.0, 24.0, "dB", "", false, 0.0, {}},
        {"makeup", "Makeup", 0.0, 0.0, 24.0, "dB", "", false, 0.0, {}},
        {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "", false, 0.0, {}},
        {"softClip", "Soft Clip", 0.0, 0.0, 1.0, "amount", "Output", true, 0.0, {}},
    };
    registry.Register(definition.type, definition, [] { return std::make_unique<CompressorEffect>(); });

    definition = EffectDefinition{};
    definition.type = "9651c79e-6530-4c23-9150-aa4c0ff2f1d8";
    definition.aliases = {"compressor_opto"};
    definition.name = "Opto Compressor";
    definition.category = "dynamics";
    definition.description = "Smooth optical-style compressor";
    definition.parameters = {
        {"threshold", "Threshold", -20.0, -60.0, 0.0, "dB", "", false, 0.0, {}},
        {"ratio", "Ratio", 3.0, 1.0, 20.0, ":1", "", false, 0.0, {}},
        {"attack", "Attack", 20.0, 5.0, 200.0, "ms", "", false, 0.0, {}},
        {"release", "Release", 300.0, 50.0, 3000.0, "ms", "", false, 0.0, {}},
        {"makeup", "Makeup", 0.0, 0.0, 24.0, "dB", "", false, 0.0, {}},
        {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "", false, 0.0, {}},
        {"softClip", "Soft Clip", 0.0, 0.0, 1.0, "amount", "Output", true, 0.0, {}},
    };
    registry.Register(definition.type, definition,
                      [] { return std::make_unique<OptoCompressorEffect>(); });
}

} // namespace guitarfx
