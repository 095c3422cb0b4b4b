/*
 * Convolves a sample stream with an impulse response, tap by tap or by partitioned spectra, and
 * holds the helpers that resample and trim responses. Make transforms the response once; Init
 * keeps that kernel alive and points into its data. In partitioned mode Process plays outputBlock
 * while filling inputBlock and gathers the older partitions' products in the accumulator, then
 * RunBlockStep adds the newest spectrum and transforms back. fdlIndex, nextPartition and blockPos
 * describe one shared position, so Init and Reset set them together through
 * StartAfterSilentBlockStep.
 */
#include "effects/convolution/Convolver.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace guitarfx {

namespace {

// Gives the smallest power of two from 256 to 2048 that holds a block: 64 gives 256, 480 gives
// 512. Blocks above 2048 still get 2048, and Process then runs several block steps in one call.
std::size_t PartitionSizeFor(int blockSize) {
    std::size_t size = 256;
    while (size < static_cast<std::size_t>(blockSize) && size < 2048) {
        size *= 2;
    }
    return size;
}

} // namespace

// The raw pointers are nulled along with the kernel they point into. Buffers not emptied here are
// assigned afresh by Init, and until then the false initialized flag keeps Process and Reset away
// from them.
void Convolver::Clear() {
    initialized = false;
    directMode = false;
    partitionSize = partitionCount = binCount = binStride = 0;
    kernel.reset();
    taps = nullptr;
    tapCount = 0;
    history.clear();
    irSpectraRe = irSpectraIm = nullptr;
    inputSpectraRe.clear();
    inputSpectraIm.clear();
    fft.reset();
    spectralProducts = 0;
}

