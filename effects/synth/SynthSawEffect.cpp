/*
 * Turns an audio input into a synthesised voice that follows its pitch and level. Sample by
 * sample, Process folds the input to mono, stores it in a ring and updates the envelope; once per
 * hop it runs TrackPitch, which searches for the period through NormalisedAt and leaves a
 * median-filtered pitch and a confidence. Process then glides its own frequency towards that pitch
 * and feeds the oscillators from it. SetParameter derives the coefficients and gains that Process
 * loads. Prepare has to size the buffers before any tracking can happen.
 */
#include "effects/synth/SynthSawEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/dsp/FiniteSample.h"
#include "effects/dsp/SquaredDifference.h"
#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr double kLowestFrequency = 50.0;
constexpr double kHighestFrequency = 2000.0;
// Lags are computed this many at a time as the tracker reaches them.
constexpr int kLagChunk = 16;

// The small offset keeps the logarithm finite: a gain of 0 reads as -200 dB instead of minus
// infinity.
double LinearToDb(float linear) { return 20.0 * std::log10(static_cast<double>(linear) + 1e-10); }

// The upper limit also keeps the phase step small, about 0.042 at 48000 Hz, which is why Process
// can wrap a phase with a single subtraction.
double OscillatorFrequency(double frequency) { return std::clamp(frequency, 20.0, 2000.0); }

} // namespace

// Returns -(1 - u)² just after the jump and (1 + u)² just before it, so the correction runs from 0
// up to 1, flips to -1 and returns to 0 within one step on either side. Elsewhere it is 0.
double PolyBlep(double t, double dt) {
    if (t < dt) {
        const double u = t / dt;
        return 2.0 * u - u * u - 1.0;
    }
    if (t > 1.0 - dt) {
        const double u = (t - 1.0) / dt;
        return u * u + 2.0 * u + 1.0;
    }
    return 0.0;
}

float SynthSawEffect::Oscillator(double p, double dt, int shape, double pulseWidth) {
    switch (shape) {
    case 1: {
        // The square rises at phase 0 and falls at pulseWidth. Shifting the phase by pulseWidth
        // and wrapping it puts the falling edge at q = 0, so the same correction serves both edges
        // with opposite signs.
        double q = p - pulseWidth;
        if (q < 0.0) {
            q += 1.0;
        }
        return static_cast<float>((p < pulseWidth ? 1.0 : -1.0) + PolyBlep(p, dt) - PolyBlep(q, dt));
    }
    case 2:
        // Runs from 1 at phase 0 to -1 at phase 0.5 and back. The waveform has no jump, so it
        // takes no PolyBlep term.
        return static_cast<float>(2.0 * std::fabs(2.0 * p - 1.0) - 1.0);
    case 3:
        return static_cast<float>(std::sin(2.0 * std::numbers::pi * p));
    default:
        // At the wrap the raw ramp leaps from 1 to -1; subtracting the correction brings both ends
        // to 0 there.
        return static_cast<float>((2.0 * p - 1.0) - PolyBlep(p, dt));
    }
}

SynthSawEffect::SynthSawEffect() {
    Parameters().ApplyDefaults(*this);
    // The table row fills only the dB field, so the gain Process reads has to be derived here as
    // well as in SetParameter.
    outputGain.Store(static_cast<float>(DbToGain(outputGainDb)));
    gate.Store(static_cast<float>(DbToGain(gateDb)));
}

void SynthSawEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // At 48000 Hz this gives a window of 2400 samples, a history of 4800, 1200 lags and a hop of
    // 144. The history must stay at least as long as the window, because TrackPitch copies its
    // window out of it.
    analysisSize = static_cast<unsigned>(0.05 * sampleRate);
    history.assign(2 * static_cast<std::size_t>(analysisSize), 0.0f);
    window.assign(analysisSize, 0.0f);
    difference.assign(analysisSize / 2, 0.0f);
    normalised.assign(analysisSize / 2, 0.0f);
    historyPos = 0;
    samplesSinceAnalysis = 0;
    windowLength = analysisSize;
    hop = std::max(static_cast<unsigned>(0.003 * sampleRate), 32u);
    UpdateEnvelopeCoefficients();
    UpdateGlideCoefficient();
    Reset();
}

