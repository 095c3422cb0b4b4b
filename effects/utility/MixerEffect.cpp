/*
 * Scales an already summed stereo block by one master gain, and keeps the level, pan, delay and
 * mute of four inputs for the code that does the summing. SetParameter turns a text key into a
 * stored setting, and UpdateInput then derives the linear gain, pan factors and delay in samples
 * that the getters hand out. Process itself reads only the master gain. Settings and derived
 * values are separate relaxed atomics, so a reader may briefly see a new gain beside an old pan,
 * but never a torn value. Prepare recomputes the derived values, because a delay in samples
 * depends on the sample rate.
 */
#include "effects/utility/MixerEffect.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string_view>

#include "effects/dsp/ParameterRow.h"
#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SignalGraph.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr double kMutedLevelDb = -100.0; // a muted input is attenuated, not zeroed

enum class InputSetting { Level, Pan, Delay, Mute };

// A successfully parsed per-input key. ParseInputKey has already checked the index against
// kInputCount, so callers use it as an array subscript without another test.
struct InputKey {
    InputSetting setting;
    int input;
};

// Reads the index the way std::stoi would (leading blanks, a sign, digits up to the first other
// character), but answers nothing instead of throwing: a bad key in a stored preset must not
// abort building the whole graph.
std::optional<int> ParseIndex(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t firstDigit = i;
    std::int64_t value = 0;
    // One more than the largest int, so that the digits of the most negative int still pass.
    // Stopping above this limit also keeps the next value * 10 + digit far inside 64 bits, however
    // long the digit string is.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<int>::max()} + 1;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) {
            return std::nullopt;
        }
        ++i;
    }
    // No digit was read, as in "", "-" or "x". Text after at least one digit is ignored instead,
    // so " +3abc" yields 3.
    if (i == firstDigit) {
        return std::nullopt;
    }
    value = negative ? -value : value;
    // Only the positive side can still be out of range here: 2147483648 passed the loop's limit
    // but is refused, while -2147483648 fits.
    if (value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// The per-input setting a key names, when its index is one of the four inputs.
std::optional<InputKey> ParseInputKey(std::string_view key) {
    static constexpr std::pair<std::string_view, InputSetting> prefixes[] = {
        {"level_", InputSetting::Level},
        {"pan_", InputSetting::Pan},
        {"delay_", InputSetting::Delay},
        {"mute_", InputSetting::Mute},
    };
    // No prefix begins another, so the first match decides and a bad index ends the search. For
    // example "pan_2" gives Pan with input 2, and "pan_4" gives nothing.
    for (const auto& [prefix, setting] : prefixes) {
        if (!key.starts_with(prefix)) {
            continue;
        }
        const auto index = ParseIndex(key.substr(prefix.size()));
        if (!index || *index < 0 || *index >= MixerInputWeighting::kInputCount) {
            return std::nullopt;
        }
        return InputKey{setting, *index};
    }
    return std::nullopt;
}

} // namespace

MixerEffect::MixerEffect() {
    Parameters().ApplyDefaults(*this);
    // Derived gains start at unity until UpdateInput first runs for an input. After that a centred
    // pan reads about 0.7071 per side instead of 1.
    for (std::size_t n = 0; n < kInputs; ++n) {
        inputGain[n].store(1.0f);
        inputPanLeft[n].store(1.0f);
        inputPanRight[n].store(1.0f);
    }
}

void MixerEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // Half a second per input and side, plus one sample.
    const double halfSecond = std::floor(newSampleRate * 0.5);
    // The extra sample leaves room for the longest delay: at 48000 Hz the length is 24001, and 500
    // ms is 24000 samples. A rate whose half floors to zero or less still gets one sample, so the
    // lines are not empty.
    const std::size_t length = halfSecond > 0.0 ? static_cast<std::size_t>(halfSecond) + 1 : 1;
    for (std::size_t n = 0; n < kInputs; ++n) {
        delayLineLeft[n].assign(length, 0.0f);
        delayLineRight[n].assign(length, 0.0f);
        writePosition[n] = 0;
    }
    UpdateAllInputs();
}

// Clears the audio history in place and keeps the line lengths and settings, so it allocates
// nothing.
void MixerEffect::Reset() {
    for (std::size_t n = 0; n < kInputs; ++n) {
        std::fill(delayLineLeft[n].begin(), delayLineLeft[n].end(), 0.0f);
        std::fill(delayLineRight[n].begin(), delayLineRight[n].end(), 0.0f);
        writePosition[n] = 0;
    }
}

void MixerEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr) {
        return;
    }
    // Loaded once, so the whole block uses one gain even if the master level changes meanwhile.
    const float gain = masterGain.load(std::memory_order_relaxed);
    for (int i = 0; i < numSamples; ++i) {
        // Both sides are read before either is written, so the output may share the input's
        // buffers. A missing input side counts as silence and a missing output side is skipped.
        const float left = input->left != nullptr ? input->left[i] : 0.0f;
        const float right = input->right != nullptr ? input->right[i] : 0.0f;
        if (output->left != nullptr) {
            output->left[i] = gain * left;
        }
        if (output->right != nullptr) {
            output->right[i] = gain * right;
        }
    }
}

const MixerEffect::Table& MixerEffect::Parameters() {
    static const Table table{
        {MakeParameterRow("masterLevel", "Master", 0.0, -60.0, 12.0, "dB"), &MixerEffect::masterLevelDb},
    };
    return table;
}

