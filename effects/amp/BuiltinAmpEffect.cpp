/*
 * A stereo guitar amp built from tanh stages and biquad filters. Parameters are atomics; those
 * that shape a filter recompute coefficients in stagedSections, and PublishSections hands a
 * complete copy to Process, which acquires one set per block. Each sample passes the input
 * filters, one or two preamp stages, the tone stack, any further stages, a sagging power stage and
 * the speaker filters. Prepare must supply a sample rate before the filters can be computed, and
 * it ends by publishing them and clearing the signal state.
 */
#include "effects/amp/BuiltinAmpEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "effects/dsp/FilterDesign.h"
#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

// Relaxed order is enough for values that are each read on their own; related filter coefficients
// travel together through the published set instead.
constexpr auto kRelaxed = std::memory_order_relaxed;

// "stage1Gain" … "stage6Gain" are older names of "stageGain".
const std::string& TableKey(const std::string& key) {
    static const std::string stageGain = "stageGain";
    static const char* const aliases[] = {"stage1Gain", "stage2Gain", "stage3Gain",
                                          "stage4Gain", "stage5Gain", "stage6Gain"};
    // "stage3Gain" becomes "stageGain" and any other key comes back as it is. The result may refer
    // to the argument, so it must not outlive it.
    return std::find(std::begin(aliases), std::end(aliases), key) != std::end(aliases) ? stageGain : key;
}

} // namespace

// Starts with a default section set, so there is one to acquire before the first publication.
BuiltinAmpEffect::BuiltinAmpEffect() : sections(std::make_unique<SectionSet>()) { Parameters().ApplyDefaults(*this); }

BiquadCoefficients BuiltinAmpEffect::ComputeHighShelf(double frequency, double slope, double gainDb) const {
    return filters::HighShelf(ampSampleRate, frequency, filters::ShelfSlopeToQ(gainDb, slope), gainDb);
}

BiquadCoefficients BuiltinAmpEffect::ComputeLowShelf(double frequency, double slope, double gainDb) const {
    return filters::LowShelf(ampSampleRate, frequency, filters::ShelfSlopeToQ(gainDb, slope), gainDb);
}

BiquadCoefficients BuiltinAmpEffect::ComputePeak(double frequency, double q, double gainDb) const {
    return filters::Peak(ampSampleRate, frequency, q, gainDb);
}

void BuiltinAmpEffect::UpdateInputFilter() {
    // Written as a negated comparison so that a rate that is not a number is turned away too. The
    // staged coefficients then stay as they were.
    if (!(ampSampleRate > 0.0)) {
        return;
    }
    // The two boosts add up in one shelf: bright on with pre-emphasis at 0.5 gives 3 + 3 = 6 dB,
    // and the most is 9 dB.
    const double boostDb = (bright.load(kRelaxed) > 0.5f ? 3.0 : 0.0) + 6.0 * preEmphasis.load(kRelaxed);
    stagedSections[BrightShelf] = ComputeHighShelf(2500.0, 0.8, boostDb);
}

void BuiltinAmpEffect::UpdateToneStack() {
    if (!(ampSampleRate > 0.0)) {
        return;
    }
    // A knob at 0.5 is flat: bass at 0 gives -9 dB and at 1 gives +9 dB. Middle and treble share
    // that range, while presence spans 6 dB either way.
    stagedSections[BassShelf] = ComputeLowShelf(120.0, 0.8, (bass.load(kRelaxed) - 0.5) * 18.0);
    stagedSections[MiddlePeak] = ComputePeak(750.0, 0.9, (middle.load(kRelaxed) - 0.5) * 18.0);
    // Contour can only cut: its default of 0.2 takes 2.4 dB out around 600 Hz.
    stagedSections[ContourPeak] = ComputePeak(600.0, 0.7, -12.0 * contour.load(kRelaxed));
    stagedSections[TrebleShelf] = ComputeHighShelf(3500.0, 0.9, (treble.load(kRelaxed) - 0.5) * 18.0);
    stagedSections[PresencePeak] = ComputePeak(4000.0, 1.2, (presence.load(kRelaxed) - 0.5) * 12.0);
}

