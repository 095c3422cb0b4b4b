/*
 * Passes each channel through four all-pass stages whose shared coefficient follows a sine sweep,
 * and mixes the result with the dry input. Process turns the oscillator phase into a frequency,
 * has the tracker convert it to a coefficient, and runs both stage chains with it. Stage states,
 * the last wet samples and the phase persist across blocks; Reset clears them.
 */
#include "effects/modulation/PhaserEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/dsp/FiniteSample.h"
#include "effects/dsp/ParameterRow.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Four all-pass stages y = s − a·x, s = x + a·y in series; returns the last stage's output.
float RunStages(std::array<float, 4>& states, float a, float x) {
    // Each state holds the previous x + a·y, so one float per stage is enough. Gain is 1 at all
    // frequencies while |a| < 1; only the phase turns.
    for (float& s : states) {
        const float y = s - a * x;
        s = x + a * y;
        x = y;
    }
    return x;
}

} // namespace

float AllPassCoefficientTracker::Update(float frequency, double sampleRate) {
    // The starting value of −1 makes the first call compute for any frequency above 0. The sample
    // rate is not compared, so a tracker must not outlive a change of rate.
    if (std::fabs(frequency - lastFrequency) > 1.0f) {
        const float t = static_cast<float>(std::tan(frequency * std::numbers::pi / sampleRate));
        // For 700 Hz at 48 kHz, t is about 0.0458 and the coefficient about 0.912.
        coefficient = (1.0f - t) / (1.0f + t);
        lastFrequency = frequency;
    }
    return coefficient;
}

void PhaserEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    Reset();
}

void PhaserEffect::Reset() {
    stageStateLeft.fill(0.0f);
    stageStateRight.fill(0.0f);
    feedbackStateLeft = 0.0f;
    feedbackStateRight = 0.0f;
    lfoPhase = 0.0;
}

void PhaserEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr || numSamples < 1) {
        return;
    }
    const double increment = GetEffectiveRateHz() * kTwoPi / std::max(sampleRate, 1.0);
    // Depth 0.8 gives a 960 Hz sweep, from 700 to 1660 Hz.
    const float sweep = depth.Load() * 1200.0f;
    const float feedbackAmount = feedback.Load();
    const float wet = mix.Load();
    const float dry = 1.0f - wet;
    const float nyquistGuard = static_cast<float>(0.45 * sampleRate);
    // Being local, the tracker takes a fresh tangent at the start of each block.
    AllPassCoefficientTracker tracker;

    for (int i = 0; i < numSamples; ++i) {
        // Cleaned on entry because a NaN would stay in the recursive stage and feedback states.
        const float inL = input->left != nullptr ? FiniteOrZero(input->left[i]) : 0.0f;
        const float inR = input->right != nullptr ? FiniteOrZero(input->right[i]) : 0.0f;
        const float l = static_cast<float>(0.5 * std::sin(lfoPhase) + 0.5);
        // Kept below Nyquist as well, so a very low sample rate cannot reach tan(π/2).
        const float frequency = std::min(std::clamp(700.0f + sweep * l, 200.0f, 3500.0f), nyquistGuard);
        const float a = tracker.Update(frequency, sampleRate);

        // Feedback is the chain's output from one sample earlier. As the stages have unity gain,
        // the loop gain equals the feedback amount, which must stay below 1.
        const float wetL = RunStages(stageStateLeft, a, inL + feedbackAmount * feedbackStateLeft);
        const float wetR = RunStages(stageStateRight, a, inR + feedbackAmount * feedbackStateRight);
        feedbackStateLeft = wetL;
        feedbackStateRight = wetR;
        if (output->left != nullptr) {
            // Without feedback, an equal mix cancels where each stage turns the phase by 45° or
            // 135°, since four stages then add up to an odd number of half turns.
            output->left[i] = inL * dry + wetL * wet;
        }
        if (output->right != nullptr) {
            output->right[i] = inR * dry + wetR * wet;
        }

        lfoPhase += increment;
        if (lfoPhase >= kTwoPi) {
            lfoPhase = std::fmod(lfoPhase, kTwoPi);
        }
    }
}

const PhaserEffect::Table& PhaserEffect::Parameters() {
    static const Table table{
        {MakeParameterRow("rate", "Rate", 0.4, 0.05, 8.0, "Hz"), &PhaserEffect::rate},
        {MakeParameterRow("depth", "Depth", 0.8, 0.0, 1.0, "amount"), &PhaserEffect::depth},
        {MakeParameterRow("feedback", "Feedback", 0.3, 0.0, 0.95, "amount"), &PhaserEffect::feedback},
        {MakeParameterRow("mix", "Mix", 0.5, 0.0, 1.0, "amount"), &PhaserEffect::mix},
    };
    return table;
}

void RegisterPhaserEffect() {
    EffectDefinition definition;
    definition.type = "3aa9dc81-31c2-40d5-9b1b-b0b9d1295e9b";
    definition.aliases = {"phaser"};
    definition.name = "Phaser";
    definition.category = "modulation";
    definition.description = "Cascaded all-pass phaser";
    RegisterTempoSyncedEffect<PhaserEffect>(std::move(definition));
}

} // namespace guitarfx