// Clears the running state but keeps buffer sizes, settings and coefficients, so no new Prepare is
// needed. With frequency at 0, the voice stays silent until a pitch has been found.
void SynthSawEffect::Reset() {
    windowLength = analysisSize;
    envelope = 0.0f;
    previousEnvelope = 0.0f;
    phase1 = 0.0;
    phase2 = 0.0;
    frequency = 0.0;
    trackedFrequency = 0.0;
    detectedFrequency = 0.0;
    confidence = 0.0f;
    historyPos = 0;
    samplesSinceAnalysis = 0;
    onset = false;
    stableCount = 0;
    std::fill(history.begin(), history.end(), 0.0f);
    std::fill(window.begin(), window.end(), 0.0f);
    ClearMedianRing();
}

void SynthSawEffect::UpdateEnvelopeCoefficients() {
    const auto coefficient = [this](double ms) {
        // One-pole step for a time constant in milliseconds: 5 ms at 48000 Hz is 240 samples and
        // gives about 0.0042. The floor of one sample avoids a division by zero and caps the step
        // at about 0.63.
        return static_cast<float>(1.0 - std::exp(-1.0 / std::max(sampleRate * ms * 0.001, 1.0)));
    };
    attackCoefficient.Store(coefficient(attack));
    releaseCoefficient.Store(coefficient(release));
}

void SynthSawEffect::UpdateGlideCoefficient() {
    const double samples = glide * sampleRate * 0.001;
    // A glide of 0 ms gives a step of 1, so the frequency reaches its target in one sample.
    glideCoefficient.Store(samples > 0.0 ? 1.0 - std::exp(-1.0 / samples) : 1.0);
}

void SynthSawEffect::ClearMedianRing() {
    medianRing.fill(0.0);
    medianIndex = 0;
}

// Slots never written count as 0, so the first two estimates after a reset or an onset give 0.
double SynthSawEffect::StoreInMedianRing(double value) {
    medianRing[static_cast<std::size_t>(medianIndex)] = value;
    medianIndex = (medianIndex + 1) % static_cast<int>(medianRing.size());
    // Sorting a copy preserves the arrival order that medianIndex relies on to overwrite the
    // oldest entry. Once 110, 220 and 111 have arrived, the sorted ring is 0, 0, 110, 111, 220 and
    // the result is 110, so the stray octave is dropped.
    auto sorted = medianRing;
    std::sort(sorted.begin(), sorted.end());
    return sorted[2];
}

float SynthSawEffect::NormalisedAt(int lag) {
    // The running sum makes each value depend on every lag below it, so lags are filled in order,
    // but only as far as the tracker actually looks: a clear pitch is found long before half the
    // window, and this keeps an analysis far below the cost of every lag.
    while (computedLags <= lag) {
        const int count = std::min(kLagChunk, halfWindow - computedLags);
        // Ends the loop when half the window is used up; without it, a lag beyond that would loop
        // forever.
        if (count <= 0) {
            break;
        }
        SquaredDifferences(window.data(), static_cast<int>(windowLength), halfWindow, computedLags, count,
                           difference.data() + computedLags);
        for (int t = computedLags; t < computedLags + count; ++t) {
            // Lag 0 compares the window with itself and would look like a perfect match, so it is
            // set to 1 and left out of the sum.
            if (t == 0) {
                normalised[0] = 1.0f;
                continue;
            }
            differenceSum += difference[static_cast<std::size_t>(t)];
            // Divides each difference by the mean of those up to its lag. Differences of 4, 2 and
            // 0 at lags 1 to 3 become 1, 0.67 and 0. A near-zero sum, as in silence, gives 1,
            // meaning no match.
            normalised[static_cast<std::size_t>(t)] =
                differenceSum > 1e-10f ? static_cast<float>(t) * difference[static_cast<std::size_t>(t)] / differenceSum
                                       : 1.0f;
        }
        computedLags += count;
    }
    return normalised[static_cast<std::size_t>(lag)];
}

