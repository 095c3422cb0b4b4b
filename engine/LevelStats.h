#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace guitarfx {

// One meter reading.
struct LevelStats {
    double peak = 0.0;
    double rms = 0.0; // over all measured samples of both channels
    std::int32_t clipCount = 0; // samples whose magnitude exceeds 1.0
};

// A meter the audio thread writes and the message thread reads. Each member is stored whole; a
// reader may see members of two different blocks.
struct AtomicLevelStats {
    std::atomic<double> peak{0.0};
    std::atomic<double> rms{0.0};
    std::atomic<std::int32_t> clipCount{0};

    void Store(const LevelStats& levels) {
        peak.store(levels.peak, std::memory_order_relaxed);
        rms.store(levels.rms, std::memory_order_relaxed);
        clipCount.store(levels.clipCount, std::memory_order_relaxed);
    }
    LevelStats Load() const {
        return {peak.load(std::memory_order_relaxed), rms.load(std::memory_order_relaxed),
                clipCount.load(std::memory_order_relaxed)};
    }
};

// Processing figures of one graph or of the whole mixer. Member names are the published keys.
struct PerformanceStats {
    double totalProcessingTimeUs = 0.0;
    double realTimeUs = 0.0;
    double dspLoadPercent = 0.0;
    std::map<std::string, double> nodeProcessingTimesUs;
    std::map<std::string, double> scopedNodeProcessingTimesUs;
    std::map<std::string, std::int32_t> nodeLatencySamples;
    std::map<std::string, std::int32_t> scopedNodeLatencySamples;
};

// Either pointer may be null (that channel is left out). One pass, no allocation.
LevelStats MeasureLevels(const float* left, const float* right, int numSamples);

} // namespace guitarfx
