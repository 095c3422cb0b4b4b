/*
 * Cuts each channel's input ring into windowed frames, turns them into half-bin spectra and
 * overlap-adds the inverse transforms into an output ring. A second ring, shared by the channels,
 * sums the window products that reached each slot, and reading divides by it, which cancels both
 * window and FFT gain. Configure comes first. For each frame, channel 0 has to be synthesised
 * exactly once, as it updates the shared products. Output must be read before MoveOutput clears
 * it.
 */
#include "effects/pitch/SpectralStft.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "effects/pitch/SpectralWindows.h"

namespace guitarfx {

namespace {

// Weight of an output slot no frame has reached yet: tiny, never zero, so a read stays finite.
const float kAlmostZero = std::bit_cast<float>(std::uint32_t{0x0DA24260});

// Starts at the centre and stays there on a tie, so a flat window or one with two equal middle
// values gives n/2.
std::size_t PeakIndex(const AlignedVector<float>& window) {
    const std::size_t n = window.size();
    std::size_t peak = n / 2;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(window[peak] >= window[i])) {
            peak = i;
        }
    }
    return peak;
}

} // namespace

void SpectralStft::Configure(std::size_t newChannels, std::size_t newBlockSamples, std::size_t extraInputHistory,
                             std::size_t newIntervalSamples) {
    channels = newChannels;
    blockSamples = std::max<std::size_t>(newBlockSamples, 1);
    // Two roundings up give a quarter of the block, so the FFT is never shorter than the block and
    // is a multiple of 4. A block of 4410 gives 2205, then 1103, then 4 · 1280 = 5120.
    const std::size_t half = (blockSamples + 1) / 2;
    const std::size_t quarter = (half + 1) / 2;
    fftSamples = 4 * SpectralRealFft::FastSizeAbove(quarter);
    fft.Resize(fftSamples);
    bins = fftSamples / 2;
    // The extra history lets Analyse reach a frame that ends up to that many samples back.
    inputLength = blockSamples + extraInputHistory;
    inputRing.assign(channels * inputLength, 0.0f);
    outputRing.assign(channels * blockSamples, 0.0f);
    windowProducts.assign(blockSamples, 0.0f);
    spectrum.assign(channels * bins, SpectralComplex{});
    timeBuffer.assign(fftSamples, 0.0f);
    analysisWindow.assign(blockSamples, 0.0f);
    synthesisWindow.assign(blockSamples, 0.0f);
    // An interval longer than the block would leave gaps that no frame covers, hence the clamp.
    // Reset needs the windows and interval set here, so it comes after.
    DesignWindows(std::clamp<std::size_t>(newIntervalSamples, 1, blockSamples));
    Reset(1.0f);
}

// Kaiser window with β from the overlap, scaled so that the squared windows of all frames
// overlapping a sample sum to one per phase (perfect reconstruction with equal windows).
void SpectralStft::DesignWindows(std::size_t interval) {
    intervalSamples = interval;
    const std::size_t n = blockSamples;
    const double overlap = static_cast<double>(n) / static_cast<double>(interval);
    double width = overlap + 8.0 / ((overlap + 3.0) * (overlap + 3.0)) + 0.25 * std::max(3.0 - overlap, 0.0);
    // Keeps the square root's argument from going negative. An overlap of 1 gives exactly 1 + 0.5
    // + 0.5 = 2 and so β = 0, while an overlap of 4 gives about 4.16 and β ≈ 5.74.
    width = std::max(width, 2.0);
    const double beta = std::numbers::pi * std::sqrt(width * width / 4.0 - 1.0);
    KaiserWindow(synthesisWindow.data(), n, beta);
    // Samples one interval apart are the ones that meet in the same output sample. With n = 8 and
    // interval 2, phase 0 covers 0, 2, 4 and 6.
    for (std::size_t phase = 0; phase < interval && phase < n; ++phase) {
        double sum = 0.0;
        for (std::size_t i = phase; i < n; i += interval) {
            sum += static_cast<double>(synthesisWindow[i]) * synthesisWindow[i];
        }
        if (sum > 0.0) {
            const double scale = 1.0 / std::sqrt(sum);
            for (std::size_t i = phase; i < n; i += interval) {
                synthesisWindow[i] = static_cast<float>(synthesisWindow[i] * scale);
            }
        }
    }
    analysisWindow = synthesisWindow;
    // Taken after scaling, which can move the peak.
    analysisOffset = PeakIndex(analysisWindow);
    synthesisOffset = PeakIndex(synthesisWindow);
}

