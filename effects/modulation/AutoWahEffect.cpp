/*
 * Makes a resonant filter follow how hard the player plays. For each sample the two channels'
 * average level feeds a follower with a quick rise and a slow fall, the envelope sets one
 * frequency, and the coefficients derived from it filter both channels. Settings are loaded once
 * per block, whereas the frequency moves with each sample. The envelope and the filter states run
 * on across blocks until Reset or a new preparation clears them.
 */
#include "effects/modulation/AutoWahEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/dsp/FiniteSample.h"
#include "effects/dsp/ParameterRow.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

// One step of a trapezoidal (zero-delay feedback) state-variable filter; returns the band-pass
// output, whose peak sits at the frequency behind g = tan(π·f/fs) with gain Q. The simpler form
// that updates the integrators as band = (g·(x − low) + band)·h resonates near half of f.
float BandPassStep(float x, float a1, float a2, float a3, float& bandState, float& lowState) {
    // The feedback loop is already solved in a1, a2 and a3, so both outputs follow directly from
    // the old states without a one-sample delay in the loop.
    const float v3 = x - lowState;
    const float band = a1 * bandState + a2 * v3;
    const float low = lowState + a2 * bandState + a3 * v3;
    // The trapezoidal rule places the output midway between old and new state, hence new = 2 *
    // output - old. Both outputs must be computed before either state is overwritten.
    bandState = 2.0f * band - bandState;
    lowState = 2.0f * low - lowState;
    return band;
}

} // namespace

void AutoWahEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // Seconds per sample. At 48000 Hz the attack coefficient is 1 - exp(-1/240), about 0.0042 of
    // the remaining distance per sample.
    const float s = static_cast<float>(1.0 / sampleRate);
    attackCoefficient = 1.0f - std::exp(-199.99998f * s);  // 5 ms
    releaseCoefficient = 1.0f - std::exp(-12.499999f * s); // 80 ms
    Reset();
}

void AutoWahEffect::Reset() {
    envelope = 0.0f;
    bandStateLeft = 0.0f;
    lowStateLeft = 0.0f;
    bandStateRight = 0.0f;
    lowStateRight = 0.0f;
}

void AutoWahEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    // Runs from 1 to 10 over the sensitivity range. At 0.6 it is 6.4, so an envelope of about
    // 0.156 already reaches the top of the sweep.
    const float envelopeGain = 1.0f + 9.0f * sensitivity.Load();
    const float lowest = minFreq.Load();
    // Negative when the minimum is set above the maximum, for example 1000 and 800; louder playing
    // then sweeps downwards.
    const float span = maxFreq.Load() - lowest;
    // Damping is the inverse of Q, and the floor keeps the division away from zero.
    const float damping = 1.0f / std::max(resonance.Load(), 0.1f);
    const float wet = mix.Load();
    const float dry = 1.0f - wet;
    const float piOverRate = static_cast<float>(std::numbers::pi / sampleRate);
    // The tangent below grows without bound towards half the sample rate, so the sweep stops short
    // of it.
    const float highestFrequency = static_cast<float>(0.45 * sampleRate);

    for (int i = 0; i < numSamples; ++i) {
        // Both inputs are read before either output is written, which allows processing in place.
        // A NaN let in here would stay in the envelope and the filter states.
        const float inL = input->left != nullptr ? FiniteOrZero(input->left[i]) : 0.0f;
        const float inR = input->right != nullptr ? FiniteOrZero(input->right[i]) : 0.0f;
        const float level = (std::fabs(inL) + std::fabs(inR)) * 0.5f;
        envelope += (level - envelope) * (level > envelope ? attackCoefficient : releaseCoefficient);

        const float control = std::clamp(envelope * envelopeGain, 0.0f, 1.0f);
        // With the default settings an envelope of 0.1 gives a control of 0.64 and 300 + 2500 *
        // 0.64 = 1900 Hz.
        const float frequency = std::min(lowest + span * control, highestFrequency);
        const float g = std::tan(piOverRate * frequency);
        const float a1 = 1.0f / (1.0f + g * (g + damping));
        const float a2 = g * a1;
        const float a3 = g * a2;

        const float bandL = BandPassStep(inL, a1, a2, a3, bandStateLeft, lowStateLeft);
        const float bandR = BandPassStep(inR, a1, a2, a3, bandStateRight, lowStateRight);
        if (output->left != nullptr) {
            // The band-pass peak has gain Q, so a higher resonance also makes the wet part louder
            // at the centre.
            output->left[i] = bandL * wet + dry * inL;
        }
        if (output->right != nullptr) {
            output->right[i] = bandR * wet + dry * inR;
        }
    }
}

const AutoWahEffect::Table& AutoWahEffect::Parameters() {
    static const Table table{
        {MakeParameterRow("sensitivity", "Sensitivity", 0.6, 0.0, 1.0, "amount"), &AutoWahEffect::sensitivity},
        {MakeParameterRow("minFreq", "Min Freq", 300.0, 200.0, 1000.0, "Hz"), &AutoWahEffect::minFreq},
        {MakeParameterRow("maxFreq", "Max Freq", 2800.0, 800.0, 5000.0, "Hz"), &AutoWahEffect::maxFreq},
        {MakeParameterRow("resonance", "Resonance", 2.5, 0.5, 10.0, "Q"), &AutoWahEffect::resonance},
        {MakeParameterRow("mix", "Mix", 1.0, 0.0, 1.0, "amount"), &AutoWahEffect::mix},
    };
    return table;
}

void AutoWahEffect::SetParameter(const std::string& key, double value) { Parameters().Set(*this, key, value); }

double AutoWahEffect::GetParameter(const std::string& key) const { return Parameters().GetOr(*this, key); }

void RegisterAutoWahEffect() {
    EffectDefinition definition;
    definition.type = "b06c6d84-01b3-4d0a-ad98-40eecb64438e";
    definition.aliases = {"auto_wah"};
    definition.name = "Auto-Wah";
    definition.category = "modulation";
    definition.description = "Envelope-controlled bandpass filter";
    // The same table supplies the constructor's defaults and the key lookup.
    definition.parameters = AutoWahEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<AutoWahEffect>(); });
}

} // namespace guitarfx
