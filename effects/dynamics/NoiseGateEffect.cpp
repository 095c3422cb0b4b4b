/*
 * Silences the signal while it stays quiet and passes it unchanged otherwise. Setters store
 * atomics in decibels and milliseconds; Process turns them into a linear threshold, per-sample
 * coefficients and a hold count once per block, then runs one envelope for both channels. The
 * envelope and hold count carry over between blocks, so a gate that is open at the end of one
 * block stays open into the next. The parameter table supplies defaults, lookup and the registered
 * descriptors, while the hold time is handled beside it.
 */
#include "effects/dynamics/NoiseGateEffect.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "effects/dsp/ParameterRow.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

// The settings are independent values, so no ordering between them is needed; a block may pick up
// one new setting and one old one.
constexpr auto relaxed = std::memory_order_relaxed;

// A load that took a lock could stall the audio thread inside Process.
static_assert(std::atomic<double>::is_always_lock_free);

// A lower bound with no upper one; a value that is not a number becomes the bound.
double AtLeast(double value, double lowest) { return value > lowest ? value : lowest; }

// The global pre-chain drives the gate with the short keys; the page with the rows' keys.
const std::string& RowKey(const std::string& key) {
    // The function returns references, so the long names are statics that outlive the call. An
    // unmapped key comes back as the caller's own string.
    static const std::string threshold = "thresholdDb";
    static const std::string attack = "attackMs";
    static const std::string release = "releaseMs";
    if (key == "threshold") {
        return threshold;
    }
    if (key == "attack") {
        return attack;
    }
    return key == "release" ? release : key;
}

} // namespace

void NoiseGateEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    envelope = 0.0f;
}

void NoiseGateEffect::Reset() {
    envelope = 0.0f;
    holdCounter = 0;
}

int NoiseGateEffect::HoldSamples(double rate, double holdTimeMs) {
    const double samples = rate * holdTimeMs * 0.001;
    // Written as a negation so that a NaN product also gives no hold, not just zero and negative
    // ones.
    if (!(samples > 0.0)) {
        return 0;
    }
    // A hold beyond the int range (over 13 hours at 44.1 kHz) would wrap to a negative count.
    constexpr double longest = static_cast<double>(std::numeric_limits<int>::max());
    // 48000 Hz and 50 ms give 2400 samples. The bound is tested before the cast because converting
    // an out-of-range double to int is undefined.
    return samples >= longest ? std::numeric_limits<int>::max() : static_cast<int>(samples);
}

void NoiseGateEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    const float* inLeft = input->left;
    const float* inRight = input->right;
    // A channel without input gets no output pointer, so its output buffer is left untouched.
    float* outLeft = inLeft != nullptr ? output->left : nullptr;
    float* outRight = inRight != nullptr ? output->right : nullptr;

    const double rate = sampleRate;
    // Without a usable rate the coefficients cannot be formed, so the signal passes ungated. A
    // buffer processed in place already holds the result and is not copied onto itself.
    if (!(rate > 0.0)) {
        if (outLeft != nullptr && outLeft != inLeft) {
            std::copy_n(inLeft, numSamples, outLeft);
        }
        if (outRight != nullptr && outRight != inRight) {
            std::copy_n(inRight, numSamples, outRight);
        }
        return;
    }

    // Decibels to amplitude: -60 dB gives 10^-3 = 0.001.
    const auto threshold = static_cast<float>(std::pow(10.0, thresholdDb.load(relaxed) * 0.05));
    // One-pole smoothing factor: 1 ms at 48000 Hz is 48 samples, so exp(-1/48), about 0.979. The
    // setter's lower bounds keep the divisor above zero.
    const auto attack = static_cast<float>(std::exp(-1000.0 / (rate * attackMs.load(relaxed))));
    const auto release = static_cast<float>(std::exp(-1000.0 / (rate * releaseMs.load(relaxed))));
    const int holdLength = HoldSamples(rate, holdMs.load(relaxed));

    float env = envelope;
    int hold = holdCounter;
    for (int i = 0; i < numSamples; ++i) {
        const float left = inLeft != nullptr ? inLeft[i] : 0.0f;
        const float right = inRight != nullptr ? inRight[i] : 0.0f;
        // The louder channel drives the envelope, so both open and close together.
        const float x = std::max(std::fabs(left), std::fabs(right));
        const float c = x > env ? attack : release;
        env = x - x * c + c * env;

        float gain = 0.0f;
        if (env > threshold) {
            // Refilled on each sample above the threshold, so the countdown starts only once the
            // envelope has dropped to it or below.
            hold = holdLength;
            gain = 1.0f;
        } else if (hold > 0) {
            --hold;
            gain = 1.0f;
        }
        if (outLeft != nullptr) {
            outLeft[i] = gain * left;
        }
        if (outRight != nullptr) {
            outRight[i] = gain * right;
        }
    }
    envelope = env;
    holdCounter = hold;
}

const NoiseGateEffect::Table& NoiseGateEffect::Parameters() {
    static const Table table{
        {MakeParameterRow("thresholdDb", "Threshold", -60.0, -80.0, 0.0, "dB"), &NoiseGateEffect::thresholdDb},
        {MakeParameterRow("attackMs", "Attack", 1.0, 0.1, 50.0, "ms"), &NoiseGateEffect::attackMs},
        {MakeParameterRow("releaseMs", "Release", 50.0, 1.0, 500.0, "ms"), &NoiseGateEffect::releaseMs},
    };
    return table;
}

void NoiseGateEffect::SetParameter(const std::string& key, double value) {
    if (key == "hold" || key == "holdMs") {
        holdMs.store(AtLeast(value, 0.0), relaxed);
        return;
    }
    // An unknown key finds no row and changes nothing.
    const Table::Row* row = Parameters().Find(RowKey(key));
    if (row == nullptr) {
        return;
    }
    // The times keep only their lower bound. Any level is a valid threshold; a NaN one would
    // keep the gate shut for good.
    double stored = AtLeast(value, row->descriptor.min);
    if (row->member == &NoiseGateEffect::thresholdDb) {
        stored = std::isnan(value) ? -80.0 : value;
    }
    (this->*(row->member)).store(stored, relaxed);
}

double NoiseGateEffect::GetParameter(const std::string& key) const {
    if (key == "hold" || key == "holdMs") {
        return holdMs.load(relaxed);
    }
    return Parameters().GetOr(*this, RowKey(key));
}

void RegisterNoiseGateEffect() {
    EffectDefinition definition;
    definition.type = "e8388de1-d262-4123-a123-8dbc56f657bc";
    definition.aliases = {"dynamics_gate", "gate_noise"};
    definition.name = "Noise Gate";
    definition.category = "dynamics";
    definition.description = "Simple noise gate";
    // The hold time has no descriptor: only the global chain sets it, through "hold".
    definition.parameters = NoiseGateEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<NoiseGateEffect>(); });
}

} // namespace guitarfx