void BuiltinAmpEffect::UpdateSpeakerFilters() {
    if (!(ampSampleRate > 0.0)) {
        return;
    }
    // Depth and resonance only boost, 2.4 dB each at their default of 0.4, and damping only cuts,
    // 3 dB at its default of 0.5.
    stagedSections[DepthShelf] = ComputeLowShelf(120.0, 0.9, 6.0 * depth.load(kRelaxed));
    stagedSections[ResonancePeak] = ComputePeak(120.0, 1.0, 6.0 * resonance.load(kRelaxed));
    stagedSections[DampingShelf] = ComputeHighShelf(3500.0, 0.9, -6.0 * damping.load(kRelaxed));
}

// Publishes a copy and keeps stagedSections as the working set, so an update of a few filters
// carries the others along unchanged.
void BuiltinAmpEffect::PublishSections() { sections.Publish(std::make_unique<SectionSet>(stagedSections)); }

void BuiltinAmpEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    ampSampleRate = newSampleRate;
    ampBlockSize = newMaxBlockSize;
    if (ampSampleRate > 0.0) {
        // One-pole coefficients have the form exp(-1 / (time * rate)), and 1 / 0.03 s is 33.33. At
        // 48000 Hz this one is about 0.9993 per sample.
        voiceSmoothing = static_cast<float>(std::exp(-33.333333333333336 / ampSampleRate)); // 30 ms
        sagRelease = static_cast<float>(std::exp(-5.555555555555555 / ampSampleRate)); // 180 ms
        sagAttack = static_cast<float>(std::exp(-100.0 / ampSampleRate)); // 10 ms
        stagedSections[InputHighPass] = filters::HighPass(ampSampleRate, 90.0, 0.707);
    } else {
        // A coefficient of 0 means no smoothing, so the voice and the envelope jump straight to
        // their targets.
        voiceSmoothing = sagRelease = sagAttack = 0.0f;
    }
    UpdateInputFilter();
    UpdateToneStack();
    UpdateSpeakerFilters();
    if (ampSampleRate > 0.0) {
        stagedSections[OutputHighPass] = filters::HighPass(ampSampleRate, 25.0, 0.707);
    }
    // Published once, after every filter is staged, so Process does not meet a mix of old and new
    // rates.
    PublishSections();
    Reset();
}

void BuiltinAmpEffect::Reset() {
    for (auto& channels : filterStates) {
        channels[0].Reset();
        channels[1].Reset();
    }
    sagEnvelope[0] = sagEnvelope[1] = 0.0f;
    smoothedVoice = voice.load(kRelaxed); // no glide after a reset
}

