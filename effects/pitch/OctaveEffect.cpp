/*
 * Blends two transposed copies of a mono fold-down with the dry stereo input. Prepare sizes the
 * buffers, configures both engines, links the down voice to the up voice's analysis and derives
 * the tone coefficient, so it must succeed before Process does more than pass audio through.
 * Process then runs fold-down, up voice, down voice, one-pole filter and dry/wet mix in that
 * order. Levels, mix and tone coefficient are atomics that the setters write and Process reads,
 * while filter state and the bypass flag belong to processing.
 */
#include "effects/pitch/OctaveEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

void OctaveEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    rate = newSampleRate;
    blockLimit = newMaxBlockSize;
    // At least one element is allocated, so the buffers are never empty. Process cuts its block to
    // blockLimit, which keeps the indices inside them.
    const auto size = static_cast<std::size_t>(std::max(newMaxBlockSize, 1));
    monoBuffer.assign(size, 0.0f);
    upBuffer.assign(size, 0.0f);
    downBuffer.assign(size, 0.0f);
    // A rate the engines cannot run leaves the effect unprepared: it then passes audio through.
    prepared = upStretcher.ConfigureForSampleRate(1, newSampleRate) &&
               downStretcher.ConfigureForSampleRate(1, newSampleRate);
    if (prepared) {
        // Both voices hear the same mono signal and are reset together, and the up voice runs
        // first in every block: the down voice takes over its analysis instead of repeating it.
        downStretcher.FollowAnalysisOf(&upStretcher);
        const auto limit = static_cast<float>(16000.0 / newSampleRate);
        upStretcher.SetTransposeSemitones(12.0f, limit);
        downStretcher.SetTransposeSemitones(-12.0f, limit);
    }
    // The coefficient depends on the rate as well as on tone, so a new rate needs it recomputed
    // even if no parameter changed.
    UpdateToneCoefficient();
    Reset();
}

void OctaveEffect::Reset() {
    // Engines that were not configured are left alone; the filter state and bypass flag are
    // cleared either way.
    if (prepared) {
        upStretcher.Reset();
        downStretcher.Reset();
    }
    toneState = 0.0f;
    resumeAfterBypass = false;
}

// Shared by Process and GetLatencySamples, so the reported delay matches the path the audio takes.
// A single voice above 0 is enough to keep the engines running, provided mix is above 0.
bool OctaveEffect::IsPassThrough() const {
    return !prepared || mix.load(std::memory_order_relaxed) <= 0.0f ||
           (octaveUp.load(std::memory_order_relaxed) <= 0.0f && octaveDown.load(std::memory_order_relaxed) <= 0.0f);
}

void OctaveEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr) {
        return;
    }
    const int n = std::min(numSamples, blockLimit);
    if (n <= 0) {
        return;
    }
    const float* inLeft = input->left;
    const float* inRight = input->right;
    if (IsPassThrough()) {
        for (auto [in, out] : {std::pair{inLeft, output->left}, std::pair{inRight, output->right}}) {
            // With in-place buffers the samples are already where they belong, so the copy is
            // skipped. A missing input channel becomes silence.
            if (out == nullptr || in == out) {
                continue;
            }
            if (in != nullptr) {
                std::copy_n(in, n, out);
            } else {
                std::fill_n(out, n, 0.0f);
            }
        }
        resumeAfterBypass = true;
        return;
    }
    // The engines and the filter still hold audio from before the bypass. Clearing them here, on
    // the first processed block, keeps that old sound from being heard again.
    if (resumeAfterBypass) {
        upStretcher.Reset();
        downStretcher.Reset();
        toneState = 0.0f;
        resumeAfterBypass = false;
    }
    for (int i = 0; i < n; ++i) {
        // A missing channel counts as silence but the sum is still halved: 0.8 on the left alone
        // gives 0.4.
        monoBuffer[i] = ((inLeft != nullptr ? inLeft[i] : 0.0f) + (inRight != nullptr ? inRight[i] : 0.0f)) * 0.5f;
    }
    const float* mono[1] = {monoBuffer.data()};
    float* up[1] = {upBuffer.data()};
    float* down[1] = {downBuffer.data()};
    // Keep this order and pass both voices the same input: the down voice takes over the analysis
    // that the up voice has just made for this block.
    upStretcher.Process(mono, n, up, n);
    downStretcher.Process(mono, n, down, n);

    // Settings are read once per block, so a change made while the loop runs takes effect from the
    // next block.
    const float upLevel = octaveUp.load(std::memory_order_relaxed);
    const float downLevel = octaveDown.load(std::memory_order_relaxed);
    const float wetShare = mix.load(std::memory_order_relaxed);
    const float coefficient = toneCoefficient.load(std::memory_order_relaxed);
    float* outLeft = output->left;
    float* outRight = output->right;
    for (int i = 0; i < n; ++i) {
        const float wet = upLevel * upBuffer[i] + downLevel * downBuffer[i];
        // Moves the state a fixed fraction of the way towards the new sample. The state carries
        // over between blocks, so the filter has no seam at block edges.
        toneState += coefficient * (wet - toneState);
        const float shaped = wetShare * toneState;
        if (outLeft != nullptr) {
            // Both outputs get the same mono wet signal; only the dry part keeps the stereo image.
            // With mix 0.25 the output is 0.25 of the filtered blend plus 0.75 of the input, and
            // that dry part is not delayed.
            outLeft[i] = shaped + (1.0f - wetShare) * (inLeft != nullptr ? inLeft[i] : 0.0f);
        }
        if (outRight != nullptr) {
            outRight[i] = shaped + (1.0f - wetShare) * (inRight != nullptr ? inRight[i] : 0.0f);
        }
    }
}

