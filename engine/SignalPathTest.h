#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/EffectProcessor.h"

namespace guitarfx {

// A full-scale sine that replaces the live input for a set time, with the energy of the tone and
// of the output it produced, so that a check can tell whether sound passes the whole chain.
//
// Threads: Start and TakeResult on the message thread, ApplyTone and MeasureOutput on the audio
// thread. What both touch is atomic; the audio thread sums a block locally and stores once.
class SignalPathTest {
public:
    // Longest tone a test plays, in seconds.
    static constexpr double kMaxDurationSeconds = 60.0;

    struct Result {
        double sampleRate = 0.0;
        double frequency = 0.0;
        double duration = 0.0; // seconds
        double elapsed = 0.0;  // seconds from Start to TakeResult
        double inputRms = 0.0;
        double outputRmsLeft = 0.0;
        double outputRmsRight = 0.0;
        bool passed = false;
    };

    // False, with nothing changed, when the sample rate is not above 0. Restarts a running test.
    bool Start(double frequency, double duration, double sampleRate);
    bool IsActive() const { return active.load(std::memory_order_acquire); }
    bool IsFinished() const { return finished.load(std::memory_order_acquire); }

    // Before the engine: the tone replaces both input channels while the test runs. A one-channel
    // input gets the tone in its one channel, so that such a test still ends.
    void ApplyTone(ChannelPair& input, int numSamples);
    // After the engine, before any click: sums the output while the tone plays and until the result
    // has been taken, so that delay and reverb tails count.
    void MeasureOutput(const ChannelPair& output, int numSamples);

    // The result once the tone has run out; empty otherwise. Clears the finished state.
    std::optional<Result> TakeResult();

private:
    std::atomic<bool> active{false};
    std::atomic<bool> finished{false};
    std::atomic<double> frequency{0.0};
    std::atomic<double> sampleRate{0.0};
    std::atomic<double> phase{0.0}; // cycles, 0 <= phase < 1
    std::atomic<double> phaseIncrement{0.0};
    std::atomic<std::int64_t> remainingSamples{0};
    std::atomic<std::int64_t> totalSamples{0};
    std::atomic<double> toneSumSquares{0.0};
    std::atomic<double> outputSumLeft{0.0};
    std::atomic<double> outputSumRight{0.0};
    std::chrono::steady_clock::time_point startTime{};
};

} // namespace guitarfx
