/*
 * Scales both channels by one gain derived from a sine that tanh bends towards a square. Process
 * reads the settings once per block, then computes wave, gain and dry/wet mix for each sample. The
 * oscillator phase is the only signal state: it runs on from block to block, and Prepare, when
 * accepted, and Reset set it to zero.
 */
#include "effects/modulation/TremoloEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/dsp/ParameterRow.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

} // namespace

void TremoloEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    Reset();
}

// Phase zero is the middle of the swing, so with depth 0.7 and full mix the gain restarts at 0.65.
void TremoloEffect::Reset() { lfoPhase = 0.0; }

void TremoloEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    const float rateHz = GetEffectiveRateHz();
    if (input == nullptr || output == nullptr || numSamples < 1) {
        return;
    }
    const double increment = rateHz * kTwoPi / std::max(sampleRate, 1.0);
    const float depthAmount = depth.Load();
    // Shape 0 to 1 maps to k from 1 to 9. Staying at 1 or above also keeps the division by tanh(k)
    // away from zero.
    const float k = 8.0f * shape.Load() + 1.0f;
    const float normaliser = 1.0f / std::tanh(k);
    const float wet = mix.Load();
    const float dry = 1.0f - wet;

    for (int i = 0; i < numSamples; ++i) {
        const float inL = input->left != nullptr ? input->left[i] : 0.0f;
        const float inR = input->right != nullptr ? input->right[i] : 0.0f;
        // The normaliser brings the peaks back to ±1 for each k. At an eighth of a cycle the wave
        // is about 0.80 with shape 0 and almost 1 with shape 1.
        const float wave = std::tanh(static_cast<float>(std::sin(lfoPhase)) * k) * normaliser;
        // With depth 0.7, waves of −1, 0 and 1 give gains of 0.3, 0.65 and 1, so the signal is
        // never boosted.
        const float gain = (0.5f * wave + 0.5f) * depthAmount + (1.0f - depthAmount);
        if (output->left != nullptr) {
            // A mix below 1 makes the dips shallower: gain 0.3 at mix 0.5 leaves 0.65 of the
            // input.
            output->left[i] = inL * dry + gain * inL * wet;
        }
        if (output->right != nullptr) {
            output->right[i] = inR * dry + gain * inR * wet;
        }
        lfoPhase += increment;
        if (lfoPhase >= kTwoPi) {
            lfoPhase = std::fmod(lfoPhase, kTwoPi);
        }
    }
}

const TremoloEffect::Table& TremoloEffect::Parameters() {
    // The row keyed "rate" must exist, because the base constructor reads its range without a null
    // check, and it must come first, because the sync rows are inserted after the first row.
    static const Table table{
        {MakeParameterRow("rate", "Rate", 4.0, 0.1, 12.0, "Hz"), &TremoloEffect::rate},
        {MakeParameterRow("depth", "Depth", 0.7, 0.0, 1.0, "amount"), &TremoloEffect::depth},
        {MakeParameterRow("shape", "Shape", 0.0, 0.0, 1.0, "amount"), &TremoloEffect::shape},
        {MakeParameterRow("mix", "Mix", 1.0, 0.0, 1.0, "amount"), &TremoloEffect::mix},
    };
    return table;
}

void RegisterTremoloEffect() {
    EffectDefinition definition;
    definition.type = "c9debb02-d7e7-43e3-8330-b387be46dcf4";
    definition.aliases = {"tremolo"};
    definition.name = "Tremolo";
    definition.category = "modulation";
    definition.description = "Amplitude modulation tremolo";
    // The tempo flag and the parameter rows are filled in by this call.
    RegisterTempoSyncedEffect<TremoloEffect>(std::move(definition));
}

} // namespace guitarfx
