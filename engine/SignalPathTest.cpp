/*
 * Generates a sine in place of the input and weighs what comes out the other end, block by block.
 * Start arms the counters and raises active; each block then goes through ApplyTone, which spends
 * remainingSamples, and after the processing through MeasureOutput. When the count reaches zero,
 * active gives way to finished, which keeps the measuring going until TakeResult clears it and
 * turns the sums into RMS values.
 */
#include "engine/SignalPathTest.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace guitarfx {

bool SignalPathTest::Start(double newFrequency, double duration, double newSampleRate) {
    // Written as a negated comparison so that NaN is refused too; later divisions by the rate rely
    // on it.
    if (!(newSampleRate > 0.0))
        return false;
    // Off first, so that a block running meanwhile stops adding to the old test.
    active.store(false, std::memory_order_release);
    frequency.store(newFrequency, std::memory_order_relaxed);
    sampleRate.store(newSampleRate, std::memory_order_relaxed);
    phase.store(0.0, std::memory_order_relaxed);
    // Cycles per sample: 440 Hz at 48000 Hz advances the phase by about 0.00917.
    phaseIncrement.store(newFrequency / newSampleRate, std::memory_order_relaxed);
    toneSumSquares.store(0.0, std::memory_order_relaxed);
    // The tone replaces the live input: a test is never allowed to hold the instrument for long.
    const double samples = newSampleRate * std::min(duration, kMaxDurationSeconds);
    // A NaN, infinite or negative product becomes a zero-length test, which the next ApplyTone
    // ends at once. The 9.0e18 cap keeps the cast within the range of a 64-bit integer.
    const std::int64_t total = std::isfinite(samples) && samples > 0.0
                                   ? static_cast<std::int64_t>(std::min(samples, 9.0e18))
                                   : 0;
    totalSamples.store(total, std::memory_order_relaxed);
    remainingSamples.store(total, std::memory_order_relaxed);
    outputSumLeft.store(0.0, std::memory_order_relaxed);
    outputSumRight.store(0.0, std::memory_order_relaxed);
    startTime = std::chrono::steady_clock::now();
    finished.store(false, std::memory_order_relaxed);
    // Raised last, with release, so that a block that sees the test active also sees the values
    // stored above.
    active.store(true, std::memory_order_release);
    return true;
}

void SignalPathTest::ApplyTone(ChannelPair& input, int numSamples) {
    if (!active.load(std::memory_order_acquire))
        return;
    float* left = input.left;
    float* right = input.right;
    std::int64_t remaining = remainingSamples.load(std::memory_order_relaxed);
    if (left == nullptr) {
        // No channel to carry the tone: end the test rather than keep it running for ever.
        remainingSamples.store(0, std::memory_order_relaxed);
        active.store(false, std::memory_order_relaxed);
        finished.store(true, std::memory_order_release);
        return;
    }
    double currentPhase = phase.load(std::memory_order_relaxed);
    const double increment = phaseIncrement.load(std::memory_order_relaxed);
    double sum = 0.0;
    bool ended = false;
    for (int i = 0; i < numSamples; ++i) {
        // The tone can end inside a block; the samples after that point keep the live input.
        if (remaining < 1) {
            ended = true;
            break;
        }
        const float s = static_cast<float>(std::sin(2.0 * std::numbers::pi * currentPhase));
        currentPhase += increment;
        // Wrapping keeps the phase small, so the sine stays precise over a long tone. Subtracting
        // the floor also handles steps beyond one cycle and negative frequencies: -0.1 becomes
        // 0.9.
        if (currentPhase >= 1.0 || currentPhase < 0.0)
            currentPhase -= std::floor(currentPhase);
        left[i] = s;
        if (right != nullptr)
            right[i] = s;
        sum += static_cast<double>(s) * static_cast<double>(s);
        --remaining;
    }
    // Catches a tone whose last sample is also the block's last, which would otherwise be noticed
    // one block later.
    if (remaining < 1)
        ended = true;
    phase.store(currentPhase, std::memory_order_relaxed);
    remainingSamples.store(remaining, std::memory_order_relaxed);
    toneSumSquares.store(toneSumSquares.load(std::memory_order_relaxed) + sum, std::memory_order_relaxed);
    if (ended) {
        active.store(false, std::memory_order_relaxed);
        // Stored after the sums with release, so that the acquiring exchange in TakeResult sees
        // the complete tone energy.
        finished.store(true, std::memory_order_release);
    }
}

void SignalPathTest::MeasureOutput(const ChannelPair& output, int numSamples) {
    // Open while samples remain or a result waits. The block that plays the last tone sample
    // already has a count of zero and is let in by finished; once TakeResult clears that, summing
    // stops.
    if (remainingSamples.load(std::memory_order_relaxed) <= 0 && !finished.load(std::memory_order_acquire))
        return;
    auto sumSquares = [numSamples](const float* channel) {
        double sum = 0.0;
        for (int i = 0; i < numSamples; ++i)
            sum += static_cast<double>(channel[i]) * static_cast<double>(channel[i]);
        return sum;
    };
    if (output.left != nullptr)
        outputSumLeft.store(outputSumLeft.load(std::memory_order_relaxed) + sumSquares(output.left),
                            std::memory_order_relaxed);
    if (output.right != nullptr)
        outputSumRight.store(outputSumRight.load(std::memory_order_relaxed) + sumSquares(output.right),
                             std::memory_order_relaxed);
}

std::optional<SignalPathTest::Result> SignalPathTest::TakeResult() {
    // Testing and clearing in one step hands each result out once.
    if (!finished.exchange(false, std::memory_order_acq_rel))
        return std::nullopt;
    Result result;
    result.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    result.sampleRate = sampleRate.load(std::memory_order_relaxed);
    result.frequency = frequency.load(std::memory_order_relaxed);
    const std::int64_t total = totalSamples.load(std::memory_order_relaxed);
    result.duration = static_cast<double>(total) / result.sampleRate;
    if (total >= 1) {
        // The output is divided by the tone's length although its tail is summed as well, so a
        // long reverb raises the output RMS rather than diluting it.
        const double count = static_cast<double>(total);
        result.inputRms = std::sqrt(toneSumSquares.load(std::memory_order_relaxed) / count);
        result.outputRmsLeft = std::sqrt(outputSumLeft.load(std::memory_order_relaxed) / count);
        result.outputRmsRight = std::sqrt(outputSumRight.load(std::memory_order_relaxed) / count);
    }
    // One channel above 0.001, which is -60 dB relative to full scale, is enough. A zero-length
    // test keeps both values at 0 and does not pass.
    result.passed = result.outputRmsLeft > 0.001 || result.outputRmsRight > 0.001;
    return result;
}

} // namespace guitarfx