// Ties each descriptor to the member that stores it. The group is more than a label: SetParameter
// recomputes filters for "Tone" and "Speaker", so moving a row to another group can stop its
// filter from following the knob.
const BuiltinAmpEffect::Table& BuiltinAmpEffect::Parameters() {
    using Amp = BuiltinAmpEffect;
    static const Table table{
        {{"voice", "Voice", 0.0, 0.0, 1.0, "toggle", "Input", false, 0.0}, &Amp::voice},
        {{"gain", "Gain", 0.45, 0.0, 1.0, "amount", "Input", false, 0.0}, &Amp::gain},
        {{"bright", "Bright", 0.0, 0.0, 1.0, "toggle", "Input", false, 0.0}, &Amp::bright},
        {{"preEmphasis", "Pre Emphasis", 0.0, 0.0, 1.0, "amount", "Input", true, 0.0}, &Amp::preEmphasis},
        {{"stageCount", "Preamp Stages", 2.0, 1.0, 4.0, "amount", "Input", false, 1.0}, &Amp::stageCount},
        {{"stageGain", "Stage Gain", 0.0, -24.0, 24.0, "dB", "Input", false, 0.0}, &Amp::stageGainDb},
        {{"bass", "Bass", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0}, &Amp::bass},
        {{"middle", "Middle", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0}, &Amp::middle},
        {{"treble", "Treble", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0}, &Amp::treble},
        {{"contour", "Contour", 0.2, 0.0, 1.0, "amount", "Tone", false, 0.0}, &Amp::contour},
        {{"presence", "Presence", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0}, &Amp::presence},
        {{"output", "Output", 0.0, -24.0, 24.0, "dB", "Output", false, 0.0}, &Amp::outputDb},
        {{"powerDrive", "Power Drive", 0.0, 0.0, 1.0, "amount", "Power", true, 0.0}, &Amp::powerDrive},
        {{"sag", "Sag", 0.0, 0.0, 1.0, "amount", "Power", true, 0.0}, &Amp::sag},
        {{"bias", "Bias", 0.0, -1.0, 1.0, "amount", "Power", true, 0.0}, &Amp::bias},
        {{"depth", "Depth", 0.4, 0.0, 1.0, "amount", "Speaker", true, 0.0}, &Amp::depth},
        {{"resonance", "Resonance", 0.4, 0.0, 1.0, "amount", "Speaker", true, 0.0}, &Amp::resonance},
        {{"damping", "Damping", 0.5, 0.0, 1.0, "amount", "Speaker", true, 0.0}, &Amp::damping},
    };
    return table;
}

void BuiltinAmpEffect::SetParameter(const std::string& key, double value) {
    // Handled outside the table so that the stored value is exactly 0 or 1: 0.4 turns it off and
    // 0.5 turns it on.
    if (key == "bright") {
        // A switch: on from half way up.
        bright.store(value >= 0.5 ? 1.0f : 0.0f, kRelaxed);
        UpdateInputFilter();
        PublishSections();
        return;
    }
    const auto* row = Parameters().Set(*this, TableKey(key), value);
    if (row == nullptr) {
        return;
    }
    const std::string& group = row->descriptor.group;
    if (row->descriptor.key == "stageGain") {
        // Converted from dB here so that Process need not call pow for it: 6 dB becomes about 2.0.
        // It reads the stored value, not the argument.
        stageGain.store(static_cast<float>(std::pow(10.0, stageGainDb.load(kRelaxed) * 0.05)), kRelaxed);
    } else if (row->descriptor.key == "preEmphasis") {
        // Pre-emphasis sits in the "Input" group, so it is matched by key. Parameters that reach
        // no branch need no recomputation, as Process loads them for each block.
        UpdateInputFilter();
        PublishSections();
    } else if (group == "Tone") {
        UpdateToneStack();
        PublishSections();
    } else if (group == "Speaker") {
        UpdateSpeakerFilters();
        PublishSections();
    }
}

double BuiltinAmpEffect::GetParameter(const std::string& key) const { return Parameters().GetOr(*this, TableKey(key)); }

void BuiltinAmpEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (output == nullptr || numSamples <= 0) {
        return;
    }
    // Acquired once, so the whole block runs on one set even if another is published meanwhile.
    const SectionSet& c = *sections.Acquire();
    const float g = gain.load(kRelaxed);
    // At the default gain of 0.45 the drive factor is 21.25, the clean factor 3.25 and the stage
    // factor 3.7.
    const float driveFactor = 1.0f + 45.0f * g;
    const float cleanFactor = 1.0f + 5.0f * g;
    const float stageFactor = 1.0f + 6.0f * g;
    const auto outputGain = static_cast<float>(std::pow(10.0, outputDb.load(kRelaxed) * 0.05));
    const int stages = std::clamp(stageCount.load(kRelaxed), 1, 4);
    const float w = stageGain.load(kRelaxed);
    const float voiceTarget = voice.load(kRelaxed);
    const float biasOffset = bias.load(kRelaxed);
    const bool biased = std::fabs(biasOffset) > 1e-6f;
    const float sagAmount = sag.load(kRelaxed);
    const float powerFactor = 1.0f + 6.0f * powerDrive.load(kRelaxed);
    const float voiceStep = 1.0f - voiceSmoothing;

    const float* inputs[2] = {input != nullptr ? input->left : nullptr,
                              input != nullptr ? input->right : nullptr};
    float* outputs[2] = {output->left, output->right};

    for (int i = 0; i < numSamples; ++i) {
        // Advances once per sample outside the channel loop, so left and right share the same
        // blend.
        smoothedVoice += (voiceTarget - smoothedVoice) * voiceStep;
        const float m = std::clamp(smoothedVoice, 0.0f, 1.0f);
        for (int j = 0; j < 2; ++j) {
            if (outputs[j] == nullptr) {
                continue; // the channel's states stay as they were
            }
            auto& s = filterStates;
            // A missing input channel is fed as silence and still filtered, so tails ring out
            // instead of stopping.
            const double x = inputs[j] != nullptr ? inputs[j][i] : 0.0;
            double y = s[InputHighPass][j].Process(c[InputHighPass], x);
            y = s[BrightShelf][j].Process(c[BrightShelf], y);

            const float v = static_cast<float>(y) * w * stageFactor;
            const float clean = 0.9f * std::tanh(v * cleanFactor);
            // Crossfades two saturations of the same sample: 0 gives the clean one, which stays
            // within 0.9, and 1 gives the driven one.
            float t = clean + (std::tanh(v * driveFactor) - clean) * m;
            if (stages >= 2) {
                t = std::tanh(t * stageFactor * w);
            }

            y = t;
            // Depends on the tone sections being consecutive in the enum, from BassShelf to
            // PresencePeak.
            for (int section = BassShelf; section <= PresencePeak; ++section) {
                y = s[section][j].Process(c[section], y);
            }
            // Stages three and four come after the tone stack: a count of 2 runs no pass here and
            // a count of 4 runs two.
            for (int k = 2; k < stages; ++k) {
                y = std::tanh(static_cast<float>(y) * stageFactor * w);
            }

            float u = static_cast<float>(y);
            if (biased) {
                // Shifts the signal by at most 0.1, so the tanh below clips its two halves
                // unequally; the 25 Hz high-pass at the end takes out the constant offset this
                // leaves.
                u += biasOffset * 0.1f;
            }
            float& envelope = sagEnvelope[j];
            const float level = std::fabs(u);
            // A rising level uses the 10 ms coefficient and a falling one the 180 ms, so the sag
            // sets in fast and recovers slowly.
            const float follow = level > envelope ? sagAttack : sagRelease;
            envelope = level - level * follow + follow * envelope;
            // The envelope lowers the level going into the power stage: with sag 1, envelope 0.5
            // and u 0.6, the value is 0.6 / 1.5 = 0.4 before the power factor.
            const float p = std::tanh(u / (1.0f + sagAmount * envelope) * powerFactor);

            y = s[DepthShelf][j].Process(c[DepthShelf], p);
            y = s[ResonancePeak][j].Process(c[ResonancePeak], y);
            y = s[DampingShelf][j].Process(c[DampingShelf], y);
            y = s[OutputHighPass][j].Process(c[OutputHighPass], y);
            outputs[j][i] = static_cast<float>(y) * outputGain;
        }
    }
}

void RegisterBuiltinAmpEffect() {
    EffectDefinition definition;
    definition.type = "1460a632-6690-4fef-ac6d-6432e3b983f8";
    definition.aliases = {"amp_builtin"};
    definition.name = "Heavy American";
    definition.category = "amp";
    definition.description = "Built-in amp with smooth Clean/Drive voice and modern tone controls";
    // Taken from the same table the effect uses, so the registered defaults and ranges cannot
    // drift from its own.
    definition.parameters = BuiltinAmpEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<BuiltinAmpEffect>(); });
}

} // namespace guitarfx