std::shared_ptr<const ConvolverKernel> ConvolverKernel::Make(const std::vector<float>& impulseResponse, int blockSize) {
    if (impulseResponse.empty() || blockSize <= 0) {
        return nullptr;
    }
    try {
        auto kernel = std::make_shared<ConvolverKernel>();
        if (impulseResponse.size() <= Convolver::kMaxDirectTaps) {
            kernel->directMode = true;
            kernel->taps = impulseResponse;
            return kernel;
        }
        const std::size_t p = PartitionSizeFor(blockSize);
        const std::size_t length = impulseResponse.size();
        kernel->partitionSize = p;
        // Rounds up so that a partial last partition counts: 1000 taps at P = 256 give 1255 / 256
        // = 4.
        kernel->partitionCount = (length + p - 1) / p;
        kernel->binCount = p + 1;
        // For P = 256 the 257 bins are padded to a stride of 264.
        kernel->binStride = (kernel->binCount + 7) / 8 * 8;
        const ConvolverFft fft(p);
        const std::size_t spectraSize = kernel->partitionCount * kernel->binStride;
        kernel->spectraRe.assign(spectraSize, 0.0f);
        kernel->spectraIm.assign(spectraSize, 0.0f);
        std::vector<float> timeBuffer(2 * p, 0.0f);
        for (std::size_t part = 0; part < kernel->partitionCount; ++part) {
            // The second half must be zero, so that circular wrap-around spoils only the half of
            // the output that RunBlockStep discards. Clearing also keeps an earlier partition's
            // samples out of a shorter last one.
            std::fill(timeBuffer.begin(), timeBuffer.end(), 0.0f);
            const std::size_t begin = part * p;
            const std::size_t end = std::min(begin + p, length);
            std::copy(impulseResponse.begin() + static_cast<std::ptrdiff_t>(begin),
                      impulseResponse.begin() + static_cast<std::ptrdiff_t>(end), timeBuffer.begin());
            fft.ForwardReal(timeBuffer.data(), &kernel->spectraRe[part * kernel->binStride],
                            &kernel->spectraIm[part * kernel->binStride]);
        }
        return kernel;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool Convolver::Init(const std::vector<float>& impulseResponse, int blockSize) {
    return Init(ConvolverKernel::Make(impulseResponse, blockSize));
}

bool Convolver::Init(std::shared_ptr<const ConvolverKernel> sharedKernel) {
    // The parameter is a copy of the pointer, so even this convolver's own Kernel() can be passed
    // in and outlives the clearing.
    Clear();
    if (sharedKernel == nullptr) {
        return false;
    }
    try {
        if (sharedKernel->directMode) {
            tapCount = sharedKernel->taps.size();
            taps = sharedKernel->taps.data();
            history.assign(tapCount * 2, 0.0f);
            historyPos = 0;
            directMode = true;
        } else {
            const std::size_t p = sharedKernel->partitionSize;
            partitionSize = p;
            partitionCount = sharedKernel->partitionCount;
            binCount = sharedKernel->binCount;
            binStride = sharedKernel->binStride;
            irSpectraRe = sharedKernel->spectraRe.data();
            irSpectraIm = sharedKernel->spectraIm.data();
            fft = std::make_unique<ConvolverFft>(p);
            inputSpectraRe.assign(sharedKernel->spectraRe.size(), 0.0f);
            inputSpectraIm.assign(sharedKernel->spectraIm.size(), 0.0f);
            timeBuffer.assign(2 * p, 0.0f);
            accumulatorRe.assign(binStride, 0.0f);
            accumulatorIm.assign(binStride, 0.0f);
            inputBlock.assign(p, 0.0f);
            outputBlock.assign(p, 0.0f);
            previousInput.assign(p, 0.0f);
            StartAfterSilentBlockStep();
        }
        // Moving the pointer does not move the kernel, so the addresses taken above stay valid.
        // The initialized flag is set last, after every allocation has succeeded.
        kernel = std::move(sharedKernel);
        initialized = true;
        return true;
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
}

// Leaves spectralProducts alone, because it counts from Init.
void Convolver::Reset() {
    if (!initialized) {
        return;
    }
    if (directMode) {
        std::fill(history.begin(), history.end(), 0.0f);
        historyPos = 0;
        return;
    }
    std::fill(inputSpectraRe.begin(), inputSpectraRe.end(), 0.0f);
    std::fill(inputSpectraIm.begin(), inputSpectraIm.end(), 0.0f);
    std::fill(accumulatorRe.begin(), accumulatorRe.end(), 0.0f);
    std::fill(accumulatorIm.begin(), accumulatorIm.end(), 0.0f);
    std::fill(inputBlock.begin(), inputBlock.end(), 0.0f);
    std::fill(outputBlock.begin(), outputBlock.end(), 0.0f);
    std::fill(previousInput.begin(), previousInput.end(), 0.0f);
    StartAfterSilentBlockStep();
}

// A fresh convolver's first block step would run on silence and give silence, with every older
// partition at once: a first call several times as costly as any later one. Its result is known,
// so the convolver starts as that step left it (the newest spectrum, all zeros, at slot 0).
void Convolver::StartAfterSilentBlockStep() {
    // The modulo covers a single partition, where 1 % 1 gives slot 0 again. Make never produces a
    // partitioned kernel with a count of 0.
    fdlIndex = 1 % partitionCount;
    nextPartition = 1;
    blockPos = 0;
}

// Adds partitions nextPartition..upTo-1 for the coming block. Partition p meets the input
// spectrum p blocks older than the coming one; the coming one will sit at fdlIndex.
void Convolver::AccumulateOlderPartitions(std::size_t upTo) {
    const std::size_t k = partitionCount;
    for (; nextPartition < upTo; ++nextPartition, ++spectralProducts) {
        // Adding k first keeps the unsigned difference from wrapping. With k = 4 and fdlIndex = 1,
        // partitions 1, 2 and 3 read slots 0, 3 and 2, going back one block each time.
        const std::size_t slot = (k + fdlIndex - nextPartition) % k;
        ComplexMultiplyAccumulate(accumulatorRe.data(), accumulatorIm.data(), &inputSpectraRe[slot * binStride],
                                  &inputSpectraIm[slot * binStride], irSpectraRe + nextPartition * binStride,
                                  irSpectraIm + nextPartition * binStride, binCount);
    }
}

void Convolver::RunBlockStep() {
    const std::size_t p = partitionSize;
    std::copy(previousInput.begin(), previousInput.end(), timeBuffer.begin());
    std::copy(inputBlock.begin(), inputBlock.end(), timeBuffer.begin() + static_cast<std::ptrdiff_t>(p));
    // The finished block becomes the previous one without a copy. The old samples now in
    // inputBlock are all overwritten before the next step.
    std::swap(previousInput, inputBlock);

    float* newestRe = &inputSpectraRe[fdlIndex * binStride];
    float* newestIm = &inputSpectraIm[fdlIndex * binStride];
    fft->ForwardReal(timeBuffer.data(), newestRe, newestIm);

    // Finishes whatever older partitions remain. Coming from Process there are none, since a full
    // block has already brought nextPartition to partitionCount.
    AccumulateOlderPartitions(partitionCount);
    ComplexMultiplyAccumulate(accumulatorRe.data(), accumulatorIm.data(), newestRe, newestIm, irSpectraRe,
                              irSpectraIm, binCount);
    ++spectralProducts;
    // Moves on only after all products are done, because the slots above are reckoned from
    // fdlIndex.
    fdlIndex = (fdlIndex + 1) % partitionCount;

    fft->InverseReal(accumulatorRe.data(), accumulatorIm.data(), timeBuffer.data());
    const float scale = 1.0f / static_cast<float>(2 * p);
    for (std::size_t i = 0; i < p; ++i) {
        // Only the second half is valid linear convolution; the first half holds the wrap-around
        // of overlap-save.
        const float v = timeBuffer[p + i] * scale;
        // The finite test is needed because a NaN would pass through clamp unchanged.
        outputBlock[i] = std::isfinite(v) ? std::clamp(v, -100.0f, 100.0f) : 0.0f;
    }
    // The next block's older products are added to these sums during the coming calls, so they
    // must start from zero.
    std::fill(accumulatorRe.begin(), accumulatorRe.end(), 0.0f);
    std::fill(accumulatorIm.begin(), accumulatorIm.end(), 0.0f);
    nextPartition = 1;
    blockPos = 0;
}

void Convolver::Process(const float* input, float* output, int numSamples) {
    if (!initialized || input == nullptr) {
        if (output != nullptr && numSamples > 0) {
            std::fill_n(output, numSamples, 0.0f);
        }
        return;
    }
    if (output == nullptr || numSamples <= 0) {
        return;
    }
    const auto n = static_cast<std::size_t>(numSamples);
    if (directMode) {
        // The newest sample is written twice, so the tapCount newest samples are always contiguous.
        const std::size_t length = tapCount;
        for (std::size_t i = 0; i < n; ++i) {
            // With three taps and historyPos 0, the sample goes to slots 0 and 3, and the window
            // reads slots 3, 2 and 1: the newest sample and the two before it.
            history[historyPos] = input[i];
            history[historyPos + length] = input[i];
            const float* window = &history[historyPos + length]; // window[-j] = x[t-j]
            // Four separate sums do not wait on each other's additions; taps left over after the
            // groups of four go into sum0.
            float sum0 = 0.0f, sum1 = 0.0f, sum2 = 0.0f, sum3 = 0.0f;
            std::size_t j = 0;
            for (; j + 4 <= length; j += 4) {
                sum0 += window[-static_cast<std::ptrdiff_t>(j)] * taps[j];
                sum1 += window[-static_cast<std::ptrdiff_t>(j + 1)] * taps[j + 1];
                sum2 += window[-static_cast<std::ptrdiff_t>(j + 2)] * taps[j + 2];
                sum3 += window[-static_cast<std::ptrdiff_t>(j + 3)] * taps[j + 3];
            }
            for (; j < length; ++j) {
                sum0 += window[-static_cast<std::ptrdiff_t>(j)] * taps[j];
            }
            output[i] = (sum0 + sum1) + (sum2 + sum3);
            historyPos = (historyPos + 1) % length;
        }
        return;
    }

    const std::size_t p = partitionSize;
    std::size_t i = 0;
    while (i < n) {
        // A full block is transformed only when another sample arrives, so the step falls at the
        // start of the following chunk, often in the next call.
        if (blockPos >= p) {
            RunBlockStep();
        }
        const std::size_t chunk = std::min(n - i, p - blockPos);
        // Output first: input and output may not be the same memory.
        std::copy_n(&outputBlock[blockPos], chunk, output + i);
        std::copy_n(input + i, chunk, &inputBlock[blockPos]);
        blockPos += chunk;
        i += chunk;
        // Keep the older-partition work in step with the block's progress.
        const std::size_t older = partitionCount - 1;
        // With 5 partitions, P = 256 and blockPos = 64 the limit is 1 + 4 * 64 / 256 = 2, so
        // partition 1 is done. At blockPos = 256 it is 5, which covers them all.
        AccumulateOlderPartitions(1 + older * blockPos / p);
    }
}

bool ResampleImpulseResponse(std::vector<float>& samples, double sourceRate, double targetRate) {
    const double difference = std::fabs(sourceRate - targetRate);
    if (difference < 1.0) {
        return true;
    }
    const auto plausible = [](double rate) {
        return rate >= kMinImpulseResponseRate && rate <= kMaxImpulseResponseRate;
    };
    // NaN rates, or two infinite ones of the same sign, give a NaN difference, which slips past
    // the comparison above and is caught here.
    if (std::isnan(difference) || !plausible(sourceRate) || !plausible(targetRate)) {
        return false;
    }
    if (samples.empty()) {
        return true;
    }
    const double ratio = targetRate / sourceRate;
    const double newLength = std::ceil(static_cast<double>(samples.size()) * ratio);
    // Compared as a double, before the cast and the allocation, so an excessive length reaches
    // neither.
    if (newLength > static_cast<double>(kMaxResampledLength)) {
        return false;
    }
    const auto m = static_cast<std::size_t>(newLength);
    std::vector<float> out(m, 0.0f);
    const double step = 1.0 / ratio;
    const std::size_t last = samples.size() - 1;
    for (std::size_t i = 0; i < m; ++i) {
        const double q = static_cast<double>(i) * step;
        // Going from 44100 to 48000 Hz, 1000 samples become 1089. The last output falls at about
        // 999.6, where both indices are held at 999 and the final sample is repeated.
        const auto k = std::min(static_cast<std::size_t>(q), last);
        const double f = q - static_cast<double>(k);
        const std::size_t k2 = std::min(k + 1, last);
        out[i] = static_cast<float>(samples[k] * (1.0 - f) + samples[k2] * f);
    }
    samples = std::move(out);
    return true;
}

std::vector<float> TrimImpulseResponse(const std::vector<float>& samples, std::uint64_t maximumLength,
                                       std::uint64_t fadeLength) {
    if (samples.empty() || maximumLength == 0) {
        return {};
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(samples.size(), maximumLength));
    std::vector<float> trimmed(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    // A fade longer than the kept part is shortened to cover exactly that part.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, fadeLength));
    // A fade of one sample would divide by zero, so it leaves the samples as they are.
    if (k > 1) {
        const float denominator = static_cast<float>(k - 1);
        for (std::size_t i = 0; i < k; ++i) {
            // With k = 5 the factors are 1, 0.75, 0.5, 0.25 and 0, so the fade starts at full
            // level and the last sample is silent.
            trimmed[n - k + i] *= static_cast<float>(k - 1 - i) / denominator;
        }
    }
    return trimmed;
}

} // namespace guitarfx
