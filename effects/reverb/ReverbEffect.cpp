/*
 * Derives a set of coefficients from a voicing and the user's parameters, and runs stereo audio
 * through it. Parameter changes and Prepare rebuild the set-up and publish a whole copy through
 * the handover; Process takes that copy at the start of a block and glides its running values
 * towards the targets. A sample passes the pre-delay with early taps, sixteen cross-fed feedback
 * lines, two chains of four all-passes, a low-pass, a high-pass and, for Spring, two band-passes,
 * before width, ducking and mix. Prepare has to size the delay lines first: while they are empty,
 * Process just copies its input.
 */
#include "effects/reverb/ReverbEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/dsp/FilterDesign.h"
#include "effects/dsp/ParameterRow.h"
#include "effects/reverb/QuadratureOscillator.h"
#include "effects/reverb/ReverbHelpers.h"
#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Fixed phase offsets (radians) of the eight line modulators and the four all-pass modulators.
constexpr std::array<double, 8> kLineModulationOffsets = {0.0, 0.73, 1.41, 2.19, 2.94, 3.67, 4.28, 5.11};
constexpr std::array<double, 4> kAllPassModulationOffsets = {0.37, 1.83, 3.12, 4.71};
const detail::PhaseOffsets<16> kLineLanes(kLineModulationOffsets);
const detail::PhaseOffsets<8> kAllPassLanes(kAllPassModulationOffsets);
// Left lines and all-passes lengthen as the modulator rises, right ones shorten.
alignas(16) constexpr std::array<float, 16> kLaneSigns = {1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1};
alignas(16) constexpr std::array<float, 8> kAllPassLaneSigns = {1, 1, 1, 1, -1, -1, -1, -1};
// Extra delay (ms) of each right early tap over the left one.
constexpr std::array<double, 4> kRightTapOffsets = {0.9, 1.6, 2.3, 2.9999999999999996};

// Times are in milliseconds and gains are linear. Each right line is 0.5 to 1.1 ms longer than its
// left partner, so the two sides do not repeat in step. Size moves the delay scale from 0.58 to
// 0.58 + 0.96 = 1.54, well inside the 2.3 times the base time that LineFor allocates.
ReverbVoicing RoomVoicing() {
    ReverbVoicing v;
    v.leftLines = {19.7, 22.1, 24.9, 27.8, 30.5, 33.2, 35.7, 38.1};
    v.rightLines = {20.3, 22.8, 25.4, 28.5, 31.3, 33.9, 36.4, 39.2};
    v.leftAllPasses = {4.8, 6.8, 9.1, 12.2};
    v.rightAllPasses = {5.2, 7.3, 9.8, 12.9};
    v.earlyTapTimes = {5.0, 9.0, 14.0, 20.0};
    v.earlyTapGains = {0.4f, 0.25f, 0.19f, 0.13f};
    v.decayScale = 0.95;
    v.dampingOffset = 0.52;
    v.diffusionOffset = 0.56;
    v.modulationOffset = 0.3;
    v.earlyBlendBase = 0.4;
    v.sizeBase = 0.58;
    v.sizeSpan = 0.96;
    v.feedbackBase = 0.5;
    v.feedbackSpan = 0.28;
    v.directGain = 0.42;
    v.earlyGainScale = 1.0;
    v.earlyBlendMinimum = 0.12;
    v.earlyBlendMaximum = 0.44;
    return v;
}

// Has the longest time of the three voicings in every line and all-pass slot, which is why Prepare
// can size the Advanced reverb from it. Keep that true when changing times: a slot that outgrows
// its line meets the read limit in Process and stops following the size control.
ReverbVoicing ChamberVoicing() {
    ReverbVoicing v;
    v.leftLines = {26.7, 29.8, 33.4, 36.9, 39.8, 43.6, 47.5, 50.9};
    v.rightLines = {27.4, 30.6, 34.1, 37.6, 40.7, 44.4, 48.3, 51.8};
    v.leftAllPasses = {6.1, 9.1, 12.8, 17.2};
    v.rightAllPasses = {6.8, 9.8, 13.5, 17.9};
    v.earlyTapTimes = {8.0, 13.0, 21.0, 31.0};
    v.earlyTapGains = {0.38f, 0.24f, 0.17f, 0.12f};
    v.decayScale = 1.1;
    v.dampingOffset = 0.52;
    v.diffusionOffset = 0.68;
    v.modulationOffset = 0.42;
    v.earlyBlendBase = 0.26;
    v.sizeBase = 0.5;
    v.sizeSpan = 0.86;
    v.feedbackBase = 0.46;
    v.feedbackSpan = 0.24;
    v.directGain = 0.26;
    v.earlyGainScale = 0.74;
    v.earlyBlendMinimum = 0.08;
    v.earlyBlendMaximum = 0.34;
    return v;
}

// Has the smallest size range of the three, 0.46 to 1.16. The resonant colouring is not part of
// the voicing; UpdateNetwork switches it on by character.
ReverbVoicing SpringVoicing() {
    ReverbVoicing v;
    v.leftLines = {18.2, 20.7, 24.3, 27.0, 30.1, 32.8, 35.5, 38.4};
    v.rightLines = {18.7, 21.4, 24.8, 27.7, 30.7, 33.2, 36.1, 39.1};
    v.leftAllPasses = {3.1, 5.2, 7.3, 9.7};
    v.rightAllPasses = {3.6, 5.8, 7.9, 10.1};
    v.earlyTapTimes = {4.0, 7.0, 11.0, 16.0};
    v.earlyTapGains = {0.45f, 0.27f, 0.17f, 0.11f};
    v.decayScale = 0.9;
    v.dampingOffset = 0.28;
    v.diffusionOffset = 0.52;
    v.modulationOffset = 0.32;
    v.earlyBlendBase = 0.18;
    v.sizeBase = 0.46;
    v.sizeSpan = 0.7;
    v.feedbackBase = 0.44;
    v.feedbackSpan = 0.2;
    v.directGain = 0.38;
    v.earlyGainScale = 0.9;
    v.earlyBlendMinimum = 0.08;
    v.earlyBlendMaximum = 0.32;
    return v;
}