void SpectralStft::Reset(float productWeight) {
    // WriteInput and Analyse reduce this modulo inputLength, so it may equal the ring length when
    // there is no extra history.
    inputPos = blockSamples;
    outputPos = 0;
    std::fill(inputRing.begin(), inputRing.end(), 0.0f);
    std::fill(outputRing.begin(), outputRing.end(), 0.0f);
    std::fill(spectrum.begin(), spectrum.end(), SpectralComplex{});
    std::fill(windowProducts.begin(), windowProducts.end(), 0.0f);
    AddWindowProducts();
    // Each slot gathers the frames that would overlap it in a running stream.
    if (blockSamples > intervalSamples) {
        // Runs downwards so that slot i + interval is already a finished sum. With block 8 and
        // interval 2, slot 0 ends up with products 0, 2, 4 and 6, and slot 6 with its own alone.
        for (std::size_t i = blockSamples - intervalSamples; i-- > 0;) {
            windowProducts[i] += windowProducts[i + intervalSamples];
        }
    }
    for (float& product : windowProducts) {
        // The small term keeps the divisor above zero even for a weight of 0.
        product = productWeight * product + 1e-30f;
    }
    MoveOutput(intervalSamples);
}

void SpectralStft::WriteInput(std::size_t channel, std::size_t offset, std::size_t count, const float* samples) {
    float* ring = inputRing.data() + channel * inputLength;
    std::size_t position = (inputPos + offset) % inputLength;
    while (count > 0) {
        // Copies up to the end of the ring, then goes on from 0: 5 samples at position 8 of a ring
        // of 10 go in as 2 and 3.
        const std::size_t run = std::min(count, inputLength - position);
        std::copy_n(samples, run, ring + position);
        samples += run;
        count -= run;
        position = 0;
    }
}

void SpectralStft::AddWindowProducts() {
    const auto d = static_cast<std::ptrdiff_t>(synthesisOffset) - static_cast<std::ptrdiff_t>(analysisOffset);
    const auto n = static_cast<std::ptrdiff_t>(blockSamples);
    // The forward and inverse FFT together multiply by fftSamples. Putting that in the weight lets
    // ReadOutput remove it.
    const float scale = static_cast<float>(fftSamples);
    // The limits keep both i and i − d inside the block when the two peaks differ.
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(d, 0); i < std::min(n + d, n); ++i) {
        std::size_t slot = outputPos + static_cast<std::size_t>(i);
        if (slot >= blockSamples) {
            slot -= blockSamples;
        }
        windowProducts[slot] += analysisWindow[static_cast<std::size_t>(i - d)] * synthesisWindow[i] * scale;
    }
}

void SpectralStft::Analyse(std::size_t channel, std::size_t offset) {
    const float* ring = inputRing.data() + channel * inputLength;
    const std::size_t a = analysisOffset;
    // The frame ends offset samples before inputPos. Adding the ring length twice keeps the
    // unsigned sum from going below zero: ring 10, block 8, inputPos 3 and offset 1 give 14, so
    // position 4.
    std::size_t position = (inputPos + 2 * inputLength - blockSamples - offset) % inputLength;
    float* time = timeBuffer.data();
    for (std::size_t i = 0; i < blockSamples; ++i) {
        const float v = ring[position] * analysisWindow[i];
        // Puts the window's peak at time 0, so the samples before it wrap to the end of the
        // buffer.
        if (i < a) {
            time[fftSamples - a + i] = -v; // the half-bin grid makes the extension antiperiodic
        } else {
            time[i - a] = v;
        }
        if (++position == inputLength) {
            position = 0;
        }
    }
    // The buffer is reused for each frame, so the gap between the two parts must be cleared of old
    // samples.
    std::fill(time + (blockSamples - a), time + (fftSamples - a), 0.0f);
    fft.Forward(time, Spectrum(channel));
}

void SpectralStft::Synthesise(std::size_t channel) {
    // The products are shared by the channels, so adding them for each one would make the divisor
    // too large.
    if (channel == 0) {
        AddWindowProducts();
    }
    float* time = timeBuffer.data();
    fft.Inverse(Spectrum(channel), time);
    float* ring = outputRing.data() + channel * blockSamples;
    const std::size_t s = synthesisOffset;
    std::size_t slot = outputPos;
    for (std::size_t i = 0; i < blockSamples; ++i) {
        // Undoes the rotation and the sign change made in Analyse.
        const float v = i < s ? -time[fftSamples - s + i] : time[i - s];
        ring[slot] += v * synthesisWindow[i];
        if (++slot == blockSamples) {
            slot = 0;
        }
    }
}

void SpectralStft::ReadOutput(std::size_t channel, std::size_t offset, std::size_t count, float* out) const {
    const float* ring = outputRing.data() + channel * blockSamples;
    std::size_t q = (offset + outputPos) % blockSamples;
    for (std::size_t j = 0; j < count; ++j) {
        // A slot cleared by MoveOutput holds 0 over a tiny weight and so reads as silence.
        out[j] = ring[q] / windowProducts[q];
        if (++q == blockSamples) {
            q = 0;
        }
    }
}

void SpectralStft::MoveOutput(std::size_t count) {
    std::size_t q = outputPos;
    for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t c = 0; c < channels; ++c) {
            // Synthesise adds to what is there, so a slot has to be zeroed before it comes round
            // again as the end of a later frame.
            outputRing[c * blockSamples + q] = 0.0f;
        }
        windowProducts[q] = kAlmostZero;
        if (++q == blockSamples) {
            q = 0;
        }
    }
    outputPos = (outputPos + count) % blockSamples;
}

} // namespace guitarfx
