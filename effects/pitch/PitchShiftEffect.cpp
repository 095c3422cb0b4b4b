/*
 * Chooses for each block between copying the input and running the stereo shifter. The base class
 * holds the settings and passes later shift changes to the shifter; Prepare passes on the value
 * already stored. Process and GetLatencySamples ask the same bypass test, so the reported delay
 * follows the path in use.
 */
#include "effects/pitch/PitchShiftEffect.h"

#include <algorithm>
#include <memory>

#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

// Above this many cycles per sample the pitch shift moves partials instead of scaling them.
float TonalityLimit(double sampleRate) { return static_cast<float>(8000.0 / sampleRate); }

} // namespace

// The base class keeps a reference to the table, which is why Parameters returns a function-local
// static that outlives the effects.
PitchShiftEffect::PitchShiftEffect() : SemitoneShiftEffect(Parameters(), false, TonalityLimit) {}

const PitchShiftEffect::Table& PitchShiftEffect::Parameters() {
    static const Table table = MakeParameters(-12.0);
    return table;
}

void PitchShiftEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    if (!shifter.Prepare(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // A shift set before the engine was prepared has only been stored, so it is handed over here.
    shifter.SetShift(static_cast<float>(semitones.load()), TonalityLimit(sampleRate));
    Reset();
}

void PitchShiftEffect::Reset() { shifter.Reset(); }

bool PitchShiftEffect::IsBypassed() const {
    // Both comparisons are strict: 0.01 semitones, or 0 semitones with mix 0.9, still runs the
    // engine.
    return semitones.load(std::memory_order_relaxed) == 0.0 && mix.load(std::memory_order_relaxed) >= 1.0;
}

void PitchShiftEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr) {
        return;
    }
    const int n = std::min(numSamples, maxBlockSize);
    if (n <= 0) {
        return;
    }
    if (IsBypassed()) {
        detail::CopyPresentChannels(*input, *output, n);
        // Lets the shifter know that it did not hear this block.
        shifter.NoteBypassed();
        return;
    }
    shifter.Process(*input, *output, n, mix.load(std::memory_order_relaxed));
}

// The delay of the shifted signal; 0 while the input is passed through untouched.
int PitchShiftEffect::GetLatencySamples() const { return IsBypassed() ? 0 : shifter.LatencySamples(); }

void RegisterPitchShiftEffect() {
    EffectDefinition definition;
    definition.type = "0c15f065-8335-4932-9d2f-366d436ec30a";
    definition.aliases = {"pitch_shift"};
    definition.name = "Pitch Shift";
    definition.category = "pitch";
    definition.description = "Pitch shift with a direct semitone control";
    definition.parameters = PitchShiftEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<PitchShiftEffect>(); });
}

} // namespace guitarfx