void SynthSawEffect::TrackPitch(float gateLevel) {
    const double sr = sampleRate;
    unsigned n = analysisSize;
    if (trackedFrequency > kLowestFrequency && stableCount > 0) {
        // A known pitch needs only a few periods: a shorter window reacts sooner and costs less.
        const auto periods = static_cast<unsigned>(2.5 * sr / trackedFrequency);
        // At 48000 Hz a tracked 110 Hz needs 1090 samples instead of 2400, while 440 Hz is held at
        // the minimum of 512.
        n = std::min(analysisSize, std::max(periods, 512u));
    }
    windowLength = n;
    const auto historySize = static_cast<unsigned>(history.size());
    // historyPos is the next slot to be written, so the window ends at the newest sample. Adding
    // historySize first prevents unsigned underflow. With historyPos 100, size 4800 and n 2400,
    // the copy takes 2300 samples from slot 2500 and then 100 from slot 0.
    const unsigned start = (historyPos + historySize - n) % historySize;
    const unsigned firstPart = std::min(n, historySize - start);
    std::copy_n(history.begin() + start, firstPart, window.begin());
    std::copy_n(history.begin(), n - firstPart, window.begin() + firstPart);

    float peak = 0.0f;
    for (unsigned k = 0; k < n; ++k) {
        peak = std::max(peak, std::fabs(window[k]));
    }
    // A quiet window only drops the confidence, which makes Process hold its frequency. Unlike
    // fail, it keeps stableCount, so tracking resumes with the short window.
    if (peak < gateLevel) {
        confidence = 0.0f;
        return;
    }

    halfWindow = static_cast<int>(n / 2);
    // Values left from the previous window must not be reused, so the lazy fill starts again from
    // lag 0.
    computedLags = 0;
    differenceSum = 0.0f;
    // Zeroing stableCount also brings back the full window and the stricter threshold, so a pitch
    // too low for the short window can be found at the next hop.
    const auto fail = [this] {
        stableCount = 0;
        confidence = 0.0f;
    };
    // At 48000 Hz the lags run from 24 (2000 Hz) to 960 (50 Hz), or less far when the window is
    // short.
    const int minLag = std::max(static_cast<int>(0.0005 * sr), 2);
    const int maxLag = std::min(static_cast<int>(0.02 * sr), halfWindow - 1);
    const float threshold = stableCount > 0 ? 0.2f : 0.1f;
    int lag = -1;
    // Taking the first lag under the threshold, not the lowest value overall, favours the period
    // itself over its multiples, which match about as well.
    for (int t = minLag; t <= maxLag; ++t) {
        if (NormalisedAt(t) < threshold) {
            lag = t;
            break;
        }
    }
    if (lag < 0) {
        fail();
        return;
    }
    // The threshold is crossed on the way down, so walk on to the bottom of the dip.
    while (lag + 1 <= maxLag && NormalisedAt(lag) > NormalisedAt(lag + 1)) {
        ++lag;
    }
    // The interpolation below reads both neighbours, and lag + 1 must still lie within the
    // computed half.
    if (!(lag > 1 && lag < halfWindow - 1)) {
        fail();
        return;
    }
    const double before = NormalisedAt(lag - 1);
    const double at = NormalisedAt(lag);
    const double after = NormalisedAt(lag + 1);
    const double denominator = 2.0 * at - before - after;
    double refinedLag = lag;
    if (std::fabs(denominator) > 1e-10) {
        // Offset of the vertex of a parabola through the three points. Values of 0.3, 0.1 and 0.2
        // move the lag by +0.17, towards the lower neighbour. A nearly flat triple keeps the whole
        // lag.
        refinedLag += std::clamp(0.5 * (after - before) / denominator, -1.0, 1.0);
    }
    if (refinedLag <= 0.0) {
        fail();
        return;
    }
    double estimate = sr / refinedLag;
    if (estimate < kLowestFrequency || estimate > kHighestFrequency) {
        fail();
        return;
    }
    double quality = 1.0 - std::min(at, 1.0);

    // An estimate near twice or half the tracked pitch is checked at the tracked octave first.
    if (trackedFrequency > kLowestFrequency && stableCount > 2 && at > 0.05) {
        const double ratio = estimate / trackedFrequency;
        double candidate = 0.0;
        int candidateLag = -1;
        if (ratio > 1.9 && ratio < 2.1 && estimate / 2.0 >= kLowestFrequency) {
            candidate = estimate / 2.0;
            candidateLag = static_cast<int>(sr / candidate);
            if (candidateLag >= halfWindow) {
                candidateLag = -1;
            }
        } else if (ratio > 0.45 && ratio < 0.55 && estimate * 2.0 <= kHighestFrequency) {
            candidate = estimate * 2.0;
            candidateLag = static_cast<int>(sr / candidate);
            if (candidateLag < minLag || candidateLag >= halfWindow) {
                candidateLag = -1;
            }
        }
        // The tracked octave wins only if it matches clearly better. With 110 Hz tracked, an
        // estimate of 220 Hz at 0.15 is halved if lag 436 (at 48000 Hz) lies below 0.12. A
        // candidate lag of -1 marks one outside the usable range.
        if (candidateLag >= 0) {
            const double atCandidate = NormalisedAt(candidateLag);
            if (atCandidate < 0.8 * at && atCandidate < 0.2) {
                estimate = candidate;
                quality = 1.0 - atCandidate;
            }
        }
    }

    if (quality > 0.7) {
        // The raw estimate sizes the next window and anchors the octave check; Process follows
        // only the median.
        trackedFrequency = estimate;
        detectedFrequency = StoreInMedianRing(estimate);
        ++stableCount;
        onset = false;
    } else if (quality > 0.5) {
        trackedFrequency = estimate;
        detectedFrequency = StoreInMedianRing(estimate);
    } else {
        stableCount = 0;
    }
    confidence = static_cast<float>(quality);
}

void SynthSawEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    const float* inLeft = input->left;
    const float* inRight = input->right;
    float* outLeft = output->left;
    float* outRight = output->right;
    const float wetShare = mix.Load();
    const float dryShare = 1.0f - wetShare;
    if (history.empty()) {
        for (int i = 0; i < numSamples; ++i) {
            if (outLeft != nullptr) {
                outLeft[i] = (inLeft != nullptr ? inLeft[i] : 0.0f) * dryShare;
            }
            if (outRight != nullptr) {
                outRight[i] = (inRight != nullptr ? inRight[i] : 0.0f) * dryShare;
            }
        }
        return;
    }

    const float gateLevel = gate.Load();
    const float attackStep = attackCoefficient.Load();
    const float releaseStep = releaseCoefficient.Load();
    const double glideStep = glideCoefficient.Load();
    // Cents and octaves add up in the exponent: +50 cents and -1 octave give a ratio of about
    // 0.515.
    const double voice1Ratio = std::exp2(detune.Load() / 1200.0 + octaveShift.Load());
    const double voice2Ratio = std::exp2(voice2Semitones.Load() / 12.0);
    const float voice2Share = voice2Mix.Load();
    const int shape1 = waveShape.Load();
    const int shape2 = voice2WaveShape.Load();
    const double width1 = pulseWidth.Load();
    const double width2 = voice2PulseWidth.Load();
    const float synthGain = outputGain.Load() * wetShare;
    const double sr = sampleRate;
    const auto historySize = static_cast<unsigned>(history.size());

    for (int i = 0; i < numSamples; ++i) {
        const float left = inLeft != nullptr ? inLeft[i] : 0.0f;
        const float right = inRight != nullptr ? inRight[i] : 0.0f;
        // One bad sample must not leave the envelope or the tracker NaN for good.
        const float x = FiniteOrZero((left + right) * 0.5f);
        history[historyPos] = x;
        historyPos = (historyPos + 1) % historySize;
        ++samplesSinceAnalysis;

        const float level = std::fabs(x);
        envelope += (level > envelope ? attackStep : releaseStep) * (level - envelope);
        // Detects a rise of more than 15% of the new envelope within one sample: 0.100 to 0.118
        // counts, 0.100 to 0.117 does not. Emptying the ring stops the old note's estimates from
        // outvoting the new one's.
        if (envelope - previousEnvelope > 0.15f * envelope && envelope > gateLevel) {
            onset = true;
            stableCount = 0;
            ClearMedianRing();
        }
        previousEnvelope = envelope;

        // The counter carries over between blocks, so the analysis rate doesn't depend on the
        // block size.
        if (samplesSinceAnalysis >= hop) {
            samplesSinceAnalysis = 0;
            TrackPitch(gateLevel);
        }

        // Glides up to four times faster until three estimates have been accepted since the onset.
        const double follow = onset || stableCount < 3 ? std::min(4.0 * glideStep, 1.0) : glideStep;
        if (detectedFrequency > 0.0 && confidence > 0.7f) {
            // The floor of 1 avoids dividing by zero after a reset and makes the first pitch count
            // as a leap, so it is taken over at once.
            const double ratio = detectedFrequency / std::max(frequency, 1.0);
            if (ratio > 1.5 || ratio < 0.67) {
                // A leap of more than a fifth is a new note, not a bend: no glide, fresh phase.
                frequency = detectedFrequency;
                phase1 = 0.0;
                phase2 = 0.0;
            } else {
                frequency += follow * (detectedFrequency - frequency);
            }
        }

        float synth = 0.0f;
        if (frequency > kLowestFrequency && envelope > gateLevel) {
            const double f1 = OscillatorFrequency(frequency * voice1Ratio);
            phase1 += f1 / sr;
            if (phase1 >= 1.0) {
                phase1 -= 1.0;
            }
            const float s1 = Oscillator(phase1, f1 / sr, shape1, width1);
            float s2 = 0.0f;
            if (voice2Share > 0.0f) {
                const double f2 = OscillatorFrequency(f1 * voice2Ratio);
                phase2 += f2 / sr;
                if (phase2 >= 1.0) {
                    phase2 -= 1.0;
                }
                s2 = Oscillator(phase2, f2 / sr, shape2, width2);
            }
            // The two shares add up to 1, so blending in the second voice doesn't raise the peak
            // limit.
            synth = (s1 * (1.0f - voice2Share) + s2 * voice2Share) * envelope;
        }
        const float voice = synth * synthGain;
        if (outLeft != nullptr) {
            outLeft[i] = left * dryShare + voice;
        }
        if (outRight != nullptr) {
            outRight[i] = right * dryShare + voice;
        }
    }
}

