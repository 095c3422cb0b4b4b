/*
 * Widens a signal with one delayed copy of its mono sum, kept in a single circular line. The time
 * setting is turned into a whole number of samples whenever a setting or the rate changes, and
 * Process loads that number once per block. Prepare must have sized the line before a delay can
 * sound, while a delay of zero samples needs no line and copies input to output.
 */
#include "effects/delay/DoublerEffect.h"

#include <algorithm>
#include <memory>

#include "effects/dsp/ParameterRow.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

const std::string& TableKey(const std::string& key) {
    static const std::string time = "time";
    return key == "timeMs" ? time : key;
}

} // namespace

// Truncates to whole samples: 6 ms at 44.1 kHz is 264.6 and becomes 264. Times shorter than one
// sample become 0, which selects the plain copy in Process.
int DoublerEffect::ComputeDelaySamples(double timeMs, double rate) {
    return static_cast<int>((timeMs * rate) * 0.001);
}

void DoublerEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // One sample more than the longest delay (100 ms), so 100 ms reads the sum written 100 ms ago
    // rather than the one just written.
    const std::size_t length = sampleRate > 0.0 ? static_cast<std::size_t>(sampleRate * 0.1) + 1 : 0;
    delayLine.assign(length, 0.0f);
    // Recomputed here because the count depends on the rate as well as on the time.
    delaySamples.Store(ComputeDelaySamples(time.Load(), sampleRate));
    Reset();
}

void DoublerEffect::Reset() {
    std::fill(delayLine.begin(), delayLine.end(), 0.0f);
    writeIndex = 0;
}

void DoublerEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    const int delay = delaySamples.Load();
    if (delay <= 0) {
        // Buffers processed in place already hold the result, and copy_n must not be given
        // overlapping ranges.
        if (input->left != nullptr && output->left != nullptr && input->left != output->left) {
            std::copy_n(input->left, numSamples, output->left);
        }
        if (input->right != nullptr && output->right != nullptr && input->right != output->right) {
            std::copy_n(input->right, numSamples, output->right);
        }
        return;
    }
    if (delayLine.empty()) {
        return;
    }
    const std::uint64_t n = delayLine.size();
    // A delay derived at another rate than the line's cannot reach outside it.
    const std::uint64_t distance = std::min<std::uint64_t>(static_cast<std::uint64_t>(delay), n - 1);
    const float level = static_cast<float>(mix.Load());

    for (int i = 0; i < numSamples; ++i) {
        const float xL = input->left != nullptr ? input->left[i] : 0.0f;
        const float xR = input->right != nullptr ? input->right[i] : 0.0f;
        // The sum is stored before the read, so a distance of n would wrap round to this very
        // sample. A missing channel counts as silence and halves the sum.
        delayLine[writeIndex] = (xL + xR) * 0.5f;
        const std::uint64_t readIndex = writeIndex >= distance ? writeIndex - distance : writeIndex + n - distance;
        const float copy = delayLine[readIndex] * level;
        // Opposite signs make the copy cancel when the channels are added. With 0.5 on both
        // inputs, a steady sum and a mix of 0.3, the outputs are 0.65 and 0.35, which still add up
        // to 1.
        if (output->left != nullptr) {
            output->left[i] = xL + copy;
        }
        if (output->right != nullptr) {
            output->right[i] = xR - copy;
        }
        writeIndex = writeIndex + 1 == n ? 0 : writeIndex + 1;
    }
}

const DoublerEffect::Table& DoublerEffect::Parameters() {
    static const Table table{
        {MakeParameterRow("time", "Delay Time", 6.0, 0.0, 100.0, "ms"), &DoublerEffect::time},
        {MakeParameterRow("mix", "Mix", 0.3, 0.0, 1.0, "amount"), &DoublerEffect::mix},
    };
    return table;
}

void DoublerEffect::SetParameter(const std::string& key, double value) {
    // An unknown key yields null and leaves the delay as it was.
    if (Parameters().Set(*this, TableKey(key), value) != nullptr) {
        delaySamples.Store(ComputeDelaySamples(time.Load(), sampleRate));
    }
}

double DoublerEffect::GetParameter(const std::string& key) const { return Parameters().GetOr(*this, TableKey(key)); }

void RegisterDoublerEffect() {
    EffectDefinition definition;
    definition.type = "778aaef4-40e3-4efa-8782-6a8bfa1d1661";
    definition.name = "Doubler";
    definition.category = "delay";
    definition.description = "Creates stereo width by mixing a delayed copy of the signal";
    definition.parameters = DoublerEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<DoublerEffect>(); });
}

} // namespace guitarfx
