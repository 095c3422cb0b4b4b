/*
 * Thickens the sound by mixing each channel with a copy of itself whose delay keeps drifting. One
 * oscillator phase sweeps both delays, offset between the sides for width, and part of each
 * delayed signal is fed back into its line. Prepare sizes the lines for the sample rate and clears
 * them; the line contents and the phase then carry on from block to block.
 */
#include "effects/modulation/ChorusEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/dsp/FiniteSample.h"
#include "effects/dsp/ParameterRow.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

} // namespace

void ChorusEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // 50 ms covers the longest centre delay plus depth; two guard samples for the interpolation.
    lines.Allocate(static_cast<int>(std::ceil(0.05 * sampleRate)) + 2);
    Reset();
}

void ChorusEffect::Reset() {
    lines.Clear();
    lfoPhase = 0.0;
}

void ChorusEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    // A length of zero means the lines were not allocated, so there is nothing to read from.
    if (lines.length == 0 || input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    // Radians per sample: 1 Hz at 48000 Hz advances the phase by about 0.00013.
    const double increment = GetEffectiveRateHz() * kTwoPi / std::max(sampleRate, 1.0);
    const double depthMs = depth.Load();
    const double delayMs = delay.Load();
    const float feedbackAmount = feedback.Load();
    const float wet = mix.Load();
    const float dry = 1.0f - wet;
    const double samplesPerMs = sampleRate * 0.001;
    double phase = lfoPhase;

    for (int i = 0; i < numSamples; ++i) {
        const float inL = input->left != nullptr ? FiniteOrZero(input->left[i]) : 0.0f;
        const float inR = input->right != nullptr ? FiniteOrZero(input->right[i]) : 0.0f;
        // Depth may exceed the centre delay: 1 ms with a depth of 20 would swing to -19 ms, ahead
        // of the present, so the delay stops at 0.1 ms.
        const double delayLeftMs = std::max(std::sin(phase) * depthMs + delayMs, 0.1);
        // The right sweep is a quarter cycle ahead: sin(φ + π/2) = cos(φ), one sincos for both.
        const double delayRightMs = std::max(std::cos(phase) * depthMs + delayMs, 0.1);
        // The taps are read before the push because the new line input contains their feedback.
        const float tapL = lines.ReadLeft(delayLeftMs * samplesPerMs);
        const float tapR = lines.ReadRight(delayRightMs * samplesPerMs);

        // The declared feedback range ends at 0.95, below 1, so that repeats die away.
        lines.Push(tapL * feedbackAmount + inL, tapR * feedbackAmount + inR);
        if (output->left != nullptr) {
            output->left[i] = inL * dry + tapL * wet;
        }
        if (output->right != nullptr) {
            output->right[i] = inR * dry + tapR * wet;
        }

        phase += increment;
        if (phase >= kTwoPi) {
            // Wrapping keeps the phase small and precise over long runs, and the remainder
            // preserves the overshoot so the sweep does not jump.
            phase = std::fmod(phase, kTwoPi);
        }
    }
    lfoPhase = phase;
}

const ChorusEffect::Table& ChorusEffect::Parameters() {
    static const Table table{
        {MakeParameterRow("rate", "Rate", 0.5, 0.1, 10.0, "Hz"), &ChorusEffect::rate},
        {MakeParameterRow("depth", "Depth", 2.0, 0.0, 20.0, "ms"), &ChorusEffect::depth},
        {MakeParameterRow("delay", "Delay", 15.0, 1.0, 30.0, "ms"), &ChorusEffect::delay},
        {MakeParameterRow("feedback", "Feedback", 0.1, 0.0, 0.95, "amount"), &ChorusEffect::feedback},
        {MakeParameterRow("mix", "Mix", 0.3, 0.0, 1.0, "amount"), &ChorusEffect::mix},
    };
    return table;
}

void RegisterChorusEffect() {
    EffectDefinition definition;
    definition.type = "decdd132-029a-46a5-a362-edcde007a450";
    definition.aliases = {"chorus"};
    definition.name = "Chorus";
    definition.category = "modulation";
    definition.description = "Modulated delay chorus";
    // The definition is moved from here and must not be used afterwards.
    RegisterTempoSyncedEffect<ChorusEffect>(std::move(definition));
}

} // namespace guitarfx
