/*
 * Simulates a stereo spring tank with six feedback delay lines, three per side, fed through a
 * high-pass, a saturator, a pre-delay and three dispersion stages. A parameter change recomputes a
 * whole SpringTank on the message thread and publishes it; Process acquires the latest one per
 * block and glides its smoothed values towards the new targets sample by sample. Prepare must size
 * the lines before Process can do more than pass the input through. Process works on local copies
 * of positions, filter states and smoothed values, and stores them back after its sample loop so
 * the next block continues without a break.
 */
#include "effects/reverb/SpringReverbEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "effects/dsp/FilterDesign.h"
#include "effects/dsp/ParameterRow.h"
#include "effects/reverb/ReverbHelpers.h"
#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

// Fixed times (ms): spring lines and dispersion all-passes, three left then three right.
constexpr std::array<double, 6> kSpringTimes = {26.8, 38.7, 52.1, 28.3, 40.4, 54.2};
constexpr std::array<double, 6> kAllPassTimes = {2.1, 3.4, 5.2, 2.4, 3.7, 5.6};

// Values this small are flushed to 0 so the feedback loops never crawl through denormals.
inline float Flush(float x) { return std::fabs(x) < 1e-9f ? 0.0f : x; }

// A tanh curve scaled so that an input of 1 still comes out as 1 while smaller signals are lifted.
// With k = 0.5 the gain is 4, and 0.1 becomes tanh(0.4) / tanh(4), about 0.38. Set may leave an
// old gain and norm behind when k is 0, negative or NaN, so check active before using them, as
// Apply does.
struct Saturator {
    float gain = 1.0f;
    float norm = 1.0f;
    bool active = false;

    // tanh(c·x) / tanh(c) with c = 1 + 6k.
    void Set(float k) {
        active = false;
        if (k > 0.0f) {
            gain = 1.0f + 6.0f * k;
            const float divisor = std::tanh(gain);
            if (divisor > 0.0f) {
                norm = 1.0f / divisor;
                active = true;
            }
        }
    }
    float Apply(float x) const { return active ? std::tanh(gain * x) * norm : x; }
};

} // namespace

namespace detail {

// The result carries no b1, and the filter recursion in Process has no b1 term to match. The
// negated test also catches a NaN rate, which returns a default-constructed set.
SpringBandPass DesignBandPassFloat(double sampleRate, double frequency, double q) {
    if (!(sampleRate > 0.0)) {
        return {};
    }
    // Kept below Nyquist: at low rates the upper drip would fold over and turn unstable.
    const BiquadCoefficients c = filters::BandPass(sampleRate, std::min(frequency, 0.45 * sampleRate), q);
    return {static_cast<float>(c.b0), static_cast<float>(c.b2), static_cast<float>(c.a1), static_cast<float>(c.a2)};
}

float SpringDrive(float x, float k) {
    Saturator saturator;
    saturator.Set(k);
    return saturator.Apply(x);
}

} // namespace detail

// The defaults must be in the tank before UpdateTank derives coefficients from them. This
// publishes a first tank before Prepare has sized any line; Prepare publishes another one for the
// real sample rate.
SpringReverbEffect::SpringReverbEffect() {
    Parameters().ApplyDefaults(tank.parameters);
    UpdateTank();
}

// Each row ties a descriptor to the struct member it sets, so SetParameter, GetParameter, the
// constructor's defaults and the registered definition all work from this one list. The static
// table is built on the first call and shared by all instances.
const SpringReverbEffect::Table& SpringReverbEffect::Parameters() {
    auto row = [](const char* key, const char* name, double defaultValue) {
        ParameterDescriptor descriptor = MakeParameterRow(key, name, defaultValue, 0.0, 1.0, "amount");
        descriptor.group = "spring";
        return descriptor;
    };
    static const Table table{
        {row("decay", "Decay", 0.42), &SpringParameters::decay},
        {row("tone", "Tone", 0.52), &SpringParameters::tone},
        {row("drive", "Drive", 0.18), &SpringParameters::drive},
        {row("mix", "Mix", 0.18), &SpringParameters::mix},
    };
    return table;
}