// The values are matched to the fields of ReverbParameters by position, so reordering that struct
// would silently shift them. Room takes the struct's own defaults. These are the processor's start
// values; the defaults shown to the user are set separately at registration.
ReverbParameters InitialParameters(int character) {
    switch (character) {
    case ReverbEffect::kChamber:
        return {0.42, 0.38, 0.66, 0.7, 12.0, 140.0, 7600.0, 0.42, 0.84, 0.26, 0.18, 0.1, 0.0, 0.16};
    case ReverbEffect::kSpring:
        return {0.34, 0.28, 0.34, 0.48, 3.0, 180.0, 6400.0, 0.52, 0.68, 0.9, 0.08, 0.06, 0.1, 0.14};
    case ReverbEffect::kAdvanced:
        return {0.4, 0.4, 0.66, 0.74, 12.0, 140.0, 7600.0, 0.42, 0.88, 0.28, 0.26, 0.08, 0.0, 0.16};
    default:
        return {};
    }
}

// Milliseconds to whole samples, at least 1.
std::size_t MsToSamples(double sampleRate, double ms) {
    // Truncates rather than rounds: 19.7 ms at 48 kHz is 945.6 and gives 945. The floor of 1
    // matters because a delay of 0 would read the cell that is about to be written. With the
    // constant as first argument of max, a NaN product also ends as 1.
    return static_cast<std::size_t>(std::max(1.0, std::trunc(sampleRate * ms * 0.001)));
}

// Line capacity for a base time: 2.3 times the time plus 3 ms, room for the largest size scale
// and the modulation.
std::vector<float> LineFor(double sampleRate, double ms) { return detail::LineOf((0.003 + 0.0023 * ms) * sampleRate); }

// Unit-peak band-pass. The centre is kept below Nyquist: at low sample rates the higher resonance
// would otherwise fold over and the filter would turn unstable.
BiquadCoefficients DesignBandPass(double sampleRate, double frequency, double q) {
    // Written as a negated comparison so that a NaN rate is caught along with zero and negative
    // ones.
    if (!(sampleRate > 0.0)) {
        return {1.0, 0.0, 0.0, 0.0, 0.0};
    }
    // At 8 kHz the ceiling is 3600 Hz, so a resonance asked for at 4375 Hz, the second one at full
    // tone, is designed at 3600 Hz.
    return filters::BandPass(sampleRate, std::min(frequency, 0.45 * sampleRate), q);
}

} // namespace

// Advanced has no voicing of its own and would fall through to Room here, so callers first replace
// it with a concrete character: the selected one in UpdateNetwork, Chamber in Prepare.
ReverbVoicing GetReverbVoicing(int character) {
    switch (character) {
    case ReverbEffect::kChamber:
        return ChamberVoicing();
    case ReverbEffect::kSpring:
        return SpringVoicing();
    default:
        return RoomVoicing();
    }
}

namespace detail {

// Soft clipping scaled so that an input of 1 stays 1 while quieter signals are lifted: with k =
// 0.5 the gain c is 3.5, and 0.1 becomes tanh(0.35) / tanh(3.5), about 0.34. Zero, negative and
// NaN amounts return the input unchanged. Process applies the same curve with its constants worked
// out once per block, so the two must change together.
float ReverbDrive(float x, float k) {
    if (!(k > 0.0f)) {
        return x;
    }
    const float c = 1.0f + 5.0f * k;
    const float divisor = std::tanh(c);
    return divisor > 0.0f ? std::tanh(c * x) / divisor : x;
}

} // namespace detail

// Publishes a first network before any lines exist, so its taps and pre-delay are all held to 1
// sample. Prepare computes them again once the lines have a size.
ReverbEffect::ReverbEffect(int characterChoice) : character(characterChoice) {
    network.parameters = InitialParameters(character);
    UpdateNetwork();
}

// The selected character counts for Advanced alone; the fixed reverbs ignore it.
int ReverbEffect::VoicingInForce() const { return character == kAdvanced ? selectedCharacter : character; }

std::string ReverbEffect::GetTypeId() const {
    switch (character) {
    case kChamber:
        return "reverb_chamber";
    case kSpring:
        return "reverb_spring";
    case kAdvanced:
        return "reverb_advanced";
    default:
        return "reverb_room";
    }
}

