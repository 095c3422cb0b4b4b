/*
 * Limits a stereo pair sample by sample with one shared gain, which falls at once when the louder
 * channel needs it and otherwise creeps back toward unity. A final clamp or soft clip then catches
 * what the recovering gain lets through. The gain persists between blocks until Reset; the release
 * factor comes from the rate and the release time, so both Prepare and SetParameter refresh it.
 */
#include "effects/dynamics/LimiterEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "effects/dsp/SoftClipper.h"
#include "effects/dynamics/DynamicsHelpers.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

} // namespace

void LimiterEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // Stored before the update, which derives the factor from it.
    limiterSampleRate = newSampleRate;
    UpdateReleaseCoefficient();
}

void LimiterEffect::Reset() { currentGain = 1.0f; }

void LimiterEffect::UpdateReleaseCoefficient() {
    // At 50 ms and 44100 Hz the time constant spans 2205 samples, giving a factor near 0.00045. A
    // factor of 0 would hold a lowered gain where it is.
    const float coefficient =
        limiterSampleRate > 0.0 ? detail::TimeConstantCoefficient(releaseMs.load(relaxed), limiterSampleRate)
                                : 0.0f;
    releaseCoeff.store(coefficient, relaxed);
}

void LimiterEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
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

    const auto ceiling = static_cast<float>(std::pow(10.0, ceilingDb.load(relaxed) * 0.05));
    // The floor keeps the inverse finite should the ceiling be vanishingly small.
    const float scale = std::max(ceiling, 1e-6f);
    const float inverseScale = 1.0f / scale;
    const float clipAmount = softClip.load(relaxed);
    const bool clipping = clipAmount > 0.0f;
    const SoftClipper clipper = SoftClipper::ForAmount(clipAmount);

    // The curve works on the signal scaled to the ceiling; a sample under the knee is left as it
    // is rather than scaled there and back.
    auto softLimit = [&](float y) {
        // In scaled units the ceiling is 1: with a ceiling of 0.5, a sample of 0.4 is compared
        // with the knee as 0.8.
        const float scaled = y * inverseScale;
        return std::fabs(scaled) > clipper.knee ? clipper.Apply(scaled) * scale : y;
    };

    float gain = currentGain;
    for (int i = 0; i < numSamples; ++i) {
        const float left = inLeft != nullptr ? inLeft[i] : 0.0f;
        const float right = inRight != nullptr ? inRight[i] : 0.0f;
        const float peak = std::max(std::fabs(left), std::fabs(right));

        // A ceiling of 0.5 and a peak of 2 ask for a gain of 0.25.
        const float target = (peak > ceiling && peak > 1e-12f) ? ceiling / peak : 1.0f;
        if (target < gain) {
            gain = target;
        } else {
            // Recovery heads for 1, not for the target, even while the signal stays loud: at
            // ceiling 0.5, gain 0.5 and a steady peak of 1, a factor of 0.01 lifts the gain to
            // 0.505, and the clamp below trims the resulting 0.505 back to 0.5.
            gain += releaseCoeff.load(relaxed) * (1.0f - gain);
        }

        float yLeft = gain * left;
        float yRight = gain * right;
        // The recovery may leave the gain above what this sample needs: the output stage
        // still holds it at the ceiling.
        if (clipping) {
            yLeft = softLimit(yLeft);
            yRight = softLimit(yRight);
        } else {
            yLeft = std::clamp(yLeft, -ceiling, ceiling);
            yRight = std::clamp(yRight, -ceiling, ceiling);
        }
        if (outLeft != nullptr) {
            outLeft[i] = yLeft;
        }
        if (outRight != nullptr) {
            outRight[i] = yRight;
        }
    }
    currentGain = gain;
}

const LimiterEffect::Table& LimiterEffect::Parameters() {
    static const Table table{
        {MakeParameterRow("ceiling", "Ceiling", -0.1, -24.0, 0.0, "dB"), &LimiterEffect::ceilingDb},
        {MakeParameterRow("release", "Release", 50.0, 1.0, 500.0, "ms"), &LimiterEffect::releaseMs},
        {detail::MakeSoftClipRow(), &LimiterEffect::softClip},
    };
    return table;
}

void LimiterEffect::SetParameter(const std::string& key, double value) {
    if (Parameters().Set(*this, key, value) != nullptr) {
        UpdateReleaseCoefficient();
    }
}

double LimiterEffect::GetParameter(const std::string& key) const { return Parameters().GetOr(*this, key); }

void RegisterLimiterEffect() {
    EffectDefinition definition;
    definition.type = "f4094126-b5de-4c5d-8d05-d56bd8c312d1";
    // The alias, not the type, is the string GetTypeId returns.
    definition.aliases = {"limiter_brickwall"};
    definition.name = "Brickwall Limiter";
    definition.category = "dynamics";
    definition.description = "Instant-attack limiter with adjustable ceiling";
    definition.parameters = LimiterEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<LimiterEffect>(); });
}

} // namespace guitarfx
