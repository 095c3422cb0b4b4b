/*
 * Mixes the input with a copy of itself read from two short delay lines at sine-swept positions.
 * Prepare sizes the lines and derives the damping coefficient, so it has to succeed before Process
 * produces wet sound. For each sample, Process reads both taps, damps and saturates them for
 * feedback, pushes the sum, then writes the mix. Lines, damping states and phase carry over
 * between blocks until Reset.
 */
#include "effects/modulation/FlangerEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/dsp/FiniteSample.h"
#include "effects/dsp/ParameterRow.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

void CopyChannel(const float* source, float* target, int numSamples) {
    if (target == nullptr) {
        return;
    }
    if (source == nullptr) {
        std::fill_n(target, numSamples, 0.0f);
    } else if (source != target) {
        std::copy_n(source, numSamples, target);
    }
}

} // namespace

void FlangerEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // The longest delay is 5 ms of depth plus 5 ms of delay. At 48 kHz that is 480 samples, and
    // the two extra slots keep it below the line length of 482, as the interpolated read requires.
    lines.Allocate(static_cast<int>(std::ceil(0.01 * sampleRate)) + 2);
    // One-pole coefficient for 6 kHz: at 48 kHz it is 1 − exp(−0.785), about 0.54.
    dampCoefficient = static_cast<float>(1.0 - std::exp(-kTwoPi * 6000.0 / std::max(sampleRate, 1.0)));
    Reset();
}

void FlangerEffect::Reset() {
    lines.Clear();
    lfoPhase = 0.0;
    dampStateLeft = 0.0f;
    dampStateRight = 0.0f;
}

void FlangerEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    // A length of zero means nothing was allocated, and Push would then index an empty vector.
    if (lines.length == 0 || input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    if (!enabled) {
        CopyChannel(input->left, output->left, numSamples);
        // While disabled, a missing right input is replaced by the left one.
        CopyChannel(input->right != nullptr ? input->right : input->left, output->right, numSamples);
        return;
    }
    const double increment = kTwoPi / std::max(sampleRate, 1.0) * GetEffectiveRateHz();
    const double depthMs = depth.Load();
    const double delayMs = delay.Load();
    // 0.5·tanh(2·g·x) keeps the fed-back term within ±0.5 whatever the state holds.
    const float feedbackDrive = 2.0f * feedback.Load();
    const float wet = mix.Load();
    const float dry = 1.0f - wet;
    const double samplesPerMs = sampleRate * 0.001;
    double phase = lfoPhase;

    for (int i = 0; i < numSamples; ++i) {
        const float inL = input->left != nullptr ? input->left[i] : 0.0f;
        const float inR = input->right != nullptr ? input->right[i] : 0.0f;
        // The delay setting is the shortest point of the sweep, not its middle: depth 2 and delay
        // 1 move between 1 and 3 ms.
        const double delayLeftMs = (0.5 * std::sin(phase) + 0.5) * depthMs + delayMs;
        // The right sweep is a quarter cycle ahead: sin(φ + π/2) = cos(φ).
        const double delayRightMs = (0.5 * std::cos(phase) + 0.5) * depthMs + delayMs;
        // Both taps are read before Push overwrites the slot at the write position.
        const float tapL = FiniteOrZero(lines.ReadLeft(delayLeftMs * samplesPerMs));
        const float tapR = FiniteOrZero(lines.ReadRight(delayRightMs * samplesPerMs));

        dampStateLeft += dampCoefficient * (tapL - dampStateLeft);
        dampStateRight += dampCoefficient * (tapR - dampStateRight);
        // For small signals the factors 0.5 and 2 cancel, so the loop gain is the feedback setting
        // itself. Damping affects only this path; the output takes the undamped tap.
        lines.Push(FiniteOrZero(inL + 0.5f * std::tanh(feedbackDrive * dampStateLeft)),
                   FiniteOrZero(inR + 0.5f * std::tanh(feedbackDrive * dampStateRight)));
        if (output->left != nullptr) {
            output->left[i] = FiniteOrZero(inL * dry + tapL * wet);
        }
        if (output->right != nullptr) {
            output->right[i] = FiniteOrZero(inR * dry + tapR * wet);
        }

        phase += increment;
        if (phase >= kTwoPi) {
            phase = std::fmod(phase, kTwoPi);
        }
    }
    lfoPhase = phase;
}

const FlangerEffect::Table& FlangerEffect::Parameters() {
    // Raising the depth or delay maximum also needs longer lines in Prepare.
    static const Table table{
        {MakeParameterRow("rate", "Rate", 0.25, 0.05, 5.0, "Hz"), &FlangerEffect::rate},
        {MakeParameterRow("depth", "Depth", 2.0, 0.0, 5.0, "ms"), &FlangerEffect::depth},
        {MakeParameterRow("delay", "Delay", 1.0, 0.1, 5.0, "ms"), &FlangerEffect::delay},
        {MakeParameterRow("feedback", "Feedback", 0.2, 0.0, 0.85, "amount"), &FlangerEffect::feedback},
        {MakeParameterRow("mix", "Mix", 0.5, 0.0, 1.0, "amount"), &FlangerEffect::mix},
    };
    return table;
}

void RegisterFlangerEffect() {
    EffectDefinition definition;
    definition.type = "1a3f3793-7e80-4e3d-ab7b-3ce3ce032fe7";
    definition.aliases = {"flanger"};
    definition.name = "Flanger";
    definition.category = "modulation";
    definition.description = "Short modulated delay flanger";
    RegisterTempoSyncedEffect<FlangerEffect>(std::move(definition));
}

} // namespace guitarfx