// Recomputes every derived value from network.parameters, the voicing, the sample rate and the
// pre-delay size, so a caller has to store its change before calling. The member network stays the
// editable master; the audio side sees just the published copies.
void ReverbEffect::UpdateNetwork() {
    const ReverbVoicing v = GetReverbVoicing(VoicingInForce());
    const ReverbParameters& p = network.parameters;
    const double sr = sampleRate;
    const double dt = 1.0 / std::max(sr, 1.0);

    for (std::size_t j = 0; j < 8; ++j) {
        // Lengths are stored without the size scale. Process multiplies it in for each sample,
        // which lets a size change glide instead of jumping.
        network.lineLengths[j] = static_cast<float>(MsToSamples(sr, v.leftLines[j]));
        network.lineLengths[8 + j] = static_cast<float>(MsToSamples(sr, v.rightLines[j]));
    }
    for (std::size_t k = 0; k < 4; ++k) {
        network.allPassLengths[k] = static_cast<float>(MsToSamples(sr, v.leftAllPasses[k]));
        network.allPassLengths[4 + k] = static_cast<float>(MsToSamples(sr, v.rightAllPasses[k]));
    }
    // Room at size 0.55 gives 0.58 + 0.96 * 0.55 = 1.108, so its 945-sample first line at 48 kHz
    // is read about 1047 samples back.
    network.sizeScaleTarget = static_cast<float>(v.sizeBase + v.sizeSpan * p.size);

    // Taps and pre-delay stay inside the pre-delay lines (1 sample before they exist).
    const std::size_t farthest = preDelayLines.Empty() ? 1 : preDelayLines.Size() - 1;
    // Size stretches the early taps less than the tank, from 0.9 to 1.3 times. Room's first tap at
    // size 0.55 and 48 kHz: 5.0 ms * 1.12 * 48 = 268.8, so 268 samples on the left, and (5.0 +
    // 0.9) ms gives 317 on the right.
    const double tapScale = 0.9 + 0.4 * p.size;
    const double samplesPerMs = sr * 0.001;
    for (std::size_t k = 0; k < 4; ++k) {
        const double left = std::max(1.0, std::trunc((v.earlyTapTimes[k] * tapScale) * samplesPerMs));
        const double right =
            std::max(1.0, std::trunc(((v.earlyTapTimes[k] + kRightTapOffsets[k]) * tapScale) * samplesPerMs));
        network.earlyTapsLeft[k] = std::min(farthest, static_cast<std::size_t>(left));
        network.earlyTapsRight[k] = std::min(farthest, static_cast<std::size_t>(right));
        network.earlyGains[k] = static_cast<float>(v.earlyGainScale) * v.earlyTapGains[k];
    }
    // The table's maximum of 220 ms fits the line that Prepare sizes from 0.27 s, so after Prepare
    // this limit is a backstop; before it, the limit brings the value down to 1.
    network.preDelay = std::min(farthest, MsToSamples(sr, p.preDelay));

    // One eighth turns the sum of a side's eight line outputs into their average.
    network.allPassInputScale = 0.125f;
    // Room at decay 0.64 gives 0.5 + 0.28 * (0.95 * 0.64), about 0.67. The mixing in the tank adds
    // no energy of its own, so staying below 1 here is what makes the tail die away; raising the
    // ceiling to 1 or more would let it build up.
    network.feedbackTarget =
        static_cast<float>(ClampToRange(v.feedbackBase + v.feedbackSpan * (v.decayScale * p.decay), 0.3, 0.985));
    // This is the share of the old value in each line's one-pole filter, so larger means darker,
    // and a brighter tone lowers it. Room with damping 0.46 and tone 0.62: 0.0416 + 0.2852 +
    // 0.0988 + 0.02, about 0.446.
    network.dampingTarget = static_cast<float>(ClampToRange(
        0.08 * v.dampingOffset + (0.62 * p.damping + (0.26 - 0.26 * p.tone) + 0.02), 0.02, 0.96));
    // Used as the coefficient of the all-pass stages, each of which feeds its own output back, so
    // it has to stay below 1. Room at diffusion 0.7 gives 0.28 + 0.406 + 0.0448, about 0.73.
    network.diffusionTarget =
        static_cast<float>(ClampToRange(0.28 + 0.58 * p.diffusion + 0.08 * v.diffusionOffset, 0.2, 0.92));
    // The oscillator wraps by subtracting one turn at most per step, so the increment must stay
    // under 2π; 8 Hz at any audio rate is far below that.
    network.lfoIncrement = dt * ClampToRange(p.modRate, 0.02, 8.0) * kTwoPi;
    const double depthShape = ClampToRange(v.modulationOffset + 0.8 * p.modDepth, 0.0, 1.5);
    // A fraction of the delay, not a number of samples, so longer lines move further. Room at
    // depth 0.18: the shape is 0.3 + 0.144 = 0.444 and the factor 0.0002 + 0.004 * 0.18 * 0.444,
    // about 0.00052. The constant part keeps a slight movement even at depth 0.
    network.modulationFactor =
        static_cast<float>(ClampToRange(0.0002 + 0.004 * p.modDepth * depthShape, 0.0, 0.02));

    // A first-order high-pass coefficient, close to 1 for a low cut: 140 Hz at 48 kHz gives about
    // 0.982. A higher cut lowers it.
    const double highPassRc = 0.15915494309189535 / ClampToRange(p.lowCut, 20.0, 1200.0);
    network.highPassTarget = static_cast<float>(highPassRc / (highPassRc + dt));
    // Tone moves the corner between 0.65 and 1.35 times the high cut. At tone 0.62 and 12000 Hz
    // the corner is 13008 Hz, which at 48 kHz makes a filter step of about 0.63.
    const double lowPassCorner = ClampToRange((0.65 + 0.7 * p.tone) * p.highCut, 1000.0, 20000.0);
    network.lowPassTarget = static_cast<float>(dt / (1.0 / (kTwoPi * lowPassCorner) + dt));

    network.directGain = static_cast<float>(v.directGain);
    // The ceiling is often what counts: Room at diffusion 0.7 asks for 0.084 + 0.4 = 0.484 and
    // gets 0.44.
    network.earlyBlend = static_cast<float>(
        ClampToRange(0.12 * p.diffusion + v.earlyBlendBase, v.earlyBlendMinimum, v.earlyBlendMaximum));
    // Time constants of 6 ms for attack and 110 ms for release, so the wet signal ducks quickly
    // and comes back slowly.
    network.duckingAttack = static_cast<float>(1.0 - std::exp(-166.66666666666666 * dt));
    network.duckingRelease = static_cast<float>(1.0 - std::exp(-9.090909090909092 * dt));

    network.springColouring = VoicingInForce() == kSpring;
    if (network.springColouring) {
        // Tone 0.62 puts the first resonance at 1816 Hz and the second at 3178 Hz. Other
        // characters leave the old coefficients in place, which is harmless because Process runs
        // the filters just when springColouring is set.
        const double centre = 700.0 + 1800.0 * p.tone;
        network.bandPass1 = DesignBandPass(sr, centre, 0.75 + 0.6 * p.tone);
        network.bandPass2 = DesignBandPass(sr, ClampToRange(1.75 * centre, 1200.0, 6500.0), 0.5 + 0.3 * p.tone);
    }
    // A separate heap copy lets this side go on editing network without the audio thread meeting a
    // half-changed set, and keeps the allocation off the audio thread.
    handover.Publish(std::make_unique<ReverbNetwork>(network));
}

