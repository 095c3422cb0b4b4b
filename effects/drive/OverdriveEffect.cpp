/*
 * Clips a bass-reduced signal softly and unevenly, then mixes some of the low band back in
 * unclipped. Registration and the constructor share one parameter table, and Process builds a
 * stateless shaper per block from a single drive reading, once its guard lets the block run.
 */
#include "effects/drive/OverdriveEffect.h"

#include <cmath>
#include <memory>

#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr DriveVoicing kOverdriveVoicing{"overdrive", 180.0f, 2950.0f, 650.0f, 0.9f};

struct OverdriveShaper {
    float d;
    float bassKept; // how much of the low band the shaper's input loses
    float bassAdded; // how much clean bass returns after it
    float preGain;

    explicit OverdriveShaper(float drive)
        : d(drive), bassKept(0.82f + 0.1f * drive), bassAdded(0.18f - 0.05f * drive),
          preGain(1.0f + 9.0f * drive) {}

    float operator()(float x, float lp) const {
        const float v = (x - bassKept * lp + 0.12f * x) * preGain;
        const float k = v >= 0.0f ? 1.25f : 0.9f; // asymmetric: the negative half clips later
        // The weights 0.75 and 0.25 add up to 1, so the clipped part stays within ±1 before the
        // bass returns. With drive 0.5 and lp = 0, x = 0.1 gives v = 0.616 and about 0.58, while x
        // = -0.1 gives about -0.47.
        return 0.75f * std::tanh(k * v) + 0.25f * v / (1.0f + std::fabs(v)) + bassAdded * lp;
    }
};

} // namespace

const DriveEffect::Table& OverdriveEffect::Parameters() {
    // Built on the first call, so it is ready whether registration or a constructor comes first.
    static const Table table = MakeParameters(0.5);
    return table;
}

OverdriveEffect::OverdriveEffect() : DriveEffect(kOverdriveVoicing, Parameters()) {}

void OverdriveEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    ProcessWithShaper(input, output, numSamples, OverdriveShaper(CurrentDrive()));
}

void RegisterOverdriveEffect() {
    const auto definition = MakeDriveDefinition("fa9e05a8-168a-4293-aa91-6b770de3da1d", "overdrive",
                                                "Overdrive", "Soft clipping overdrive", OverdriveEffect::Parameters());
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<OverdriveEffect>(); });
}

} // namespace guitarfx
