/*
 * Adds a long, modulated stereo reverb to the input. A sample passes a pre-delay with early taps,
 * a tank of feedback delay lines with moving read points, a chain of diffusion stages and a tone
 * filter, and is then widened and blended with the dry signal. A parameter change derives a
 * complete set-up and publishes it through the handover; Process acquires one per block and glides
 * towards its targets. Prepare must size the lines first, and until then Process only copies its
 * input or writes silence.
 */
#include "effects/reverb/AmbientReverbEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/dsp/ParameterRow.h"
#include "effects/reverb/QuadratureOscillator.h"
#include "effects/reverb/ReverbHelpers.h"
#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Fixed tuning (ms): six tank lines and four all-passes per side, five early taps per side.
constexpr std::array<double, 12> kTankTimes = {41.2, 48.9, 56.7, 64.1, 72.4, 81.8,
                                               42.8, 50.4, 58.1, 65.8, 74.0, 83.1};
constexpr std::array<double, 8> kAllPassTimes = {8.1, 12.7, 17.8, 24.9, 8.9, 13.6, 18.7, 26.1};
constexpr std::array<double, 10> kEarlyTapTimes = {7.0, 13.0, 21.0, 34.0, 49.0, 52.0, 37.0, 24.0, 16.0, 10.0};
constexpr std::array<float, 5> kEarlyTapGains = {0.24f, 0.18f, 0.14f, 0.1f, 0.07f};
constexpr float kDirectGain = 0.38f;
constexpr std::array<double, 6> kModulationOffsets = {0.0, 0.9, 1.7, 2.6, 3.8, 4.9};
const detail::PhaseOffsets<12> kLanes(kModulationOffsets);

// Each tank lane's swing g_j: positive on the left (the left line lengthens), negative on the right.
std::array<float, 12> LaneSwings() {
    std::array<float, 12> swings{};
    for (std::size_t j = 0; j < 12; ++j) {
        // Lanes 0 and 6 get 0.6 and -0.6, lanes 5 and 11 get 0.95 and -0.95, so the lanes of a
        // side move by different amounts.
        const float swing = 0.6f + 0.07f * static_cast<float>(j % 6);
        swings[j] = j < 6 ? swing : -swing;
    }
    return swings;
}
alignas(16) const std::array<float, 12> kLaneSwings = LaneSwings();

} // namespace

// Publishes a first set-up before any Prepare call has run.
AmbientReverbEffect::AmbientReverbEffect() { UpdateNetwork(); }

// Values named as targets are approached sample by sample in Process, while the pre-delay, LFO
// increment and modulation depth apply at once when the set-up is acquired. The published object
// is a copy, so later edits to network leave it alone.
void AmbientReverbEffect::UpdateNetwork() {
    const AmbientParameters& p = network.parameters;
    const double sr = sampleRate;
    // At least one sample, even at 0 ms; 26 ms at 48 kHz gives 1248.
    network.preDelay = static_cast<std::size_t>(std::max(1.0, std::trunc((sr * p.preDelay) * 0.001)));
    // Stays below 1 so that the tank dies away. The defaults give 0.72 + 0.14 + 0.0216 = 0.8816;
    // full decay and space reach the 0.95 cap.
    network.feedbackTarget = static_cast<float>(ClampToRange(0.72 + 0.2 * p.decay + 0.03 * p.space, 0.68, 0.95));
    network.dampingTarget = static_cast<float>(ClampToRange(0.86 - 0.64 * p.tone, 0.16, 0.88));
    network.diffusionTarget = static_cast<float>(ClampToRange(0.48 + 0.4 * p.diffusion, 0.38, 0.92));
    network.outputToneTarget = static_cast<float>(ClampToRange(0.05 + 0.28 * p.tone, 0.05, 0.33));
    network.sizeScaleTarget = static_cast<float>(0.95 + 1.55 * p.space);
    network.lfoIncrement = ClampToRange(p.modRate, 0.02, 2.0) * kTwoPi / std::max(sr, 1.0);
    // In samples: the defaults give 0.08 + 0.38 × 2.496 = 1.028 ms, about 49 samples at 48 kHz.
    network.modulationDepth =
        static_cast<float>(std::max(1.0, ((0.08 + p.modDepth * (1.2 + 1.8 * p.space)) * sr) * 0.001));
    network.outputGainTarget = static_cast<float>(std::pow(10.0, 0.05 * p.outputGain));
    handover.Publish(std::make_unique<AmbientNetwork>(network));
}

