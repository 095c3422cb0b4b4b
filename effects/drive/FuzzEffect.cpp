/*
 * Turns an off-centre, bass-boosted signal into fuzz and registers the effect along with its
 * parameter table. Process enters a guard, leaves if the guard declines the block, and otherwise
 * builds one FuzzShaper from the current drive for ProcessWithShaper. The shaper keeps no running
 * state, so its output depends only on x, lp and that drive.
 */
#include "effects/drive/FuzzEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr DriveVoicing kFuzzVoicing{"fuzz", 220.0f, 3700.0f, 500.0f, 0.4f};

float Sign(float value) { return value > 0.0f ? 1.0f : (value < 0.0f ? -1.0f : 0.0f); }

struct FuzzShaper {
    float d;
    float bias;
    float preGain;
    float offset; // tanh(bias × preGain): subtracting it maps silence to exactly 0
    float blendSlope;
    float deadZone;
    float deadZoneScale;
    float bassAdded;

    // Members initialise in declaration order: bias and preGain must stay declared above offset
    // and blendSlope, and deadZone above deadZoneScale.
    explicit FuzzShaper(float drive)
        : d(drive), bias(0.05f + 0.18f * drive), preGain(1.0f + 10.0f * drive),
          offset(std::tanh(bias * preGain)), blendSlope(0.35f * preGain + 2.5f),
          deadZone(0.01f + 0.04f * drive * drive), deadZoneScale(1.0f / std::max(1.0f - deadZone, 0.0001f)),
          bassAdded(0.18f + 0.22f * drive) {}

    float operator()(float x, float lp) const {
        const float v = (x + 0.45f * lp + bias) * preGain;
        const float t = std::tanh(v) - offset;
        const float e = t * (1.0f + 18.0f * d) - 0.35f * bias;
        // At x = 0 the weight is 0, which keeps the constant shift in e out of the silent output.
        // At full drive the slope is 6.35, so the harder curve takes over completely from |x| ≈
        // 0.16.
        const float w = std::clamp(std::fabs(x) * blendSlope, 0.0f, 1.0f);
        float y = 0.85f * t * (1.0f - w) + w * Sign(e) * (1.0f - std::exp(-std::fabs(e)));
        // Rescaling restores the peak: at full drive, a magnitude of 1 drops to 0.95 and returns
        // to 1.
        y = Sign(y) * std::max(std::fabs(y) - deadZone, 0.0f) * deadZoneScale;
        return y + bassAdded * lp;
    }
};

} // namespace

const DriveEffect::Table& FuzzEffect::Parameters() {
    static const Table table = MakeParameters(0.7);
    return table;
}

FuzzEffect::FuzzEffect() : DriveEffect(kFuzzVoicing, Parameters()) {}

void FuzzEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    ProcessWithShaper(input, output, numSamples, FuzzShaper(CurrentDrive()));
}

void RegisterFuzzEffect() {
    const auto definition = MakeDriveDefinition("3a38b19c-1d97-4989-b5bb-12bcc59d1e6b", "fuzz", "Fuzz",
                                                "Aggressive fuzz distortion", FuzzEffect::Parameters());
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<FuzzEffect>(); });
}

} // namespace guitarfx
