/*
 * Turns the settings the compressors share into values an audio loop can use: smoothing factors
 * kept in atomics, and an output stage built from one reading of the mix settings. The factors
 * depend on both the rate and the times, so an accepted Prepare and a successful Set each
 * recompute them.
 */
#include "effects/dynamics/CompressorBase.h"

#include "effects/dynamics/DynamicsHelpers.h"

namespace guitarfx {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

static_assert(std::atomic<float>::is_always_lock_free);

} // namespace

CompressorBase::CompressorBase(const Table& table) : parameters(table) { parameters.ApplyDefaults(*this); }

void CompressorBase::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    UpdateCoefficients();
}

void CompressorBase::UpdateCoefficients() {
    // Written as a negation so that NaN is turned away too; the factors then keep their previous
    // values.
    if (!(sampleRate > 0.0)) {
        return;
    }
    attackCoeff.store(detail::TimeConstantCoefficient(attackMs.load(relaxed), sampleRate), relaxed);
    releaseCoeff.store(detail::TimeConstantCoefficient(releaseMs.load(relaxed), sampleRate), relaxed);
}

void CompressorBase::SetParameter(const std::string& key, double value) {
    if (parameters.Set(*this, key, value) != nullptr) {
        UpdateCoefficients();
    }
}

double CompressorBase::GetParameter(const std::string& key) const { return parameters.GetOr(*this, key); }

CompressorBase::OutputStage CompressorBase::MakeOutputStage() const {
    const float wet = mix.load(relaxed);
    const float clipAmount = softClip.load(relaxed);
    return {makeupDb.load(relaxed), wet, 1.0f - wet, clipAmount > 0.0f, SoftClipper::ForAmount(clipAmount)};
}

} // namespace guitarfx