const AmbientReverbEffect::Table& AmbientReverbEffect::Parameters() {
    auto row = [](const char* key, const char* name, double defaultValue, double min, double max, const char* unit,
                  const char* group, bool advanced = false) {
        ParameterDescriptor descriptor = MakeParameterRow(key, name, defaultValue, min, max, unit);
        descriptor.group = group;
        descriptor.advanced = advanced;
        return descriptor;
    };
    using P = AmbientParameters;
    static const Table table{
        {row("decay", "Decay", 0.7, 0.0, 1.0, "", "space"), &P::decay},
        {row("space", "Space", 0.72, 0.0, 1.0, "", "space"), &P::space},
        {row("diffusion", "Diffusion", 0.4, 0.0, 1.0, "", "space"), &P::diffusion},
        {row("preDelay", "Pre-Delay", 26.0, 0.0, 200.0, "ms", "space"), &P::preDelay},
        {row("tone", "Tone", 0.42, 0.0, 1.0, "", "tone"), &P::tone},
        {row("width", "Width", 1.08, 0.0, 1.25, "", "tone"), &P::width},
        {row("modRate", "Mod Rate", 0.18, 0.02, 2.0, "Hz", "modulation"), &P::modRate},
        {row("modDepth", "Mod Depth", 0.38, 0.0, 1.0, "", "modulation"), &P::modDepth},
        {row("mix", "Mix", 0.28, 0.0, 1.0, "", "tone"), &P::mix},
        {row("outputGain", "Output", 0.0, -18.0, 12.0, "dB", "tone", true), &P::outputGain},
    };
    return table;
}

void AmbientReverbEffect::SetParameter(const std::string& key, double value) {
    if (Parameters().Set(network.parameters, key, value) != nullptr) {
        UpdateNetwork();
    }
}

// Returns the requested value; the smoothed one that Process runs with may still be on its way
// there.
double AmbientReverbEffect::GetParameter(const std::string& key) const {
    return Parameters().GetOr(network.parameters, key);
}

// Sizes the lines for the largest settings, so Process can move the delay times without
// allocating. UpdateNetwork has to run after the new sample rate is accepted, because the
// pre-delay, LFO increment and modulation depth are derived from it.
void AmbientReverbEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // Longer than the 200 ms pre-delay limit and the latest early tap, 52 ms, added together.
    preDelayLines.Resize(detail::LineSamples(0.256 * sampleRate));
    // 2.8 times each time holds the largest size scale (2.5); the margin holds the modulation.
    for (std::size_t j = 0; j < 12; ++j) {
        // For 41.2 ms at 48 kHz this asks for about 5921 samples, while the longest unmodulated
        // read is 41.2 ms × 2.5, or 4944.
        tankLines[j] = detail::LineOf((0.008 + 0.0028 * kTankTimes[j]) * sampleRate);
    }
    for (std::size_t k = 0; k < 8; ++k) {
        allPasses[k] = detail::LineOf((0.004 + 0.0028 * kAllPassTimes[k]) * sampleRate);
    }
    for (std::size_t k = 0; k < 10; ++k) {
        earlyTaps[k] = static_cast<std::size_t>(std::max(1.0, std::trunc(sampleRate * kEarlyTapTimes[k] * 0.001)));
    }
    // One-pole coefficients with time constants of 15 ms here and 180 ms for the size. The size
    // moves the read points, which bends the pitch of the tail, so it glides more slowly.
    smoothing = static_cast<float>(1.0 - std::exp(-66.66666666666667 / std::max(sampleRate, 1.0)));
    sizeSmoothing = static_cast<float>(1.0 - std::exp(-5.555555555555555 / std::max(sampleRate, 1.0)));
    UpdateNetwork();
    // The audio thread is held off during Prepare, so the new set-up can be taken here.
    const AmbientNetwork& taken = *handover.Acquire();
    // Starting at the targets keeps the first block after Prepare from gliding in from old values.
    currentFeedback = taken.feedbackTarget;
    currentDamping = taken.dampingTarget;
    currentDiffusion = taken.diffusionTarget;
    currentOutputTone = taken.outputToneTarget;
    currentSizeScale = taken.sizeScaleTarget;
    currentOutputGain = taken.outputGainTarget;
    currentMix = static_cast<float>(taken.parameters.mix);
    currentWidth = static_cast<float>(taken.parameters.width);
    Reset();
}