void ReverbEffect::SetParameter(const std::string& key, double value) {
    if (key == "character") {
        if (character != kAdvanced) {
            return;
        }
        // Limiting before rounding maps any number onto a choice: 1.4 gives Chamber, 1.6 Spring, 7
        // Spring and -3 Room.
        const double choice = std::round(ClampToRange(value, 0.0, 2.0));
        selectedCharacter = choice == 1.0 ? kChamber : (choice == 2.0 ? kSpring : kRoom);
        // The lines keep their Chamber-sized capacity; only the tail is cleared, by the audio
        // thread at its next block, so clearing never overlaps a running Process.
        ++network.clearRequests;
        // The raised count and the new voicing travel in one published network, so the old tail is
        // cleared in the same block that starts using the new lengths. Choosing the current
        // character again clears the tail too.
        UpdateNetwork();
        return;
    }
    // Width, ducking, drive and mix reshape nothing, but recomputing the rest is cheap and
    // gives the same network.
    if (Parameters().Set(network.parameters, key, value) != nullptr) {
        UpdateNetwork();
    }
}

double ReverbEffect::GetParameter(const std::string& key) const {
    if (key == "character") {
        // The reverse of the mapping in SetParameter; both must agree with the order of the labels
        // given at registration.
        return selectedCharacter == kChamber ? 1.0 : (selectedCharacter == kSpring ? 2.0 : 0.0);
    }
    return Parameters().GetOr(network.parameters, key);
}

// The order matters: size the lines, compute the network from those sizes, take it, clear the
// state, then set the running values. After a refused preparation none of these steps is carried
// out.
void ReverbEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }

    // The Advanced reverb is sized for Chamber, the longest voicing, so any choice fits.
    const ReverbVoicing sizing = GetReverbVoicing(character == kAdvanced ? kChamber : character);
    // Longer than the largest pre-delay of 220 ms, and than the latest early tap, Chamber's last
    // one on the right, at about 34 * 1.3 = 44 ms.
    preDelayLines.Resize(detail::LineSamples(0.27 * sampleRate));
    for (std::size_t j = 0; j < 8; ++j) {
        // Left lines go to 0-7 and right lines to 8-15, the layout that UpdateNetwork and the
        // lanes in Process rely on. At 48 kHz Room's 19.7 ms line asks for about 2319 samples,
        // while its longest read, at full size and modulation, is about 1469.
        lines[j] = LineFor(sampleRate, sizing.leftLines[j]);
        lines[8 + j] = LineFor(sampleRate, sizing.rightLines[j]);
    }
    for (std::size_t k = 0; k < 4; ++k) {
        allPasses[k] = LineFor(sampleRate, sizing.leftAllPasses[k]);
        allPasses[4 + k] = LineFor(sampleRate, sizing.rightAllPasses[k]);
    }

    // Has to follow the resizing, because the taps and the pre-delay are limited by the size of
    // the pre-delay lines.
    UpdateNetwork();
    // The audio thread is held off during Prepare, so the new set-up can be taken here.
    const ReverbNetwork& taken = *handover.Acquire();
    ClearRunningState();
    // The state has just been cleared, so earlier requests count as done and the next block does
    // not clear again.
    appliedClearRequests = taken.clearRequests;

    const double dt = 1.0 / std::max(sampleRate, 1.0);
    // Time constants of 15 ms for most values and 200 ms for size. Size needs the slower one
    // because a moving delay bends the pitch of the tail.
    smoothing = static_cast<float>(1.0 - std::exp(-66.66666666666667 * dt));
    sizeSmoothing = static_cast<float>(1.0 - std::exp(-5.0 * dt));
    // Starts at the targets, so the first block does not glide in from values that belong to an
    // earlier set-up.
    currentFeedback = taken.feedbackTarget;
    currentDamping = taken.dampingTarget;
    currentDiffusion = taken.diffusionTarget;
    currentLowPass = taken.lowPassTarget;
    currentHighPass = taken.highPassTarget;
    currentSizeScale = taken.sizeScaleTarget;
    currentWidth = static_cast<float>(taken.parameters.width);
    currentMix = static_cast<float>(taken.parameters.mix);
}

// Drops the sound still ringing but keeps the network and the glided values. It clears at once on
// the calling thread, unlike the request made by a character change, so it must not overlap a
// running Process.
void ReverbEffect::Reset() { ClearRunningState(); }

// Shared by Prepare, Reset and Process. The tank and all-pass lines are filled with zeros and keep
// their size, so clearing them allocates nothing and is fit for the audio thread.
void ReverbEffect::ClearRunningState() {
    preDelayLines.Clear();
    for (auto& line : lines) {
        std::fill(line.begin(), line.end(), 0.0f);
    }
    for (auto& line : allPasses) {
        std::fill(line.begin(), line.end(), 0.0f);
    }
    linePositions.fill(0);
    allPassPositions.fill(0);
    dampingStates.fill(0.0f);
    lowPassLeft = lowPassRight = 0.0f;
    highPassInputLeft = highPassInputRight = 0.0f;
    highPassOutputLeft = highPassOutputRight = 0.0f;
    envelope = 0.0f;
    lfoPhase = 0.0;
    bandPass1Left.Reset();
    bandPass1Right.Reset();
    bandPass2Left.Reset();
    bandPass2Right.Reset();
}