// Derives everything Process needs from the four parameters and the sample rate, then publishes a
// copy. Call it after any change to either, and after resizing the pre-delay, whose length limits
// the delay below.
void SpringReverbEffect::UpdateTank() {
    const SpringParameters& p = tank.parameters;
    const double sr = sampleRate;
    const double dt = 1.0 / std::max(sr, 1.0);

    // Drive lengthens the pre-delay from 1.5 to 5 ms. The default 0.18 gives 2.13 ms, which is 102
    // samples at 48 kHz.
    tank.preDelay =
        static_cast<std::size_t>(std::max(1.0, std::trunc(((1.5 + 3.5 * p.drive) * sr) * 0.001)));
    if (!preDelayLines.Empty()) {
        tank.preDelay = std::min(tank.preDelay, preDelayLines.Size() - 1);
    }
    tank.feedbackTarget = static_cast<float>(ClampToRange(0.5 + 0.24 * p.decay, 0.42, 0.74));
    // This is the step a one-pole filter takes towards its input, so a higher value darkens the
    // springs less: turning tone up makes the tail brighter.
    tank.dampingTarget = static_cast<float>(ClampToRange(0.1 + 0.24 * p.tone, 0.08, 0.38));
    tank.outputToneTarget = static_cast<float>(ClampToRange(0.06 + 0.22 * p.tone, 0.06, 0.28));
    // Scales all spring and dispersion times. The defaults give 0.88 + 0.156 - 0.009 = 1.027. The
    // upper clamp of 1.35 must match the factor used for the line sizes in Prepare, or long delays
    // would be cut short at the line's end.
    tank.sizeTarget = static_cast<float>(ClampToRange(0.88 + 0.3 * p.tone - 0.05 * p.drive, 0.82, 1.35));
    // One-pole high-pass with rc = 1 / (2 pi f). The default tone of 0.52 puts the corner at 244.4
    // Hz.
    const double rc = 0.15915494309189535 / ClampToRange(130.0 + 220.0 * p.tone, 120.0, 380.0);
    tank.inputHighPass = static_cast<float>(rc / (dt + rc));
    // The default tone gives a centre of 1984 Hz, and the second band-pass then sits at 1.85 times
    // that, about 3670 Hz.
    const double centre = 1100.0 + 1700.0 * p.tone;
    tank.bandPass1 = detail::DesignBandPassFloat(sr, centre, 0.85 + 0.5 * p.drive);
    tank.bandPass2 =
        detail::DesignBandPassFloat(sr, ClampToRange(1.85 * centre, 2000.0, 6200.0), 0.65 + 0.35 * p.drive);
    // Time constants of 2.5 ms rising and 45 ms falling; at 48 kHz the steps are about 0.0083 and
    // 0.00046 per sample.
    tank.envelopeAttack = static_cast<float>(1.0 - std::exp(-400.0 * dt));
    tank.envelopeRelease = static_cast<float>(1.0 - std::exp(-22.22222222222222 * dt));
    handover.Publish(std::make_unique<SpringTank>(tank));
}

void SpringReverbEffect::SetParameter(const std::string& key, double value) {
    if (Parameters().Set(tank.parameters, key, value) != nullptr) {
        UpdateTank();
    }
}

double SpringReverbEffect::GetParameter(const std::string& key) const {
    return Parameters().GetOr(tank.parameters, key);
}

// The order matters: the lines are sized first because UpdateTank limits the pre-delay by its
// line, and the tank is acquired only after UpdateTank has published it for the new rate.
void SpringReverbEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    preDelayLines.Resize(detail::LineSamples(0.018000000000000002 * sampleRate));
    // Room for 1.35 times each time (the largest time scale) plus a margin.
    for (std::size_t k = 0; k < 6; ++k) {
        // The longest spring, 54.2 ms, gets 12 + 73.17 = 85.17 ms, or 4088 samples at 48 kHz.
        springs[k] = detail::LineOf((0.012 + 0.00135 * kSpringTimes[k]) * sampleRate);
        allPasses[k] = detail::LineOf((0.004 + 0.00135 * kAllPassTimes[k]) * sampleRate);
    }
    // Most smoothed values follow with a 15 ms time constant, but the time scale takes 120 ms,
    // because a moving delay time bends the pitch of what is in the lines.
    smoothing = static_cast<float>(1.0 - std::exp(-66.66666666666667 / std::max(sampleRate, 1.0)));
    timeScaleSmoothing = static_cast<float>(1.0 - std::exp(-8.333333333333334 / std::max(sampleRate, 1.0)));
    UpdateTank();
    // The audio thread is held off during Prepare, so the new set-up can be taken here.
    const SpringTank& taken = *handover.Acquire();
    // Starting on the targets keeps the first block from gliding in from values left by an earlier
    // set-up.
    currentFeedback = taken.feedbackTarget;
    currentDamping = taken.dampingTarget;
    currentOutputTone = taken.outputToneTarget;
    currentTimeScale = taken.sizeTarget;
    currentMix = static_cast<float>(taken.parameters.mix);
    currentDrive = static_cast<float>(taken.parameters.drive);
    Reset();
}