void AmbientReverbEffect::Reset() { ClearRunningState(); }

// Empties the audio memory and restarts the LFO, but leaves the smoothed parameters where they
// are.
void AmbientReverbEffect::ClearRunningState() {
    preDelayLines.Clear();
    for (auto& line : tankLines) {
        std::fill(line.begin(), line.end(), 0.0f);
    }
    for (auto& line : allPasses) {
        std::fill(line.begin(), line.end(), 0.0f);
    }
    tankPositions.fill(0);
    allPassPositions.fill(0);
    dampingStates.fill(0.0f);
    outputLeft = outputRight = 0.0f;
    lfoPhase = 0.0;
}

void AmbientReverbEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (output == nullptr || numSamples <= 0) {
        return;
    }
    const int n = std::min(numSamples, maxBlockSize);
    // Empty lines have no storage to index, so they must be ruled out before the loop below.
    if (preDelayLines.Empty() || tankLines[0].empty() || allPasses[0].empty() || !enabled) {
        detail::CopyOrSilence(input, output, n);
        return;
    }
    // Held for the whole block; a change published meanwhile is picked up at a later block.
    const AmbientNetwork& net = *handover.Acquire();
    const float* inLeft = input != nullptr ? input->left : nullptr;
    const float* inRight = input != nullptr ? input->right : nullptr;

    const float u = smoothing;
    const float sizeU = sizeSmoothing;
    const float feedbackTarget = net.feedbackTarget;
    const float dampingTarget = net.dampingTarget;
    const float diffusionTarget = net.diffusionTarget;
    const float toneTarget = net.outputToneTarget;
    const float sizeTarget = net.sizeScaleTarget;
    const float gainTarget = net.outputGainTarget;
    const float mixTarget = static_cast<float>(net.parameters.mix);
    const float widthTarget = static_cast<float>(net.parameters.width);
    const float crossBlend = static_cast<float>(0.05 + 0.12 * net.parameters.space);
    const float depth = net.modulationDepth;

    // Five early taps a side: taps 0-4 left, 5-9 right.
    detail::StereoPreDelay::Block<5> pre(preDelayLines, net.preDelay, std::span<const std::size_t, 5>(earlyTaps.data(), 5),
                                         std::span<const std::size_t, 5>(earlyTaps.data() + 5, 5));

    std::array<float*, 12> lineData{};
    alignas(16) std::array<int, 12> lineLength{};
    alignas(16) std::array<float, 12> lineLimit{};
    alignas(16) std::array<float, 12> lineBase{};
    alignas(16) std::array<int, 12> linePosition{};
    for (std::size_t j = 0; j < 12; ++j) {
        lineData[j] = tankLines[j].data();
        lineLength[j] = static_cast<int>(tankLines[j].size());
        linePosition[j] = static_cast<int>(tankPositions[j]);
        // Two short of the length because an interpolated read also touches the sample one further
        // back. That sample is then at most length - 1 behind the write position, still inside the
        // line.
        lineLimit[j] = std::max(1.0f, static_cast<float>(lineLength[j]) - 2.0f);
        lineBase[j] = static_cast<float>(kTankTimes[j] * sampleRate * 0.001);
    }
    std::array<float*, 8> apData{};
    alignas(16) std::array<int, 8> apLength{};
    alignas(16) std::array<float, 8> apLimit{};
    alignas(16) std::array<float, 8> apBase{};
    alignas(16) std::array<int, 8> apPosition{};
    for (std::size_t k = 0; k < 8; ++k) {
        apData[k] = allPasses[k].data();
        apLength[k] = static_cast<int>(allPasses[k].size());
        apPosition[k] = static_cast<int>(allPassPositions[k]);
        apLimit[k] = std::max(1.0f, static_cast<float>(apLength[k]) - 2.0f);
        apBase[k] = static_cast<float>(kAllPassTimes[k] * sampleRate * 0.001);
    }
    alignas(16) std::array<float, 12> damped = dampingStates;

    // Every tank lane follows one oscillator, each with its own phase offset and swing.
    detail::QuadratureOscillator lfo(lfoPhase, net.lfoIncrement);

    float feedback = currentFeedback;
    float damping = currentDamping;
    float diffusion = currentDiffusion;
    float tone = currentOutputTone;
    float size = currentSizeScale;
    float mix = currentMix;
    float width = currentWidth;
    float gain = currentOutputGain;
    float oL = outputLeft;
    float oR = outputRight;

    for (int i = 0; i < n; ++i) {
        const float xL = inLeft != nullptr ? inLeft[i] : 0.0f;
        // A missing right input repeats the left one, so a mono source feeds both sides.
        const float xR = inRight != nullptr ? inRight[i] : xL;

        // Each value covers a fixed share of its remaining distance per sample, which avoids
        // clicks when a parameter jumps.
        feedback += u * (feedbackTarget - feedback);
        damping += u * (dampingTarget - damping);
        diffusion += u * (diffusionTarget - diffusion);
        tone += u * (toneTarget - tone);
        gain += u * (gainTarget - gain);
        mix += u * (mixTarget - mix);
        width += u * (widthTarget - width);
        size += (sizeTarget - size) * sizeU;

        // Narrows the feed to the reverb: left becomes 0.65 xL + 0.35 xR and right the mirror
        // image, so a hard-left signal still excites both sides.
        const float mid = (xL + xR) * 0.5f;
        const float side = (xL - xR) * 0.15f;
        const detail::PreDelayedFrame frame = pre.Step(mid + side, mid - side, kDirectGain, kEarlyTapGains);
        const float pL = frame.left;
        const float pR = frame.right;
        const float earlyL = frame.earlyLeft;
        const float earlyR = frame.earlyRight;

        const auto [v, s, c] = lfo.Next();

        const float inL = pL + 0.24f * earlyL + 0.08f * pR;
        const float inR = pR + 0.24f * earlyR + 0.08f * pL;
        // Every read comes from the past, so the twelve tank reads and eight all-pass reads are
        // taken in vectorisable phases before the sequential parts. Tank lanes 0-5 are left, 6-11
        // right; all-pass lanes 0-3 left, 4-7 right.
        alignas(16) std::array<int, 12> first;
        alignas(16) std::array<int, 12> second;
        alignas(16) std::array<float, 12> fraction;
        for (std::size_t j = 0; j < 12; ++j) {
            const float swing = kLaneSwings[j] * kLanes.SinAt(j, s, c) * v * depth;
            // Keeps the delay between 1 and the limit after the swing is added. The slot at the
            // write position still holds the oldest sample, so a whole delay of 0 would read that
            // instead of a recent one.
            const float d = std::min(lineLimit[j], std::max(1.0f, std::max(1.0f, size * lineBase[j]) + swing));
            const int whole = static_cast<int>(d);
            fraction[j] = d - static_cast<float>(whole);
            // For a negative index, a >> 31 is all ones, so the length is added only on
            // wrap-around and without a branch. With position 3, delay 5.25 and length 10, a goes
            // from -2 to 8 and b is 7; the read is 0.75 of slot 8 plus 0.25 of slot 7.
            int a = linePosition[j] - whole;
            a += (a >> 31) & lineLength[j];
            int b = a - 1;
            b += (b >> 31) & lineLength[j];
            first[j] = a;
            second[j] = b;
        }
        alignas(16) std::array<float, 12> nearer;
        alignas(16) std::array<float, 12> farther;
        for (std::size_t j = 0; j < 12; ++j) {
            nearer[j] = lineData[j][first[j]];
            farther[j] = lineData[j][second[j]];
        }
        alignas(16) std::array<float, 12> raw;
        alignas(16) std::array<float, 12> written;
        for (std::size_t j = 0; j < 12; ++j) {
            raw[j] = nearer[j] + (farther[j] - nearer[j]) * fraction[j];
            // The undamped read goes to the output sum and the damped one back into its own line,
            // so treble fades faster than bass with each pass. With damping 0.6 the filter moves
            // 40% of the way to the new sample.
            damped[j] += (1.0f - damping) * (raw[j] - damped[j]);
            written[j] = (j < 6 ? inL : inR) + feedback * damped[j];
        }
        for (std::size_t j = 0; j < 12; ++j) {
            lineData[j][linePosition[j]] = written[j];
        }
        for (std::size_t j = 0; j < 12; ++j) {
            const int next = linePosition[j] + 1;
            linePosition[j] = next < lineLength[j] ? next : 0;
        }
        float sumL = 0.0f;
        float sumR = 0.0f;
        for (std::size_t j = 0; j < 6; ++j) {
            sumL += raw[j];
            sumR += raw[6 + j];
        }
        // One sixth, which turns the sum of six lanes into their mean.
        sumL *= 0.16666667f;
        sumR *= 0.16666667f;
        // Both sides blend from the plain sums; using aL for aR would make them unequal.
        float aL = sumL + crossBlend * sumR;
        float aR = sumR + crossBlend * sumL;

        alignas(16) std::array<int, 8> apFirst;
        alignas(16) std::array<int, 8> apSecond;
        alignas(16) std::array<float, 8> apFraction;
        for (std::size_t k = 0; k < 8; ++k) {
            const float d = std::min(apLimit[k], std::max(1.0f, size * apBase[k]));
            const int whole = static_cast<int>(d);
            apFraction[k] = d - static_cast<float>(whole);
            int a = apPosition[k] - whole;
            a += (a >> 31) & apLength[k];
            int b = a - 1;
            b += (b >> 31) & apLength[k];
            apFirst[k] = a;
            apSecond[k] = b;
        }
        alignas(16) std::array<float, 8> tapped;
        for (std::size_t k = 0; k < 8; ++k) {
            const float nearerTap = apData[k][apFirst[k]];
            tapped[k] = nearerTap + (apData[k][apSecond[k]] - nearerTap) * apFraction[k];
        }
        // The stages run in series, each fed by the previous one's output, so their order matters.
        // With diffusion 0.64, an input of 1 on an empty line stores 1 and passes on -0.64. When
        // that 1 comes round with no new input, the stage passes on 1 and stores 0.64.
        for (std::size_t k = 0; k < 4; ++k) {
            const float zL = tapped[k];
            const float zR = tapped[4 + k];
            apData[k][apPosition[k]] = aL + diffusion * zL;
            apData[4 + k][apPosition[4 + k]] = aR + diffusion * zR;
            aL = zL - diffusion * aL;
            aR = zR - diffusion * aR;
        }
        for (std::size_t k = 0; k < 8; ++k) {
            const int next = apPosition[k] + 1;
            apPosition[k] = next < apLength[k] ? next : 0;
        }

        // Low-pass on the wet signal: the default tone target of about 0.168 closes some 17% of
        // the gap per sample. The weights 0.78 and 0.22 add up to 1.
        oL += tone * (0.78f * aL + 0.22f * earlyL - oL);
        oR += tone * (0.78f * aR + 0.22f * earlyR - oR);
        // Width scales only the difference between the sides: 0 gives mono, 1 returns oL and oR
        // unchanged, and 1.25 widens them.
        const float outMid = (oL + oR) * 0.5f;
        const float outSide = (oL - oR) * width * 0.5f;
        // The gain acts on the wet part alone. Both inputs for this sample were read before either
        // output is written, so processing in place works.
        if (output->left != nullptr) {
            output->left[i] = (1.0f - mix) * xL + mix * (outMid + outSide) * gain;
        }
        if (output->right != nullptr) {
            output->right[i] = (1.0f - mix) * xR + mix * (outMid - outSide) * gain;
        }
    }

    // Carries positions, filter states, LFO phase and unfinished glides over to the next block,
    // which would otherwise resume from stale state and break the tail.
    for (std::size_t j = 0; j < 12; ++j) {
        tankPositions[j] = static_cast<std::size_t>(linePosition[j]);
    }
    for (std::size_t k = 0; k < 8; ++k) {
        allPassPositions[k] = static_cast<std::size_t>(apPosition[k]);
    }
    dampingStates = damped;
    lfoPhase = lfo.Phase();
    currentFeedback = feedback;
    currentDamping = damping;
    currentDiffusion = diffusion;
    currentOutputTone = tone;
    currentSizeScale = size;
    currentMix = mix;
    currentWidth = width;
    currentOutputGain = gain;
    outputLeft = oL;
    outputRight = oR;
}

void RegisterAmbientReverbEffect() {
    EffectDefinition definition;
    definition.type = "b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc";
    definition.aliases = {"reverb_ambient"};
    definition.name = "Ambient Reverb";
    definition.category = "reverb";
    definition.description = "Long, diffuse reverb with slow modulation and wide stereo bloom";
    // Taken from the table that SetParameter uses, so the registered parameters match the ones the
    // effect handles.
    definition.parameters = AmbientReverbEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition, [] {
        return std::unique_ptr<EffectProcessor>(std::make_unique<AmbientReverbEffect>());
    });
}

} // namespace guitarfx