// Input and output may be the same buffers: both input samples are read before either output
// sample is written. A missing left input counts as silence, a missing right input takes the left
// signal, and missing output channels are skipped.
void ReverbEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (output == nullptr || numSamples < 1) {
        return;
    }
    const int n = std::min(numSamples, maxBlockSize);
    const float* inLeft = input != nullptr ? input->left : nullptr;
    const float* inRight = input != nullptr ? input->right : nullptr;

    // Until Prepare has run there is no line to index, so the dry signal goes through. A channel
    // processed in place already holds it and needs no copy.
    if (lines[0].empty() || preDelayLines.Empty()) {
        if (inLeft != nullptr && output->left != nullptr && inLeft != output->left) {
            std::copy_n(inLeft, n, output->left);
        }
        if (inRight != nullptr && output->right != nullptr && inRight != output->right) {
            std::copy_n(inRight, n, output->right);
        }
        return;
    }

    // Taken once, so the whole block works with one consistent set of values.
    const ReverbNetwork& net = *handover.Acquire();
    // Comparing counts instead of testing a flag means several requests between two blocks end in
    // one clear and none is lost. The check comes before the dry path below, so a request is
    // honoured even while the effect is off.
    if (net.clearRequests != appliedClearRequests) {
        ClearRunningState();
        appliedClearRequests = net.clearRequests;
    }
    const ReverbParameters& p = net.parameters;

    // The negated test sends a NaN mix down the dry path as well. The tank does not run here and
    // keeps its contents, so the tail resumes from where it stopped once the effect is heard
    // again.
    if (!enabled || !(p.mix > 0.0)) {
        const float* rightSource = inRight != nullptr ? inRight : inLeft;
        for (auto [source, target] : {std::pair{inLeft, output->left}, std::pair{rightSource, output->right}}) {
            if (target == nullptr) {
                continue;
            }
            if (source == nullptr) {
                std::fill_n(target, n, 0.0f);
            } else if (source != target) {
                std::copy_n(source, n, target);
            }
        }
        return;
    }

    // Block constants.
    const float u = smoothing;
    const float sizeU = sizeSmoothing;
    const float mixTarget = static_cast<float>(p.mix);
    const float widthTarget = static_cast<float>(p.width);
    const float ducking = static_cast<float>(p.ducking);
    const float drive = static_cast<float>(p.drive);
    // The same curve as ReverbDrive, with the costly divisor computed once for the block.
    const float driveGain = 1.0f + 5.0f * drive;
    const float driveDivisor = std::tanh(driveGain);
    const bool driving = drive > 0.0f && driveDivisor > 0.0f;
    const float driveNorm = driving ? 1.0f / driveDivisor : 1.0f;
    const float blend = net.earlyBlend;
    const float direct = net.directGain;
    const float depth = net.modulationFactor;
    const float apScale = net.allPassInputScale;
    const float attack = net.duckingAttack;
    const float release = net.duckingRelease;

    detail::StereoPreDelay::Block<4> pre(preDelayLines, net.preDelay, net.earlyTapsLeft, net.earlyTapsRight);

    std::array<float*, 16> lineData{};
    alignas(16) std::array<int, 16> lineLength{};
    alignas(16) std::array<float, 16> lineLimit{};
    alignas(16) std::array<int, 16> linePosition{};
    alignas(16) std::array<float, 16> damped = dampingStates;
    for (std::size_t j = 0; j < 16; ++j) {
        lineData[j] = lines[j].data();
        lineLength[j] = static_cast<int>(lines[j].size());
        // A read takes the samples whole and whole + 1 steps back. Holding the delay to the size
        // minus 2 keeps both inside the ring, so a single wrap correction is enough for each
        // index.
        lineLimit[j] = std::max(1.0f, static_cast<float>(lineLength[j]) - 2.0f);
        linePosition[j] = static_cast<int>(linePositions[j]);
    }
    std::array<float*, 8> apData{};
    alignas(16) std::array<int, 8> apLength{};
    alignas(16) std::array<float, 8> apLimit{};
    alignas(16) std::array<int, 8> apPosition{};
    for (std::size_t k = 0; k < 8; ++k) {
        apData[k] = allPasses[k].data();
        apLength[k] = static_cast<int>(allPasses[k].size());
        apLimit[k] = std::max(1.0f, static_cast<float>(apLength[k]) - 2.0f);
        apPosition[k] = static_cast<int>(allPassPositions[k]);
    }

    // The thirteen modulators follow one oscillator. Per lane: the line's modulation offset, and
    // +1 (left lines lengthen) or -1 (right shorten).
    detail::QuadratureOscillator lfo(lfoPhase, net.lfoIncrement);
    const float feedbackTarget = net.feedbackTarget;
    const float dampingTarget = net.dampingTarget;
    const float lowPassTarget = net.lowPassTarget;
    const float diffusionTarget = net.diffusionTarget;
    const float highPassTarget = net.highPassTarget;
    const float sizeScaleTarget = net.sizeScaleTarget;
    alignas(16) const std::array<float, 16> baseLength = net.lineLengths;
    alignas(16) const std::array<float, 8> apBase = net.allPassLengths;
    const std::array<float, 4> earlyGains = net.earlyGains;
    const BiquadCoefficients bandPass1 = net.bandPass1;
    const BiquadCoefficients bandPass2 = net.bandPass2;
    BiquadStateTdf2 band1Left = bandPass1Left;
    BiquadStateTdf2 band1Right = bandPass1Right;
    BiquadStateTdf2 band2Left = bandPass2Left;
    BiquadStateTdf2 band2Right = bandPass2Right;
    // Running values live in locals for the loop: the line writes could otherwise alias them.
    float currentFeedbackNow = currentFeedback;
    float currentDampingNow = currentDamping;
    float currentLowPassNow = currentLowPass;
    float currentDiffusionNow = currentDiffusion;
    float currentHighPassNow = currentHighPass;
    float currentSizeScaleNow = currentSizeScale;
    float currentMixNow = currentMix;
    float currentWidthNow = currentWidth;
    float envelopeNow = envelope;
    float lowPassLeftNow = lowPassLeft;
    float lowPassRightNow = lowPassRight;
    float highPassOutputLeftNow = highPassOutputLeft;
    float highPassOutputRightNow = highPassOutputRight;
    float highPassInputLeftNow = highPassInputLeft;
    float highPassInputRightNow = highPassInputRight;
    const bool spring = net.springColouring;

    for (int i = 0; i < n; ++i) {
        const float xL = inLeft != nullptr ? inLeft[i] : 0.0f;
        const float xR = inRight != nullptr ? inRight[i] : xL;

        // Every value covers a fixed share of its remaining distance per sample, about 63 % within
        // 15 ms, so a new network arriving at a block boundary causes no step in the sound.
        currentFeedbackNow += u * (feedbackTarget - currentFeedbackNow);
        currentDampingNow += u * (dampingTarget - currentDampingNow);
        currentLowPassNow += u * (lowPassTarget - currentLowPassNow);
        currentDiffusionNow += u * (diffusionTarget - currentDiffusionNow);
        currentHighPassNow += u * (highPassTarget - currentHighPassNow);
        currentSizeScaleNow += (sizeScaleTarget - currentSizeScaleNow) * sizeU;
        currentMixNow += u * (mixTarget - currentMixNow);
        currentWidthNow += u * (widthTarget - currentWidthNow);

        const float level = (std::fabs(xL) + std::fabs(xR)) * 0.5f;
        // Follows the dry input, not the wet signal, so the reverb comes up again in the gaps
        // between notes.
        envelopeNow += (level - envelopeNow) * (envelopeNow < level ? attack : release);
        // A steady level of 0.5 gives 1.4 * 0.5 = 0.7, so ducking 0.08 leaves a wet gain of 0.944
        // and ducking 1 leaves 0.3. Levels from about 0.71 upwards duck by the full amount.
        const float duck = 1.0f - ducking * std::clamp(1.4f * envelopeNow, 0.0f, 1.0f);

        const float mid = (xL + xR) * 0.5f;
        // Width acts here on what enters the tank and again on the wet output. At 1 this step
        // gives back the left and right input unchanged.
        const float side = (xL - xR) * 0.5f * currentWidthNow;
        const detail::PreDelayedFrame frame = pre.Step(mid + side, mid - side, direct, earlyGains);
        const float pL = frame.left;
        const float pR = frame.right;

        // v is the sine before this step, s and c the sine and cosine after it. Adding v to each
        // lane's own sine makes the lane's swing run between -2 and 2 at most, so a line moves by
        // up to twice the modulation factor.
        const auto [v, s, c] = lfo.Next();

        // A crossfade, not an addition: a blend of 0.44 takes 56 % of the pre-delayed signal and
        // 44 % of the early taps.
        float tankL = pL * (1.0f - blend) + blend * frame.earlyLeft;
        float tankR = pR * (1.0f - blend) + blend * frame.earlyRight;
        if (driving) {
            // Drive shapes what enters the tank and sits outside the feedback loop, so the tail is
            // not distorted afresh on each pass.
            tankL = std::tanh(driveGain * tankL) * driveNorm;
            tankR = std::tanh(driveGain * tankR) * driveNorm;
        }

        const float size = currentSizeScaleNow;
        const float damping = currentDampingNow;
        const float feedback = currentFeedbackNow;

        // The sixteen line reads are independent of one another, so the bank runs in phases:
        // delays and read indices for all lines (vectorised), the loads, then the arithmetic
        // (vectorised again). Lanes 0-7 are the left lines, 8-15 the right.
        alignas(16) std::array<int, 16> first;
        alignas(16) std::array<int, 16> second;
        alignas(16) std::array<float, 16> fraction;
        for (std::size_t j = 0; j < 16; ++j) {
            const float mod = depth * (kLineLanes.SinAt(j, s, c) + v) * kLaneSigns[j];
            // The inner limit stops modulation from shortening the delay below 85 %; the outer
            // ones keep it at 1 sample or more and inside the line. At least 1 matters because the
            // cell at the current position is written later in this same step.
            const float d = std::min(lineLimit[j], std::max(1.0f, std::max(0.85f, 1.0f + mod) * size * baseLength[j]));
            const int whole = static_cast<int>(d);
            fraction[j] = d - static_cast<float>(whole);
            // The shift gives all ones for a negative index and zero otherwise, so the length is
            // added just when needed, without a branch that would hinder vectorising. Position
            // 100, a delay of 1048.1 and a length of 2400 give -948, which wraps to 1452; the
            // second index is 1451 and the fraction 0.1.
            int a = linePosition[j] - whole;
            a += (a >> 31) & lineLength[j];
            int b = a - 1;
            b += (b >> 31) & lineLength[j];
            first[j] = a;
            second[j] = b;
        }
        alignas(16) std::array<float, 16> nearer;
        alignas(16) std::array<float, 16> farther;
        for (std::size_t j = 0; j < 16; ++j) {
            nearer[j] = lineData[j][first[j]];
            farther[j] = lineData[j][second[j]];
        }
        alignas(16) std::array<float, 16> raw;
        for (std::size_t j = 0; j < 16; ++j) {
            raw[j] = nearer[j] + (farther[j] - nearer[j]) * fraction[j];
            // Sits inside the loop, so the tail loses treble on every pass. The undamped value is
            // kept as well, because the all-passes are fed from it.
            damped[j] = (1.0f - damping) * raw[j] + damping * damped[j];
        }
        float sumL = 0.0f;
        float sumR = 0.0f;
        float rawSumL = 0.0f;
        float rawSumR = 0.0f;
        for (std::size_t j = 0; j < 8; ++j) {
            sumL += damped[j];
            sumR += damped[8 + j];
            rawSumL += raw[j];
            rawSumR += raw[8 + j];
        }
        // Householder reflection (each output minus a quarter of the bank's sum), then 12 %
        // cross-feed between the sides.
        alignas(16) std::array<float, 16> written;
        for (std::size_t j = 0; j < 8; ++j) {
            const float uL = damped[j] - 0.25f * sumL;
            const float uR = damped[8 + j] - 0.25f * sumR;
            // Works out as 88 % of the line's own side and 12 % of the other, so a sound on one
            // side gradually spreads to both.
            written[j] = tankL + feedback * (uL + 0.12f * (uR - uL));
            written[8 + j] = tankR + feedback * (uR + 0.12f * (uL - uR));
        }
        for (std::size_t j = 0; j < 16; ++j) {
            // Written after all sixteen reads and before the positions move on, so the newest
            // sample lies exactly one step behind the next position.
            lineData[j][linePosition[j]] = written[j];
        }
        for (std::size_t j = 0; j < 16; ++j) {
            const int next = linePosition[j] + 1;
            linePosition[j] = next < lineLength[j] ? next : 0;
        }

        // All-pass reads come from the past, so all eight are taken first; only the chain itself,
        // stage after stage, is sequential. Lanes 0-3 are the left stages, 4-7 the right.
        alignas(16) std::array<int, 8> apFirst;
        alignas(16) std::array<int, 8> apSecond;
        alignas(16) std::array<float, 8> apFraction;
        for (std::size_t k = 0; k < 8; ++k) {
            // The same scheme as for the lines, with 60 % of their modulation depth and a floor of
            // 90 % of the length.
            const float mod = 0.6f * depth * (kAllPassLanes.SinAt(k, s, c) + v) * kAllPassLaneSigns[k];
            const float d = std::min(apLimit[k], std::max(1.0f, std::max(0.9f, 1.0f + mod) * size * apBase[k]));
            const int whole = static_cast<int>(d);
            apFraction[k] = d - static_cast<float>(whole);
            int a = apPosition[k] - whole;
            a += (a >> 31) & apLength[k];
            int b = a - 1;
            b += (b >> 31) & apLength[k];
            apFirst[k] = a;
            apSecond[k] = b;
        }
        alignas(16) std::array<float, 8> apNearer;
        alignas(16) std::array<float, 8> apFarther;
        for (std::size_t k = 0; k < 8; ++k) {
            apNearer[k] = apData[k][apFirst[k]];
            apFarther[k] = apData[k][apSecond[k]];
        }
        alignas(16) std::array<float, 8> tapped;
        for (std::size_t k = 0; k < 8; ++k) {
            tapped[k] = apNearer[k] + (apFarther[k] - apNearer[k]) * apFraction[k];
        }
        // Fed from the undamped line outputs, which were read before this sample's input was
        // written, so the input reaches the all-passes at a later sample at the earliest.
        float aL = apScale * rawSumL;
        float aR = apScale * rawSumR;
        const float h = currentDiffusionNow;
        for (std::size_t k = 0; k < 4; ++k) {
            const float zL = tapped[k];
            const float zR = tapped[4 + k];
            // Stores the stage's input, so it must come before aL and aR are replaced by the
            // stage's output, which in turn feeds the next stage.
            apData[k][apPosition[k]] = aL + h * zL;
            apData[4 + k][apPosition[4 + k]] = aR + h * zR;
            aL = zL - h * aL;
            aR = zR - h * aR;
        }
        for (std::size_t k = 0; k < 8; ++k) {
            const int next = apPosition[k] + 1;
            apPosition[k] = next < apLength[k] ? next : 0;
        }

        lowPassLeftNow += currentLowPassNow * (aL - lowPassLeftNow);
        lowPassRightNow += currentLowPassNow * (aR - lowPassRightNow);
        // The difference between new and previous input makes a constant offset fade out. The
        // previous inputs are updated after both sides have used them.
        highPassOutputLeftNow = currentHighPassNow * (lowPassLeftNow + highPassOutputLeftNow - highPassInputLeftNow);
        highPassOutputRightNow = currentHighPassNow * (lowPassRightNow + highPassOutputRightNow - highPassInputRightNow);
        highPassInputLeftNow = lowPassLeftNow;
        highPassInputRightNow = lowPassRightNow;
        float wetL = highPassOutputLeftNow;
        float wetR = highPassOutputRightNow;

        if (spring) {
            // Both band-passes filter the same wet signal side by side, and the three weights add
            // up to 1. Coefficients are shared between the sides, but each side needs its own
            // filter state.
            const double a1 = band1Left.Process(bandPass1, wetL);
            const double b1 = band2Left.Process(bandPass2, wetL);
            const double a2 = band1Right.Process(bandPass1, wetR);
            const double b2 = band2Right.Process(bandPass2, wetR);
            wetL = static_cast<float>(0.45 * wetL + 0.4 * a1 + 0.15 * b1);
            wetR = static_cast<float>(0.45 * wetR + 0.4 * a2 + 0.15 * b2);
        }

        const float wetMid = (wetL + wetR) * 0.5f;
        const float wetSide = (wetL - wetR) * 0.5f * currentWidthNow;
        const float m = currentMixNow;
        if (output->left != nullptr) {
            // Ducking scales the wet part alone, so the dry signal keeps its level: a mix of 0.24
            // passes 76 % of it.
            output->left[i] = (1.0f - m) * xL + m * (wetMid + wetSide) * duck;
        }
        if (output->right != nullptr) {
            output->right[i] = (1.0f - m) * xR + m * (wetMid - wetSide) * duck;
        }
    }

    // Everything the loop kept in locals goes back to the members from here on; a running value
    // added to the loop must be stored here too, or it would restart from its old value in each
    // block.
    for (std::size_t j = 0; j < 16; ++j) {
        linePositions[j] = static_cast<std::size_t>(linePosition[j]);
    }
    for (std::size_t k = 0; k < 8; ++k) {
        allPassPositions[k] = static_cast<std::size_t>(apPosition[k]);
    }
    dampingStates = damped;
    // The phase is kept and the rotated sine and cosine are not, so the next block starts from
    // exact values and rounding errors do not pile up.
    lfoPhase = lfo.Phase();
    bandPass1Left = band1Left;
    bandPass1Right = band1Right;
    bandPass2Left = band2Left;
    bandPass2Right = band2Right;
    currentFeedback = currentFeedbackNow;
    currentDamping = currentDampingNow;
    currentLowPass = currentLowPassNow;
    currentDiffusion = currentDiffusionNow;
    currentHighPass = currentHighPassNow;
    currentSizeScale = currentSizeScaleNow;
    currentMix = currentMixNow;
    currentWidth = currentWidthNow;
    envelope = envelopeNow;
    lowPassLeft = lowPassLeftNow;
    lowPassRight = lowPassRightNow;
    highPassOutputLeft = highPassOutputLeftNow;
    highPassOutputRight = highPassOutputRightNow;
    highPassInputLeft = highPassInputLeftNow;
    highPassInputRight = highPassInputRightNow;
}