void SpringReverbEffect::Reset() { ClearRunningState(); }

// Silences the tank without resizing anything. The smoothed parameter values are kept, so a Reset
// during use does not restart their glides.
void SpringReverbEffect::ClearRunningState() {
    preDelayLines.Clear();
    for (auto& line : springs) {
        std::fill(line.begin(), line.end(), 0.0f);
    }
    for (auto& line : allPasses) {
        std::fill(line.begin(), line.end(), 0.0f);
    }
    springPositions.fill(0);
    allPassPositions.fill(0);
    dampingStates.fill(0.0f);
    outputLeft = outputRight = 0.0f;
    highPassInputLeft = highPassInputRight = 0.0f;
    highPassOutputLeft = highPassOutputRight = 0.0f;
    envelope = 0.0f;
    bandPassStates.fill(0.0f);
}

// Each sample runs input filter, envelope, saturation, pre-delay, dispersion, springs, drip and
// output filter in that order. Both inputs are read before either output is written, so input and
// output may share buffers.
void SpringReverbEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (output == nullptr || numSamples <= 0) {
        return;
    }
    const int n = std::min(numSamples, maxBlockSize);
    // LineOf never returns an empty line, so an empty one means Prepare has not succeeded yet.
    // Past this point a tank has already been published and acquired, which is why the result of
    // Acquire is dereferenced unchecked.
    if (preDelayLines.Empty() || springs[0].empty() || !enabled) {
        detail::CopyOrSilence(input, output, n);
        return;
    }
    const SpringTank& t = *handover.Acquire();
    const float* inLeft = input != nullptr ? input->left : nullptr;
    const float* inRight = input != nullptr ? input->right : nullptr;

    const float u = smoothing;
    const float timeU = timeScaleSmoothing;
    const float mixTarget = static_cast<float>(t.parameters.mix);
    const float driveTarget = static_cast<float>(t.parameters.drive);
    const float feedbackTarget = t.feedbackTarget;
    const float dampingTarget = t.dampingTarget;
    const float toneTarget = t.outputToneTarget;
    const float sizeTarget = t.sizeTarget;
    const float highPass = t.inputHighPass;
    const float attack = t.envelopeAttack;
    const float release = t.envelopeRelease;
    const SpringBandPass bp1 = t.bandPass1;
    const SpringBandPass bp2 = t.bandPass2;

    detail::StereoPreDelay::Block<0> pre(preDelayLines, t.preDelay, {}, {});

    // Lanes 0-5: all-passes (three left, three right); lanes 6-11: spring lines, likewise.
    alignas(16) std::array<float*, 12> laneData{};
    alignas(16) std::array<int, 12> laneLength{};
    alignas(16) std::array<float, 12> laneLimit{};
    alignas(16) std::array<float, 12> laneBase{};
    alignas(16) std::array<int, 12> lanePosition{};
    for (std::size_t k = 0; k < 6; ++k) {
        for (const std::size_t lane : {k, 6 + k}) {
            auto& line = lane < 6 ? allPasses[k] : springs[k];
            laneData[lane] = line.data();
            laneLength[lane] = static_cast<int>(line.size());
            // Interpolation also reads one sample beyond the whole delay, so stopping at length -
            // 2 keeps that second read on the oldest sample instead of wrapping onto the write
            // position.
            laneLimit[lane] = std::max(1.0f, static_cast<float>(line.size()) - 2.0f);
            laneBase[lane] = static_cast<float>((lane < 6 ? kAllPassTimes[k] : kSpringTimes[k]) * sampleRate * 0.001);
            lanePosition[lane] = static_cast<int>(lane < 6 ? allPassPositions[k] : springPositions[k]);
        }
    }
    std::array<float, 6> damped = dampingStates;
    std::array<float, 8> bp = bandPassStates;

    float feedback = currentFeedback;
    float damping = currentDamping;
    float tone = currentOutputTone;
    float timeScale = currentTimeScale;
    float mix = currentMix;
    float drive = currentDrive;
    float oL = outputLeft;
    float oR = outputRight;
    float hpInL = highPassInputLeft;
    float hpInR = highPassInputRight;
    float hL = highPassOutputLeft;
    float hR = highPassOutputRight;
    float env = envelope;

    Saturator shape;
    Saturator lineShape;
    // Lies outside the Drive range of 0 to 1, so the first sample of a block sets up both
    // saturators. Afterwards they are recomputed only while the smoothed drive still moves.
    float shapedDrive = -1.0f;
    // The line saturation amplifies small signals by c / tanh(c) (up to 2.7 at full drive); with
    // high decay that would lift the loop gain above 1 and the tank would ring for ever. Each
    // line's own feedback plus its cross-feed is kept to a small-signal loop gain of 0.9.
    float loopLimit = 0.9f;

    for (int i = 0; i < n; ++i) {
        const float xL = inLeft != nullptr ? inLeft[i] : 0.0f;
        // A missing right input is fed from the left one, so a mono source drives both sides.
        const float xR = inRight != nullptr ? inRight[i] : xL;

        feedback += u * (feedbackTarget - feedback);
        damping += u * (dampingTarget - damping);
        tone += u * (toneTarget - tone);
        timeScale += (sizeTarget - timeScale) * timeU;
        mix += u * (mixTarget - mix);
        drive += u * (driveTarget - drive);
        if (drive != shapedDrive) {
            shape.Set(drive);
            lineShape.Set(0.28f * drive);
            // At full drive the line gain is 2.68 and its small-signal lift about 2.705, which
            // leaves a limit of about 0.333. At zero drive the shaper is linear and the limit
            // stays 0.9.
            loopLimit = lineShape.active ? 0.9f / (lineShape.gain * lineShape.norm) : 0.9f;
            shapedDrive = drive;
        }

        // The high-pass needs the previous input, so the stored inputs are replaced only after
        // both outputs are computed.
        hL = highPass * (xL + hL - hpInL);
        hR = highPass * (xR + hR - hpInR);
        hpInL = xL;
        hpInR = xR;

        const float peak = std::max(std::fabs(hL), std::fabs(hR));
        env += (peak - env) * (env < peak ? attack : release);

        const float mid = (hL + hR) * 0.5f;
        // Narrows the signal entering the tank to 35 percent of its side: 1 on the left alone
        // becomes 0.675 left and 0.325 right.
        const float side = (hL - hR) * 0.175f;
        const detail::PreDelayedFrame frame = pre.Step(shape.Apply(mid + side), shape.Apply(mid - side), 0.0f, {});
        float bL = frame.left;
        float bR = frame.right;

        // All reads come from the past: the six all-pass reads (lanes 0-5) and six spring reads
        // (lanes 6-11) are taken in vectorisable phases, then the chains run in order.
        alignas(16) std::array<int, 12> first;
        alignas(16) std::array<int, 12> second;
        alignas(16) std::array<float, 12> fraction;
        for (std::size_t j = 0; j < 12; ++j) {
            // The minimum of 1 keeps every read behind the write position, so all twelve lanes can
            // be read before any is written in this sample.
            const float d = std::min(laneLimit[j], std::max(1.0f, timeScale * laneBase[j]));
            const int whole = static_cast<int>(d);
            fraction[j] = d - static_cast<float>(whole);
            int a = lanePosition[j] - whole;
            // The shift yields all ones for a negative index, adding the length only then. With
            // length 554, position 3 and delay 10.25, a is -7 and wraps to 547, b is 546 and the
            // fraction is 0.25.
            a += (a >> 31) & laneLength[j];
            int b = a - 1;
            b += (b >> 31) & laneLength[j];
            first[j] = a;
            second[j] = b;
        }
        alignas(16) std::array<float, 12> nearer;
        alignas(16) std::array<float, 12> farther;
        for (std::size_t j = 0; j < 12; ++j) {
            nearer[j] = laneData[j][first[j]];
            farther[j] = laneData[j][second[j]];
        }
        alignas(16) std::array<float, 12> read;
        for (std::size_t j = 0; j < 12; ++j) {
            read[j] = nearer[j] + (farther[j] - nearer[j]) * fraction[j];
        }

        // Dispersion all-passes: three stages per side.
        for (std::size_t j = 0; j < 3; ++j) {
            const float zL = read[j];
            const float zR = read[3 + j];
            // Both the stored value and the output use the stage's input, so bL and bR are
            // overwritten last and then feed the next stage. A single 1 leaves a stage as -0.58 at
            // once, then 1, 0.58 and 0.336 at successive delays.
            laneData[j][lanePosition[j]] = bL + 0.58f * zL;
            laneData[3 + j][lanePosition[3 + j]] = bR + 0.58f * zR;
            bL = zL - 0.58f * bL;
            bR = zR - 0.58f * bR;
        }

        float sumL = 0.0f;
        float sumR = 0.0f;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t l = 6 + k;
            const std::size_t r = 9 + k;
            // Both sides are damped before either is written back, so the cross-feed below uses
            // values of the same age in both directions.
            damped[k] = Flush(damped[k] + (read[l] - damped[k]) * damping);
            damped[3 + k] = Flush(damped[3 + k] + (read[r] - damped[3 + k]) * damping);
            const float kf = static_cast<float>(k);
            const float direct = 0.48f - 0.08f * kf;
            const float cross = 0.03f + 0.008f * kf;
            // With feedback at 0.74 and full drive, the first spring would want 0.3996 but gets
            // about 0.333 - 0.03 = 0.303. Its cross-feed is subtracted first because it returns
            // energy to the loop too.
            const float self = std::min((0.54f - 0.04f * kf) * feedback, loopLimit - cross);
            const float wL = lineShape.Apply(direct * bL + cross * damped[3 + k] + self * damped[k]);
            const float wR = lineShape.Apply(direct * bR + cross * damped[k] + self * damped[3 + k]);
            laneData[l][lanePosition[l]] = Flush(wL);
            laneData[r][lanePosition[r]] = Flush(wR);
            sumL += damped[k];
            sumR += damped[3 + k];
        }
        for (std::size_t j = 0; j < 12; ++j) {
            const int next = lanePosition[j] + 1;
            lanePosition[j] = next < laneLength[j] ? next : 0;
        }
        sumL *= 0.33333334f;
        sumR *= 0.33333334f;

        // Drip: two band-passes per side, weighted by the picking envelope.
        const float p1L = bp1.b0 * sumL + bp[0];
        bp[0] = bp[1] - bp1.a1 * p1L;
        bp[1] = bp1.b2 * sumL - bp1.a2 * p1L;
        const float p1R = bp1.b0 * sumR + bp[2];
        bp[2] = bp[3] - bp1.a1 * p1R;
        bp[3] = bp1.b2 * sumR - bp1.a2 * p1R;
        const float p2L = bp2.b0 * sumL + bp[4];
        bp[4] = bp[5] - bp2.a1 * p2L;
        bp[5] = bp2.b2 * sumL - bp2.a2 * p2L;
        const float p2R = bp2.b0 * sumR + bp[6];
        bp[6] = bp[7] - bp2.a1 * p2R;
        bp[7] = bp2.b2 * sumR - bp2.a2 * p2R;

        const float weight1 = 0.0924f + 0.15959999f * drive;
        const float weight2 = 0.044f + 0.076f * drive;
        const float body = 0.68f + 0.14f * tone;
        // The envelope follows the input rather than the tank, so the drip fades soon after
        // playing stops while the body term lets the springs ring on.
        const float targetL = env * (p1L * weight1 + p2L * weight2) + body * sumL;
        const float targetR = env * (p1R * weight1 + p2R * weight2) + body * sumR;
        oL = Flush(oL + tone * (targetL - oL));
        oR = Flush(oR + tone * (targetR - oR));

        const float outMid = (oL + oR) * 0.5f;
        // Keeps 74 percent of the side: 1 on the left alone leaves as 0.87 left and 0.13 right
        // before the mix.
        const float outSide = (oL - oR) * 0.37f;
        if (output->left != nullptr) {
            output->left[i] = Flush(mix * (outMid + outSide) + (1.0f - mix) * xL);
        }
        if (output->right != nullptr) {
            output->right[i] = Flush(mix * (outMid - outSide) + (1.0f - mix) * xR);
        }
    }

    for (std::size_t k = 0; k < 6; ++k) {
        allPassPositions[k] = static_cast<std::size_t>(lanePosition[k]);
        springPositions[k] = static_cast<std::size_t>(lanePosition[6 + k]);
    }
    dampingStates = damped;
    bandPassStates = bp;
    currentFeedback = feedback;
    currentDamping = damping;
    currentOutputTone = tone;
    currentTimeScale = timeScale;
    currentMix = mix;
    currentDrive = drive;
    outputLeft = oL;
    outputRight = oR;
    highPassInputLeft = hpInL;
    highPassInputRight = hpInR;
    highPassOutputLeft = hL;
    highPassOutputRight = hR;
    envelope = env;
}

// Publishes the descriptors of the same table that SetParameter uses, so the advertised keys,
// ranges and defaults cannot drift from the effect's own.
void RegisterSpringReverbEffect() {
    EffectDefinition definition;
    definition.type = "0df83b32-23d0-4530-a50e-e0824a5ccf01";
    definition.aliases = {"reverb_spring"};
    definition.name = "Spring Reverb";
    definition.category = "reverb";
    definition.description = "Dedicated spring tank reverb with splashy drip and nonlinear drive";
    definition.parameters = SpringReverbEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition, [] {
        return std::unique_ptr<EffectProcessor>(std::make_unique<SpringReverbEffect>());
    });
}

} // namespace guitarfx
