#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "effects/convolution/ConvolverFft.h"

namespace guitarfx {

// One impulse response in the form a convolver runs it: the taps themselves (direct mode) or the
// transforms of its partitions. Immutable once made, so any number of convolvers share one.
struct ConvolverKernel {
    bool directMode = false;
    std::vector<float> taps;
    std::size_t partitionSize = 0;
    std::size_t partitionCount = 0;
    std::size_t binCount = 0;
    std::size_t binStride = 0;
    // Bins 0..P of each partition's 2·P-point transform, split re/im, padded to a multiple of 8.
    std::vector<float> spectraRe;
    std::vector<float> spectraIm;

    // Null for an empty response, a non-positive block size or a failed allocation.
    static std::shared_ptr<const ConvolverKernel> Make(const std::vector<float>& impulseResponse, int blockSize);
};

// One channel of convolution with one impulse response. Up to 64 taps run directly with no
// latency; longer responses run as uniformly partitioned overlap-save convolution with a
// frequency-domain delay line and a latency of exactly one partition P.
//
// The spectral products of the older partitions are known a block ahead, so they are spread over
// the calls of the block before they are needed; the call that completes a block only adds the
// newest partition and runs the transforms. This keeps the worst call short at small host blocks.
class Convolver {
public:
    static constexpr std::size_t kMaxDirectTaps = 64;

    Convolver() = default;
    Convolver(Convolver&&) noexcept = default;
    Convolver& operator=(Convolver&&) noexcept = default;
    Convolver(const Convolver&) = delete;
    Convolver& operator=(const Convolver&) = delete;

    // May allocate; replaces any earlier state. False (and silent) for an empty response, a
    // non-positive block size or a failed allocation.
    bool Init(const std::vector<float>& impulseResponse, int blockSize);
    // The same with a kernel made before, shared with other convolvers: only this convolver's
    // signal state is allocated. False (and silent) for a null kernel.
    bool Init(std::shared_ptr<const ConvolverKernel> sharedKernel);
    const std::shared_ptr<const ConvolverKernel>& Kernel() const { return kernel; }
    // Never allocates. In partitioned mode input and output must be distinct buffers.
    void Process(const float* input, float* output, int numSamples);
    // Clears the signal state, keeps the response.
    void Reset();

    // Partition spectra multiplied since Init: the work of the partitioned mode, counted so that
    // the cost of one call can be compared with another's without a clock.
    std::uint64_t SpectralProductCount() const { return spectralProducts; }

    // Latency in samples: 0 when not initialised or in direct mode, else the partition size.
    int GetLatencySamples() const { return initialized && !directMode ? static_cast<int>(partitionSize) : 0; }

    bool initialized = false;
    bool directMode = false;
    std::size_t partitionSize = 0;
    std::size_t partitionCount = 0;

private:
    void RunBlockStep();
    void AccumulateOlderPartitions(std::size_t upTo);
    void StartAfterSilentBlockStep();
    void Clear();

    std::shared_ptr<const ConvolverKernel> kernel;

    // Direct mode.
    const float* taps = nullptr; // the kernel's
    std::size_t tapCount = 0;
    std::vector<float> history; // twice the tap count, so a window of the newest samples is contiguous
    std::size_t historyPos = 0;

    // Partitioned mode: the input spectra in the layout of the kernel's.
    std::size_t binCount = 0;
    std::size_t binStride = 0;
    const float* irSpectraRe = nullptr; // the kernel's
    const float* irSpectraIm = nullptr;
    std::vector<float> inputSpectraRe, inputSpectraIm;
    std::size_t fdlIndex = 0;
    std::vector<float> inputBlock;
    std::vector<float> outputBlock;
    std::vector<float> previousInput;
    std::size_t blockPos = 0;
    std::vector<float> timeBuffer;
    std::vector<float> accumulatorRe, accumulatorIm;
    std::size_t nextPartition = 1; // next older partition to add for the coming block step
    std::uint64_t spectralProducts = 0;
    std::unique_ptr<ConvolverFft> fft;
};

// Brings impulse-response samples to another sample rate by linear interpolation. Rates less than
// 1 Hz apart leave the samples unchanged. Returns false, leaving the samples unchanged, for an
// implausible rate or a result longer than kMaxResampledLength.
bool ResampleImpulseResponse(std::vector<float>& samples, double sourceRate, double targetRate);

// The first min(length, maximumLength) samples, the last fadeLength of them falling linearly to 0.
std::vector<float> TrimImpulseResponse(const std::vector<float>& samples, std::uint64_t maximumLength,
                                       std::uint64_t fadeLength);

inline constexpr double kMinImpulseResponseRate = 1000.0;
inline constexpr double kMaxImpulseResponseRate = 1'536'000.0;
inline constexpr std::size_t kMaxResampledLength = std::size_t{1} << 25; // ~11 minutes at 48 kHz

} // namespace guitarfx