// Built once, on the first call, and shared by all instances. Each row ties a key and its range to
// a field of ReverbParameters; character is not such a field, so SetParameter, GetParameter and
// the registration treat it apart.
const ReverbEffect::Table& ReverbEffect::Parameters() {
    auto row = [](const char* key, const char* name, double defaultValue, double min, double max,
                  const char* unit, bool advanced) {
        ParameterDescriptor descriptor = MakeParameterRow(key, name, defaultValue, min, max, unit);
        descriptor.group = advanced ? "Advanced" : "Common";
        descriptor.advanced = advanced;
        return descriptor;
    };
    using P = ReverbParameters;
    static const Table table{
        {row("decay", "Decay", 0.64, 0.0, 1.0, "amount", false), &P::decay},
        {row("size", "Size", 0.55, 0.0, 1.0, "amount", false), &P::size},
        {row("mix", "Mix", 0.24, 0.0, 1.0, "amount", false), &P::mix},
        {row("damping", "Damping", 0.46, 0.0, 1.0, "amount", false), &P::damping},
        {row("preDelay", "Pre Delay", 16.0, 0.0, 220.0, "ms", false), &P::preDelay},
        {row("tone", "Tone", 0.62, 0.0, 1.0, "amount", false), &P::tone},
        {row("width", "Width", 1.0, 0.0, 1.2, "amount", false), &P::width},
        {row("diffusion", "Diffusion", 0.7, 0.0, 1.0, "amount", true), &P::diffusion},
        {row("lowCut", "Low Cut", 140.0, 20.0, 1200.0, "Hz", true), &P::lowCut},
        {row("highCut", "High Cut", 12000.0, 1000.0, 20000.0, "Hz", true), &P::highCut},
        {row("modRate", "Mod Rate", 0.45, 0.02, 8.0, "Hz", true), &P::modRate},
        {row("modDepth", "Mod Depth", 0.18, 0.0, 1.0, "amount", true), &P::modDepth},
        {row("ducking", "Ducking", 0.08, 0.0, 1.0, "amount", true), &P::ducking},
        {row("drive", "Drive", 0.0, 0.0, 1.0, "amount", true), &P::drive},
    };
    return table;
}

