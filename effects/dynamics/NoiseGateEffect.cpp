#include "effects/dynamics/NoiseGateEffect.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

static_assert(std::atomic<double>::is_always_lock_free);

// A lower bound with no upper one; a value that is not a number becomes the bound.
double AtLeast(double value, double lowest) { return value > lowest ? value : lowest; }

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
    if (!(samples > 0.0)) {
        return 0;
    }
    // A hold beyond the int range (over 13 hours at 44.1 kHz) would wrap to a negative count.
    constexpr double longest = static_cast<double>(std::numeric_limits<int>::max());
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
    float* outLeft = inLeft != nullptr ? output->left : nullptr;
    float* outRight = inRight != nullptr ? output->right : nullptr;

    const double rate = sampleRate;
    if (!(rate > 0.0)) {
        if (outLeft != nullptr && outLeft != inLeft) {
            std::copy_n(inLeft, numSamples, outLeft);
        }
        if (outRight != nullptr && outRight != inRight) {
            std::copy_n(inRight, numSamples, outRight);
        }
        return;
    }

    const auto threshold = static_cast<float>(std::pow(10.0, thresholdDb.load(relaxed) * 0.05));
    const auto attack = static_cast<float>(std::exp(-1000.0 / (rate * attackMs.load(relaxed))));
    const auto release = static_cast<float>(std::exp(-1000.0 / (rate * releaseMs.load(relaxed))));
    const int holdLength = HoldSamples(rate, holdMs.load(relaxed));

    float env = envelope;
    int hold = holdCounter;
    for (int i = 0; i < numSamples; ++i) {
        const float left = inLeft != nullptr ? inLeft[i] : 0.0f;
        const float right = inRight != nullptr ? inRight[i] : 0.0f;
        const float x = std::max(std::fabs(left), std::fabs(right));
        const float c = x > env ? attack : release;
        env = x - x * c + c * env;

        float gain = 0.0f;
        if (env > threshold) {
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

void NoiseGateEffect::SetParameter(const std::string& key, double value) {
    if (key == "threshold" || key == "thresholdDb") {
        // No range: any level is a valid threshold. A NaN would keep the gate shut for good.
        thresholdDb.store(std::isnan(value) ? -80.0 : value, relaxed);
    } else if (key == "attack" || key == "attackMs") {
        attackMs.store(AtLeast(value, 0.1), relaxed);
    } else if (key == "hold" || key == "holdMs") {
        holdMs.store(AtLeast(value, 0.0), relaxed);
    } else if (key == "release" || key == "releaseMs") {
        releaseMs.store(AtLeast(value, 1.0), relaxed);
    }
}

double NoiseGateEffect::GetParameter(const std::string& key) const {
    if (key == "threshold" || key == "thresholdDb") {
        return thresholdDb.load(relaxed);
    }
    if (key == "attack" || key == "attackMs") {
        return attackMs.load(relaxed);
    }
    if (key == "hold" || key == "holdMs") {
        return holdMs.load(relaxed);
    }
    if (key == "release" || key == "releaseMs") {
        return releaseMs.load(relaxed);
    }
    return 0.0;
}

void RegisterNoiseGateEffect() {
    EffectDefinition definition;
    definition.type = "e8388de1-d262-4123-a123-8dbc56f657bc";
    definition.aliases = {"dynamics_gate", "gate_noise"};
    definition.name = "Noise Gate";
    definition.category = "dynamics";
    definition.description = "Simple noise gate";
    // The hold time has no descriptor: only the global chain sets it, through "hold".
    definition.parameters = {
        {"thresholdDb", "Threshold", -60.0, -80.0, 0.0, "dB", "", false, 0.0, {}},
        {"attackMs", "Attack", 1.0, 0.1, 50.0, "ms", "", false, 0.0, {}},
        {"releaseMs", "Release", 50.0, 1.0, 500.0, "ms", "", false, 0.0, {}},
    };
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<NoiseGateEffect>(); });
}

} // namespace guitarfx