// Cutoff 400 + 3600 × tone Hz: formed in float, the angle in double, the exponential in float.
void OctaveEffect::UpdateToneCoefficient() {
    // At tone 0.5 and 48000 Hz the cutoff is 2200 Hz, the angle about -0.288 and the coefficient
    // about 0.25. The result lies between 0 and 1, and a brighter tone brings it closer to 1.
    const float cutoff = 400.0f + 3600.0f * tone.load();
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(cutoff) / std::max(rate, 1.0);
    toneCoefficient.store(1.0f - std::exp(static_cast<float>(angle)));
}

const OctaveEffect::Table& OctaveEffect::Parameters() {
    static const Table table{
        {{"octaveUp", "Oct Up", 0.6, 0.0, 1.0, "amount", "", false, 0.0, {}}, &OctaveEffect::octaveUp},
        {{"octaveDown", "Oct Down", 0.6, 0.0, 1.0, "amount", "", false, 0.0, {}}, &OctaveEffect::octaveDown},
        {{"tone", "Tone", 0.5, 0.0, 1.0, "amount", "", false, 0.0, {}}, &OctaveEffect::tone},
        {{"mix", "Mix", 1.0, 0.0, 1.0, "amount", "", false, 0.0, {}}, &OctaveEffect::mix},
    };
    return table;
}

void OctaveEffect::SetParameter(const std::string& key, double value) {
    const auto* row = Parameters().Set(*this, key, value);
    // The row is recognised by its member pointer, so the key string is not repeated here. Process
    // reads only the coefficient, so a new tone would go unheard without this update.
    if (row != nullptr && row->member == &OctaveEffect::tone) {
        UpdateToneCoefficient();
    }
}

double OctaveEffect::GetParameter(const std::string& key) const { return Parameters().GetOr(*this, key); }

// The voices' delay; 0 while the input is passed through untouched.
int OctaveEffect::GetLatencySamples() const {
    if (IsPassThrough()) {
        return 0;
    }
    return std::max(upStretcher.LatencySamples(), downStretcher.LatencySamples());
}

void OctaveEffect::SeedRandom(std::uint32_t seed) {
    upStretcher.SeedRandom(seed);
    // The neighbouring seed gives the down voice a different random sequence from the up voice,
    // yet one equally repeatable.
    downStretcher.SeedRandom(seed + 1);
}

void RegisterOctaveEffect() {
    EffectDefinition definition;
    definition.type = "2e4d5380-5a79-412f-bfc0-bf84ef74d561";
    definition.aliases = {"octave"};
    definition.name = "Octave";
    definition.category = "pitch";
    definition.description = "High-quality octave up/down blend";
    definition.parameters = OctaveEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition, [] { return std::make_unique<OctaveEffect>(); });
}

} // namespace guitarfx