const SynthSawEffect::Table& SynthSawEffect::Parameters() {
    using Synth = SynthSawEffect;
    // The order must match the case numbers in Oscillator, since the stored value is an index into
    // this list.
    static const std::vector<std::string> shapes = {"Saw", "Square", "Triangle", "Sine"};
    static const Table table{
        {{"mix", "Mix", 1.0, 0.0, 1.0, "amount", "", false, 0.0, {}}, &Synth::mix},
        {{"attack", "Attack", 5.0, 0.1, 100.0, "ms", "", false, 0.0, {}}, &Synth::attack},
        {{"release", "Release", 100.0, 10.0, 1000.0, "ms", "", false, 0.0, {}}, &Synth::release},
        {{"detune", "Detune", 0.0, -100.0, 100.0, "cents", "", false, 0.0, {}}, &Synth::detune},
        {{"octaveShift", "Octave", 0.0, -2.0, 2.0, "oct", "", false, 1.0, {}}, &Synth::octaveShift},
        {{"glide", "Glide", 10.0, 0.0, 500.0, "ms", "", false, 0.0, {}}, &Synth::glide},
        {{"outputGain", "Output", 0.0, -24.0, 12.0, "dB", "", false, 0.0, {}}, &Synth::outputGainDb},
        {{"gate", "Gate", -60.0, -80.0, 0.0, "dB", "", false, 0.0, {}}, &Synth::gateDb},
        {{"voice2Semitones", "Voice 2 Pitch", 0.0, -24.0, 24.0, "st", "", false, 1.0, {}}, &Synth::voice2Semitones},
        {{"voice2Mix", "Voice 2 Mix", 0.0, 0.0, 1.0, "amount", "", false, 0.0, {}}, &Synth::voice2Mix},
        {{"waveShape", "Wave Shape", 0.0, 0.0, 3.0, "enum", "voice1", false, 1.0, shapes}, &Synth::waveShape},
        {{"pulseWidth", "Pulse Width", 0.5, 0.1, 0.9, "amount", "voice1", false, 0.0, {}}, &Synth::pulseWidth},
        {{"voice2WaveShape", "V2 Wave Shape", 0.0, 0.0, 3.0, "enum", "voice2", false, 1.0, shapes},
         &Synth::voice2WaveShape},
        {{"voice2PulseWidth", "V2 Pulse Width", 0.5, 0.1, 0.9, "amount", "voice2", false, 0.0, {}},
         &Synth::voice2PulseWidth},
    };
    return table;
}

void SynthSawEffect::SetParameter(const std::string& key, double value) {
    const auto* row = Parameters().Set(*this, key, value);
    if (row == nullptr) {
        return;
    }
    // Process never sees the plain time and dB fields, so a change to one takes effect only once
    // its derived atomic is stored here.
    const std::string& changed = row->descriptor.key;
    if (changed == "attack" || changed == "release") {
        UpdateEnvelopeCoefficients();
    } else if (changed == "glide") {
        UpdateGlideCoefficient();
    } else if (changed == "outputGain") {
        outputGain.Store(static_cast<float>(DbToGain(outputGainDb)));
    } else if (changed == "gate") {
        gate.Store(static_cast<float>(DbToGain(gateDb)));
    }
}

double SynthSawEffect::GetParameter(const std::string& key) const {
    // The levels read back from the gains the audio thread uses.
    if (key == "outputGain") {
        return LinearToDb(outputGain.Load());
    }
    if (key == "gate") {
        return LinearToDb(gate.Load());
    }
    return Parameters().GetOr(*this, key);
}

void RegisterSynthSawEffect() {
    EffectDefinition definition;
    definition.type = "608e846e-0e60-4064-9c83-37c0df573c38";
    definition.aliases = {"synth_saw"};
    definition.name = "Synth Voice";
    definition.category = "synth";
    definition.description = "Converts audio to synthesized voice via pitch tracking (Saw, Square, Triangle, Sine)";
    // Taken from the table that SetParameter uses, so the registered ranges and defaults can't
    // drift from it.
    definition.parameters = SynthSawEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition, [] { return std::make_unique<SynthSawEffect>(); });
}

} // namespace guitarfx
