/*
 * Sends audio through one stereo shifter, or copies it when there is nothing to shift and no dry
 * share to blend. The bypass test reads the requested parameters afresh on each call and decides
 * both the audio path and the reported latency. Prepare has to succeed before Process can shift
 * anything.
 */
#include "effects/pitch/TransposeEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

// The transpose keeps partials harmonic up to 16 kHz before shifting them.
float TonalityLimit(double sampleRate) { return static_cast<float>(16000.0 / sampleRate); }

} // namespace

// The limit is passed as a function because it depends on the sample rate: 16000 / 48000 gives
// about 0.333.
TransposeEffect::TransposeEffect() : SemitoneShiftEffect(Parameters(), true, TonalityLimit) {}

const TransposeEffect::Table& TransposeEffect::Parameters() {
    static const Table table = MakeParameters(-36.0);
    return table;
}

void TransposeEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    if (!shifter.Prepare(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // A new sample rate changes the tonality limit, so the shift is set again even if the
    // semitones are unchanged.
    shifter.SetShift(static_cast<float>(semitones.load()), TonalityLimit(sampleRate));
    Reset();
}

void TransposeEffect::Reset() { shifter.Reset(); }

// Shift 0 with mix 0.5 does not count as bypassed.
bool TransposeEffect::IsBypassed() const {
    return semitones.load(std::memory_order_relaxed) == 0 && mix.load(std::memory_order_relaxed) >= 1.0;
}

void TransposeEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    if (IsBypassed()) {
        detail::CopyPresentChannels(*input, *output, numSamples);
        shifter.NoteBypassed();
        return;
    }
    const int capacity = shifter.Capacity();
    // A capacity of 0 would also keep the loop below from advancing.
    if (!shifter.IsPrepared() || capacity <= 0) {
        return;
    }
    // Read once, so all pieces of a split block use the same mix. With capacity 512, 1200 samples
    // run as 512, 512 and 176.
    const double wetShare = mix.load(std::memory_order_relaxed);
    for (int start = 0; start < numSamples; start += capacity) {
        const int n = std::min(capacity, numSamples - start);
        shifter.Process(detail::OffsetPair(*input, start), detail::OffsetPair(*output, start), n, wetShare);
    }
}

// The delay of the shifted signal; 0 while the input is passed through untouched.
int TransposeEffect::GetLatencySamples() const { return IsBypassed() ? 0 : shifter.LatencySamples(); }

void RegisterTransposeEffect() {
    EffectDefinition definition;
    definition.type = "9b89cc46-e05b-4f06-981e-1d74d1f628cf";
    definition.aliases = {"transpose"};
    definition.name = "Transpose";
    definition.category = "pitch";
    definition.description = "High-quality transpose effect";
    definition.parameters = TransposeEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<TransposeEffect>(); });
}

} // namespace guitarfx