void MixerEffect::SetParameter(const std::string& key, double value) {
    // The master key is tried first. The gain is derived from the stored level and not from the
    // argument, so it follows whatever the table kept. As an example, -6 dB becomes 10^(-0.3),
    // about 0.501.
    if (Parameters().Set(*this, key, value) != nullptr) {
        const double level = masterLevelDb.load(std::memory_order_relaxed);
        masterGain.store(static_cast<float>(std::pow(10.0, level * 0.05)), std::memory_order_relaxed);
        return;
    }
    const auto inputKey = ParseInputKey(key);
    if (!inputKey) {
        return;
    }
    const auto n = static_cast<std::size_t>(inputKey->input);
    switch (inputKey->setting) {
    case InputSetting::Level:
        inputLevelDb[n].store(ClampToRange(value, -60.0, 12.0), std::memory_order_relaxed);
        break;
    case InputSetting::Pan:
        inputPan[n].store(ClampToRange(value, -1.0, 1.0), std::memory_order_relaxed);
        break;
    case InputSetting::Delay:
        inputDelayMs[n].store(ClampToRange(value, 0.0, 500.0), std::memory_order_relaxed);
        break;
    case InputSetting::Mute:
        // Exactly 0.5 counts as not muted.
        inputMute[n].store(value > 0.5, std::memory_order_relaxed);
        break;
    }
    // Must follow the store above, since UpdateInput reads the setting back from its atomic.
    UpdateInput(inputKey->input);
}

double MixerEffect::GetParameter(const std::string& key) const {
    double value = 0.0;
    if (Parameters().Get(*this, key, value)) {
        return value;
    }
    // Reports the stored setting after clamping, not the derived gain: a level set to 20 reads
    // back as 12. An unknown key reads as 0, the same as a setting that is zero.
    const auto inputKey = ParseInputKey(key);
    if (!inputKey) {
        return 0.0;
    }
    const auto n = static_cast<std::size_t>(inputKey->input);
    switch (inputKey->setting) {
    case InputSetting::Level:
        return inputLevelDb[n].load(std::memory_order_relaxed);
    case InputSetting::Pan:
        return inputPan[n].load(std::memory_order_relaxed);
    case InputSetting::Delay:
        return inputDelayMs[n].load(std::memory_order_relaxed);
    case InputSetting::Mute:
        return inputMute[n].load(std::memory_order_relaxed) ? 1.0 : 0.0;
    }
    return 0.0;
}

void MixerEffect::UpdateInput(int input) {
    if (input < 0 || input >= kInputCount) {
        return;
    }
    const auto n = static_cast<std::size_t>(input);
    // Muting replaces the level only in this calculation. The stored level stays, so unmuting
    // brings it back. The muted gain is 10^-5.
    const double level = inputMute[n].load(std::memory_order_relaxed) ? kMutedLevelDb
                                                                       : inputLevelDb[n].load(std::memory_order_relaxed);
    inputGain[n].store(static_cast<float>(std::pow(10.0, level * 0.05)), std::memory_order_relaxed);
    // Equal-power pan: -1 is (1, 0), 0 is about (0.7071, 0.7071), +1 is (0, 1).
    constexpr double quarterPi = std::numbers::pi / 4.0;
    // Maps pan -1..1 onto an angle of 0..π/2, so the squares of the two factors add up to one. A
    // pan of 0.5 gives 3π/8: about 0.383 left and 0.924 right.
    const double theta = std::fma(quarterPi, inputPan[n].load(std::memory_order_relaxed), quarterPi);
    inputPanLeft[n].store(static_cast<float>(std::cos(theta)), std::memory_order_relaxed);
    inputPanRight[n].store(static_cast<float>(std::sin(theta)), std::memory_order_relaxed);
    const double samples = inputDelayMs[n].load(std::memory_order_relaxed) * sampleRate * 0.001;
    // Fractions of a sample are dropped. The test keeps a negative product from being converted to
    // an unsigned number.
    delaySamples[n].store(samples > 0.0 ? static_cast<std::uint64_t>(samples) : 0, std::memory_order_relaxed);
}

void MixerEffect::UpdateAllInputs() {
    masterGain.store(static_cast<float>(std::pow(10.0, masterLevelDb.load(std::memory_order_relaxed) * 0.05)),
                     std::memory_order_relaxed);
    for (int n = 0; n < kInputCount; ++n) {
        UpdateInput(n);
    }
}

// The index must be 0 to kInputCount - 1. This getter and the three gain getters below use it
// directly, whereas GetDelaySamples answers 0 for others.
bool MixerEffect::IsInputMuted(int input) const {
    return inputMute[static_cast<std::size_t>(input)].load(std::memory_order_relaxed);
}

float MixerEffect::GetInputGain(int input) const {
    return inputGain[static_cast<std::size_t>(input)].load(std::memory_order_relaxed);
}

float MixerEffect::GetInputPanLeft(int input) const {
    return inputPanLeft[static_cast<std::size_t>(input)].load(std::memory_order_relaxed);
}

float MixerEffect::GetInputPanRight(int input) const {
    return inputPanRight[static_cast<std::size_t>(input)].load(std::memory_order_relaxed);
}

std::uint64_t MixerEffect::GetDelaySamples(int input) const {
    if (input < 0 || input >= kInputCount) {
        return 0;
    }
    return delaySamples[static_cast<std::size_t>(input)].load(std::memory_order_relaxed);
}

void RegisterMixerEffect() {
    EffectDefinition definition;
    definition.type = kMixerTypeKey;
    definition.aliases = {"mixer"};
    definition.name = "Mixer";
    definition.category = "utility";
    definition.description = "Mix parallel branches with per-input level, pan, and delay";
    // Only the table's master level is described here; the per-input keys work through
    // SetParameter without a descriptor.
    definition.parameters = MixerEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition, [] { return std::make_unique<MixerEffect>(); });
}

} // namespace guitarfx
