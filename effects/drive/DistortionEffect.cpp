/*
 * Supplies the voicing and waveshaper of a hard-clipping pedal, while the base class runs the
 * filters, mix and parameters. For each block Process builds a shaper from the current drive and
 * hands it to the shared loop, so a drive change is heard from the next block on.
 */
#include "effects/drive/DistortionEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

// The tone span stands before its base: the corner is 900 + 4300 × tone, or 3050 Hz at the default
// 0.5.
constexpr DriveVoicing kDistortionVoicing{"distortion", 140.0f, 4300.0f, 900.0f, 0.5f};

struct DistortionShaper {
    float bassRemoved;
    float preGain;
    float postGain;
    float ceiling; // the hard clamp
    float rescale; // brings the clamp level to just under full scale

    // At the default drive of 0.6 the gain before tanh is 14.8, the ceiling 0.70 and the peak
    // after rescaling 0.948.
    explicit DistortionShaper(float d)
        : bassRemoved(0.95f + 0.1f * d), preGain(1.0f + 23.0f * d), postGain(1.25f + 0.45f * d),
          ceiling(0.85f - 0.25f * d), rescale((0.9f + 0.08f * d) / std::max(0.85f - 0.25f * d, 0.0001f)) {}

    float operator()(float x, float lp) const {
        const float v = (x - bassRemoved * lp) * preGain;
        // postGain exceeds the ceiling at every drive from 0 to 1, so strong input does reach the
        // flat clamp.
        const float y = std::clamp(std::tanh(0.75f * v) * postGain, -ceiling, ceiling);
        return y * rescale;
    }
};

} // namespace

const DriveEffect::Table& DistortionEffect::Parameters() {
    static const Table table = MakeParameters(0.6);
    return table;
}

DistortionEffect::DistortionEffect() : DriveEffect(kDistortionVoicing, Parameters()) {}

void DistortionEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    ProcessWithShaper(input, output, numSamples, DistortionShaper(CurrentDrive()));
}

void RegisterDistortionEffect() {
    const auto definition = MakeDriveDefinition("686773c9-30ac-4f33-b0f8-9222146d45b1", "distortion",
                                                "Distortion", "Hard clipping distortion", DistortionEffect::Parameters());
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<DistortionEffect>(); });
}

} // namespace guitarfx