namespace {

// The rows the Room and Chamber reverbs show: the table's, ungrouped, with their own defaults.
std::vector<ParameterDescriptor> ShownRows(std::initializer_list<std::pair<const char*, double>> keysAndDefaults) {
    std::vector<ParameterDescriptor> rows;
    for (const auto& [key, defaultValue] : keysAndDefaults) {
        // The lookup is used without a check, so every key passed in must be in the table. The
        // descriptor is copied, which leaves the shared row as it was.
        ParameterDescriptor descriptor = ReverbEffect::Parameters().Find(key)->descriptor;
        descriptor.group.clear();
        descriptor.advanced = false;
        descriptor.defaultValue = defaultValue;
        rows.push_back(descriptor);
    }
    return rows;
}

} // namespace

void RegisterReverbEffect() {
    struct Entry {
        const char* type;
        const char* alias;
        const char* name;
        const char* description;
        int character;
    };
    // The aliases equal the names GetTypeId returns for the same characters, so the two have to
    // change together. Spring has no entry of its own here and is offered as a choice of the
    // Advanced reverb.
    const Entry entries[] = {
        {"7467cbf1-6c7f-4f07-b5dd-a303d25b475c", "reverb_room", "Room Reverb", "Room algorithmic reverb",
         ReverbEffect::kRoom},
        {"4ef25e86-9763-40bc-aca6-636b542df60b", "reverb_chamber", "Chamber Reverb", "Chamber algorithmic reverb",
         ReverbEffect::kChamber},
        {"92558944-f0da-4d97-ab75-bed8b63abc31", "reverb_advanced", "Advanced Reverb",
         "Algorithmic reverb with full common and advanced controls", ReverbEffect::kAdvanced},
    };

    for (const Entry& entry : entries) {
        EffectDefinition definition;
        definition.type = entry.type;
        definition.aliases = {entry.alias};
        definition.name = entry.name;
        definition.category = "reverb";
        definition.description = entry.description;
        switch (entry.character) {
        case ReverbEffect::kRoom:
            definition.parameters =
                ShownRows({{"decay", 0.46}, {"size", 0.42}, {"damping", 0.56}, {"preDelay", 8.0}, {"mix", 0.22}});
            break;
        case ReverbEffect::kChamber:
            definition.parameters =
                ShownRows({{"decay", 0.6}, {"size", 0.56}, {"tone", 0.52}, {"preDelay", 15.0}, {"mix", 0.24}});
            break;
        default: {
            // The labels stand for the values 0, 1 and 2 in this order, which is how SetParameter
            // reads them. The choice is inserted ahead of the table's rows, so it comes first.
            ParameterDescriptor choice = MakeParameterRow("character", "Character", 0.0, 0.0, 2.0, "enum");
            choice.group = "Common";
            choice.step = 1.0;
            choice.labels = {"Room", "Chamber", "Spring"};
            definition.parameters = ReverbEffect::Parameters().Descriptors();
            definition.parameters.insert(definition.parameters.begin(), choice);
            break;
        }
        }
        // Captured by value because the factory outlives this function, while entry refers to a
        // local array that is gone once it returns.
        const int character = entry.character;
        EffectRegistry::Instance().Register(definition.type, definition, [character] {
            return std::unique_ptr<EffectProcessor>(std::make_unique<ReverbEffect>(character));
        });
    }
}

} // namespace guitarfx
