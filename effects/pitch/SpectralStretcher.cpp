#include "effects/pitch/SpectralStretcher.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>

namespace guitarfx {

namespace {

constexpr int kMaxChannels = 8;
constexpr int kMaxBlockSamples = 1 << 22;
constexpr double kMaxSampleRate = 1536000.0;
constexpr float kEnergyFloor = 1e-15f;

std::uint64_t PackPitch(float factor, float limit) {
    return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(factor)) |
           (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(limit)) << 32);
}

float UnpackFactor(std::uint64_t word) { return std::bit_cast<float>(static_cast<std::uint32_t>(word)); }

float UnpackLimit(std::uint64_t word) { return std::bit_cast<float>(static_cast<std::uint32_t>(word >> 32)); }

// Multiply-adds are written plainly: the build does not assume FMA hardware, and std::fma would
// then be a library call per product. Complex products are written out too, so no library call
// guards against infinities in the hot loops.
inline SpectralComplex Mul(SpectralComplex a, SpectralComplex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// a × conj(b)
inline SpectralComplex MulConj(SpectralComplex a, SpectralComplex b) {
    return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}

inline SpectralComplex Scale(SpectralComplex a, float s) { return {a.real() * s, a.imag() * s}; }

inline float Norm(SpectralComplex a) { return a.real() * a.real() + a.imag() * a.imag(); }

// ⌊position⌋ for a position already known to lie in [−1, bins): truncation of a non-negative
// value, corrected where adding 1 rounded up. std::floor would be a library call on baseline x86-64.
inline int FloorIndex(float position) {
    int i = static_cast<int>(position + 1.0f) - 1;
    if (static_cast<float>(i) > position) {
        --i;
    }
    return i;
}

// Linear interpolation of one bin field at a fractional position; bins outside the range read as
// zero. A position that is not a number reads as zero too, so it never reaches an integer conversion.
inline SpectralComplex ReadAt(const SpectralStretcher::BinState* states, int bins, float position,
                              SpectralComplex SpectralStretcher::BinState::*field) {
    if (!(position >= -1.0f && position < static_cast<float>(bins))) {
        return {};
    }
    const int i = FloorIndex(position);
    const float f = position - static_cast<float>(i);
    const SpectralComplex a = i >= 0 ? states[i].*field : SpectralComplex{};
    const SpectralComplex b = i + 1 < bins ? states[i + 1].*field : SpectralComplex{};
    return {a.real() + f * (b.real() - a.real()), a.imag() + f * (b.imag() - a.imag())};
}

// A bin bound from a float: clamped to 0 … bins, not-a-number as 0.
inline int BinBound(float value, int bins) {
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= static_cast<float>(bins)) {
        return bins;
    }
    return static_cast<int>(value);
}

} // namespace

SpectralStretcher::SpectralStretcher() : pitchSetting(PackPitch(1.0f, 0.5f)), random(std::random_device{}()) {}

bool SpectralStretcher::ConfigureForSampleRate(int newChannels, double sampleRate) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0 || sampleRate > kMaxSampleRate) {
        channels = 0;
        return false;
    }
    const double rate = static_cast<float>(sampleRate);
    return Configure(newChannels, static_cast<int>(0.1 * rate), static_cast<int>(0.04 * rate));
}

bool SpectralStretcher::Configure(int newChannels, int blockSamples, int intervalSamples) {
    if (newChannels < 1 || newChannels > kMaxChannels || intervalSamples < 1 || blockSamples < intervalSamples ||
        blockSamples > kMaxBlockSamples) {
        channels = 0;
        bins = 0;
        return false;
    }
    channels = newChannels;
    const auto interval = static_cast<std::size_t>(intervalSamples);
    stft.Configure(static_cast<std::size_t>(channels), static_cast<std::size_t>(blockSamples), interval + 1, interval);
    stft.Reset(0.1f);
    bins = static_cast<int>(stft.Bins());
    const auto total = static_cast<std::size_t>(channels) * static_cast<std::size_t>(bins);
    binStates.assign(total, BinState{});
    peaks.clear();
    // Peaks are separated by at least one bin, so bins/2 + 1 always suffices.
    peaks.reserve(static_cast<std::size_t>(bins) / 2 + 1);
    energy.assign(static_cast<std::size_t>(bins), 0.0f);
    smoothedEnergy.assign(static_cast<std::size_t>(bins), 0.0f);
    binMap.assign(static_cast<std::size_t>(bins), BinMapEntry{});
    predictions.assign(total, BinPrediction{});
    rotation.assign(static_cast<std::size_t>(bins), SpectralComplex{});
    BuildRotation();
    phaseTerms.assign(static_cast<std::size_t>(bins), PhaseTerms{});
    stepCount = 0;
    nextStep = 0;
    newSpectrum = false;
    reanalysePrevious = false;
    frequenciesMapped = false;
    stretchRatio = 0.0f;
    rotatedAhead = false;
    intervalSerial = 0;
    samplesSinceInterval = UINT64_MAX;
    mirrored = true;
    return true;
}

void SpectralStretcher::SetTransposeSemitones(float semitones, float limit) {
    const float factor = static_cast<float>(std::pow(2.0, static_cast<double>(semitones) * static_cast<double>(1.0f / 12.0f)));
    const float stored = limit > 0.0f ? limit / std::sqrt(factor) : 1.0f;
    pitchSetting.store(PackPitch(factor, stored), std::memory_order_relaxed);
}

float SpectralStretcher::PitchFactor() const { return UnpackFactor(pitchSetting.load(std::memory_order_relaxed)); }

float SpectralStretcher::TonalityLimit() const { return UnpackLimit(pitchSetting.load(std::memory_order_relaxed)); }

int SpectralStretcher::LatencySamples() const {
    if (!IsConfigured()) {
        return 0;
    }
    return static_cast<int>(stft.BlockSamples() - stft.AnalysisOffset() + stft.SynthesisOffset());
}

void SpectralStretcher::ClearBinStates() { std::fill(binStates.begin(), binStates.end(), BinState{}); }

void SpectralStretcher::Reset() {
    samplesSinceInterval = UINT64_MAX;
    stepCount = 0;
    nextStep = 0;
    newSpectrum = false;
    reanalysePrevious = false;
    frequenciesMapped = false;
    stretchRatio = 0.0f;
    silenceCounter = 0;
    prevInputOffset = -1;
    rotatedAhead = false;
    intervalSerial = 0;
    mirrored = true;
    if (!IsConfigured()) {
        return;
    }
    stft.Reset(0.1f);
    ClearBinStates();
}

void SpectralStretcher::CopyInput(const float* const* inputs, int toIndex, int& copied) {
    const int limit = static_cast<int>(stft.BlockSamples() + stft.IntervalSamples());
    const int count = std::min(toIndex - copied, limit);
    if (count <= 0) {
        return;
    }
    const int from = toIndex - count;
    for (int c = 0; c < channels; ++c) {
        stft.WriteInput(static_cast<std::size_t>(c), 0, static_cast<std::size_t>(count), inputs[c] + from);
    }
    stft.AdvanceInput(static_cast<std::size_t>(count));
    copied = toIndex;
}

// Bitwise, so a −0 against a +0 or two different NaNs count as different input.
bool SpectralStretcher::ChannelsMatch(const float* const* inputs, int samples) const {
    const auto bytes = static_cast<std::size_t>(samples) * sizeof(float);
    for (int c = 1; c < channels; ++c) {
        if (inputs[c] != inputs[0] && std::memcmp(inputs[c], inputs[0], bytes) != 0) {
            return false;
        }
    }
    return true;
}

void SpectralStretcher::Process(const float* const* inputs, int inputSamples, float* const* outputs,
                                int outputSamples) {
    if (!IsConfigured() || inputs == nullptr || outputs == nullptr) {
        return;
    }
    inputSamples = std::max(inputSamples, 0);
    outputSamples = std::max(outputSamples, 0);
    if (mirrored && !ChannelsMatch(inputs, inputSamples)) {
        mirrored = false;
    }
    const auto blockSamples = static_cast<std::int64_t>(stft.BlockSamples());
    const auto interval = static_cast<int>(stft.IntervalSamples());

    float inputEnergy = 0.0f;
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < inputSamples; ++i) {
            inputEnergy += inputs[c][i] * inputs[c][i];
        }
    }
    // A non-finite energy counts as sound, not silence.
    if (inputEnergy < kEnergyFloor) {
        if (silenceCounter >= 2 * blockSamples) {
            if (silenceFirst) {
                silenceFirst = false;
                samplesSinceInterval = UINT64_MAX;
                stepCount = 0;
                nextStep = 0;
                newSpectrum = false;
                reanalysePrevious = false;
                frequenciesMapped = false;
                stretchRatio = 0.0f;
                rotatedAhead = false;
                intervalSerial = 0;
                ClearBinStates();
            }
            for (int c = 0; c < channels; ++c) {
                for (int i = 0; i < outputSamples; ++i) {
                    outputs[c][i] = inputSamples > 0 ? inputs[c][i % inputSamples] : 0.0f;
                }
            }
            int copied = 0;
            CopyInput(inputs, inputSamples, copied);
            return;
        }
        silenceCounter += inputSamples;
    } else {
        silenceFirst = true;
        silenceCounter = 0;
    }

    int copied = 0;
    for (int v = 0; v < outputSamples; ++v) {
        if (samplesSinceInterval >= static_cast<std::uint64_t>(interval)) {
            samplesSinceInterval = 0;
            ++intervalSerial;
            stepCount = 0;
            nextStep = 0;
            const float position =
                static_cast<float>(v) * static_cast<float>(inputSamples) / static_cast<float>(outputSamples);
            const int inputOffset = static_cast<int>(std::round(position));
            const int inputInterval = inputOffset - prevInputOffset;
            prevInputOffset = inputOffset;
            CopyInput(inputs, inputOffset, copied);
            const std::uint64_t setting = pitchSetting.load(std::memory_order_relaxed);
            pitchFactor = UnpackFactor(setting);
            tonalityLimit = UnpackLimit(setting);
            newSpectrum = inputInterval > 0;
            frequenciesMapped = pitchFactor != 1.0f;
            if (newSpectrum) {
                reanalysePrevious = std::abs(inputInterval - interval) > 1;
            }
            stretchRatio = static_cast<float>(interval) / static_cast<float>(std::max(inputInterval, 1));
            const auto ch = static_cast<std::uint64_t>(channels);
            spectrumStepCount = (newSpectrum ? ch + 1 : 0) + (frequenciesMapped ? 4 : 0) + ch + 9;
            stepCount = (newSpectrum ? (ch + 1) * (reanalysePrevious ? 2 : 1) : 0) + spectrumStepCount + 1 + ch;
            while (nextStep < stepCount) {
                RunStep(nextStep++);
            }
        }
        // Read up to the next interval start in one run per channel.
        const int run = static_cast<int>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(outputSamples - v), static_cast<std::uint64_t>(interval) - samplesSinceInterval));
        for (int c = 0; c < channels; ++c) {
            stft.ReadOutput(static_cast<std::size_t>(c), 0, static_cast<std::size_t>(run), outputs[c] + v);
        }
        stft.MoveOutput(static_cast<std::size_t>(run));
        samplesSinceInterval += static_cast<std::uint64_t>(run);
        v += run - 1;
    }
    CopyInput(inputs, inputSamples, copied);
    // Kept far from overflow when a caller asks for input without output for a long time.
    prevInputOffset = std::max(prevInputOffset - inputSamples, INT_MIN / 2);
    RotateAhead();
}

// The first spectral step of an interval, the rotation of every bin's output and previous input,
// depends only on the interval before. Run halfway through the interval, it leaves the call that
// starts the next one (which must also analyse, map, predict, assign and synthesise) that much
// lighter, and brings the bin states into the cache for it. Only done when that interval will
// certainly analyse new input: prevInputOffset below 0 puts the next interval's input offset,
// never negative, ahead of it.
void SpectralStretcher::RotateAhead() {
    const auto interval = static_cast<std::uint64_t>(stft.IntervalSamples());
    if (rotatedAhead || nextStep < stepCount || prevInputOffset >= 0 || samplesSinceInterval < interval / 2 ||
        samplesSinceInterval >= interval) {
        return;
    }
    for (int c = 0; c < channels; ++c) {
        Rotate(c, true);
    }
    rotatedAhead = true;
}

void SpectralStretcher::FollowAnalysisOf(const SpectralStretcher* newLeader) {
    leader = newLeader != this ? newLeader : nullptr;
}

// The leader has completed the interval this engine is in, from new input like this one, with the
// same shape: its analysed spectrum is this engine's own. Only the reanalysis of the interval
// before (the first after a Reset) is not kept by the leader.
bool SpectralStretcher::LeaderHasThisInterval() const {
    return leader != nullptr && leader->intervalSerial == intervalSerial && leader->nextStep >= leader->stepCount &&
           leader->newSpectrum && newSpectrum && leader->channels == channels && leader->bins == bins &&
           leader->BlockSamples() == BlockSamples() && leader->IntervalSamples() == IntervalSamples();
}

void SpectralStretcher::RunStep(std::uint64_t step) {
    const auto ch = static_cast<std::uint64_t>(channels);
    if (newSpectrum) {
        if (reanalysePrevious) {
            if (step < ch) {
                if (!Mirrors(step)) {
                    stft.Analyse(step, stft.IntervalSamples());
                }
                return;
            }
            if (step == ch) {
                for (int c = 0; c < channels; ++c) {
                    const SpectralComplex* spectrum = stft.Spectrum(Mirrors(c) ? 0 : static_cast<std::size_t>(c));
                    BinState* states = ChannelBins(c);
                    for (int b = 0; b < bins; ++b) {
                        states[b].previousInput = spectrum[b];
                    }
                }
                return;
            }
            step -= ch + 1;
        }
        if (step < ch) {
            if (!LeaderHasThisInterval() && !Mirrors(step)) {
                stft.Analyse(step, 0);
            }
            return;
        }
        if (step == ch) {
            for (int c = 0; c < channels; ++c) {
                BinState* states = ChannelBins(c);
                if (LeaderHasThisInterval()) {
                    const BinState* leading = leader->binStates.data() + static_cast<std::size_t>(c) * bins;
                    for (int b = 0; b < bins; ++b) {
                        states[b].input = leading[b].input;
                    }
                    continue;
                }
                const SpectralComplex* spectrum = stft.Spectrum(Mirrors(c) ? 0 : static_cast<std::size_t>(c));
                for (int b = 0; b < bins; ++b) {
                    states[b].input = spectrum[b];
                }
            }
            return;
        }
        step -= ch + 1;
    }
    if (step < spectrumStepCount) {
        RunSpectrumStep(step);
        return;
    }
    step -= spectrumStepCount;
    if (step == 0) {
        for (int c = 0; c < channels; ++c) {
            SpectralComplex* spectrum = stft.Spectrum(static_cast<std::size_t>(c));
            const BinState* states = ChannelBins(c);
            for (int b = 0; b < bins; ++b) {
                spectrum[b] = states[b].output;
            }
        }
        return;
    }
    step -= 1;
    if (step < ch) {
        stft.Synthesise(step);
        if (step + 1 == ch) {
            rotatedAhead = false;
        }
    }
}

void SpectralStretcher::RunSpectrumStep(std::uint64_t step) {
    const auto ch = static_cast<std::uint64_t>(channels);
    if (newSpectrum) {
        if (step < ch) {
            if (!rotatedAhead) {
                Rotate(static_cast<int>(step), true);
            } else if (reanalysePrevious) {
                // The reanalysis replaced the previous input that was rotated ahead.
                Rotate(static_cast<int>(step), false);
            }
            return;
        }
        step -= ch;
    }
    if (frequenciesMapped) {
        if (step < 3) {
            SmoothEnergy(static_cast<int>(step));
            return;
        }
        if (step == 3) {
            FindPeaks();
            return;
        }
        step -= 4;
    }
    if (step == 0) {
        UpdateBinMap();
        return;
    }
    step -= 1;
    if (step < ch) {
        Predict(static_cast<int>(step));
        return;
    }
    step -= ch;
    if (step < 8) {
        AssignPhases(static_cast<int>(step));
        return;
    }
    step -= 8;
    if (newSpectrum && step == 0) {
        for (BinState& state : binStates) {
            state.previousInput = state.input;
        }
    }
}

// Advances output and previous input by the phase a bin-centre frequency gains in one interval,
// so the prediction only has to carry the measured deviation from it.
void SpectralStretcher::Rotate(int channel, bool withOutput) {
    BinState* states = ChannelBins(channel);
    const SpectralComplex* phasors = rotation.data();
    for (int b = 0; b < bins; ++b) {
        if (withOutput) {
            states[b].output = Mul(states[b].output, phasors[b]);
        }
        states[b].previousInput = Mul(states[b].previousInput, phasors[b]);
    }
}

// The phasors of Rotate, e^(i·2π·(b + ½)·interval/fftSamples), built by the same running product
// a per-interval loop would use, so every interval applies bit-identical factors.
void SpectralStretcher::BuildRotation() {
    const double ratio = static_cast<double>(stft.IntervalSamples()) / static_cast<double>(stft.FftSamples());
    const auto start = static_cast<float>(std::numbers::pi * ratio);
    const auto increment = static_cast<float>(2.0 * std::numbers::pi * ratio);
    SpectralComplex phasor(std::cos(start), std::sin(start));
    const SpectralComplex stepPhasor(std::cos(increment), std::sin(increment));
    for (int b = 0; b < bins; ++b) {
        rotation[static_cast<std::size_t>(b)] = phasor;
        phasor = Mul(phasor, stepPhasor);
    }
}

void SpectralStretcher::SmoothEnergy(int step) {
    if (LeaderHasThisInterval() && leader->frequenciesMapped) {
        // The leader smoothed the same energies this interval; its results are final.
        if (step == 0) {
            std::copy(leader->energy.begin(), leader->energy.end(), energy.begin());
            std::copy(leader->smoothedEnergy.begin(), leader->smoothedEnergy.end(), smoothedEnergy.begin());
            for (std::size_t i = 0; i < binStates.size(); ++i) {
                binStates[i].inputEnergy = leader->binStates[i].inputEnergy;
            }
        }
        return;
    }
    if (step == 0) {
        std::fill(energy.begin(), energy.end(), 0.0f);
        for (int c = 0; c < channels; ++c) {
            BinState* states = ChannelBins(c);
            for (int b = 0; b < bins; ++b) {
                states[b].inputEnergy = Norm(states[b].input);
                energy[b] += states[b].inputEnergy;
            }
        }
        smoothedEnergy = energy;
        smoothingCarry = 0.0f;
        return;
    }
    const float smoothingBins = static_cast<float>(stft.FftSamples()) / static_cast<float>(stft.IntervalSamples());
    const float slew = 1.0f / (1.0f + 0.5f * smoothingBins);
    float running = smoothingCarry;
    for (int b = bins; b-- > 0;) {
        running += (smoothedEnergy[b] - running) * slew;
        smoothedEnergy[b] = running;
    }
    for (int b = 0; b < bins; ++b) {
        running += (smoothedEnergy[b] - running) * slew;
        smoothedEnergy[b] = running;
    }
    smoothingCarry = running;
}

float SpectralStretcher::MapFrequency(float frequency) const {
    if (frequency > tonalityLimit) {
        return frequency + (tonalityLimit * pitchFactor - tonalityLimit);
    }
    return frequency * pitchFactor;
}

void SpectralStretcher::FindPeaks() {
    peaks.clear();
    const float fftSamples = static_cast<float>(stft.FftSamples());
    int b = 0;
    while (b < bins) {
        if (!(energy[b] > smoothedEnergy[b])) {
            ++b;
            continue;
        }
        float sum = 0.0f;
        float weighted = 0.0f;
        while (b < bins && energy[b] > smoothedEnergy[b]) {
            sum += energy[b];
            weighted += static_cast<float>(b) * energy[b];
            ++b;
        }
        const float inputBin = weighted / sum;
        if (!std::isfinite(inputBin) || peaks.size() == peaks.capacity()) {
            continue; // an overflowed run cannot place a peak
        }
        const float outputBin = fftSamples * MapFrequency((inputBin + 0.5f) / fftSamples) - 0.5f;
        peaks.push_back({inputBin, outputBin});
    }
}

void SpectralStretcher::UpdateBinMap() {
    if (!frequenciesMapped) {
        for (BinState& state : binStates) {
            state.inputEnergy = Norm(state.input);
        }
    }
    if (!frequenciesMapped || peaks.empty()) {
        for (int b = 0; b < bins; ++b) {
            binMap[b] = {static_cast<float>(b), 1.0f};
        }
        return;
    }
    const SpectralPeak& first = peaks.front();
    const int firstEnd = BinBound(std::ceil(first.outputBin), bins);
    for (int b = 0; b < firstEnd; ++b) {
        binMap[b] = {static_cast<float>(b) + (first.inputBin - first.outputBin), 1.0f};
    }
    for (std::size_t k = 1; k < peaks.size(); ++k) {
        const SpectralPeak& a = peaks[k - 1];
        const SpectralPeak& p = peaks[k];
        const float distance = p.outputBin - a.outputBin;
        if (!(distance > 0.0f)) {
            continue;
        }
        const float offsetA = a.inputBin - a.outputBin;
        const float delta = (p.inputBin - p.outputBin) - offsetA;
        const int begin = BinBound(std::ceil(a.outputBin), bins);
        const int end = BinBound(std::ceil(p.outputBin), bins);
        for (int b = begin; b < end; ++b) {
            const float x = (static_cast<float>(b) - a.outputBin) / distance;
            binMap[b] = {static_cast<float>(b) + offsetA + delta * x * x * (3.0f - 2.0f * x),
                         1.0f + 6.0f * (delta / distance) * x * (1.0f - x)};
        }
    }
    // From the integer part, not the ceiling: it overwrites the last blended bin when the last
    // peak's output bin is not whole.
    const SpectralPeak& last = peaks.back();
    for (int b = BinBound(std::trunc(last.outputBin), bins); b < bins; ++b) {
        binMap[b] = {static_cast<float>(b) + (last.inputBin - last.outputBin), 1.0f};
    }
}

void SpectralStretcher::Predict(int channel) {
    BinState* states = ChannelBins(channel);
    BinPrediction* predicted = ChannelPredictions(channel);
    if (Mirrors(static_cast<std::uint64_t>(channel))) {
        // Same bin states, same prediction. The output bins Predict would also advance are
        // overwritten by AssignPhases, which ties this channel to channel 0 (the loudest on a tie).
        std::copy_n(ChannelPredictions(0), bins, predicted);
        return;
    }
    const BinState zero{};
    for (int b = 0; b < bins; ++b) {
        const float source = binMap[b].sourceBin;
        // One interpolation position for the three fields read at it (see ReadAt).
        const BinState* lower = &zero;
        const BinState* upper = &zero;
        float f = 0.0f;
        if (source >= -1.0f && source < static_cast<float>(bins)) {
            const int i = FloorIndex(source);
            f = source - static_cast<float>(i);
            lower = i >= 0 ? &states[i] : &zero;
            upper = i + 1 < bins ? &states[i + 1] : &zero;
        }
        const auto lerp = [f](SpectralComplex a, SpectralComplex c) {
            return SpectralComplex(a.real() + f * (c.real() - a.real()), a.imag() + f * (c.imag() - a.imag()));
        };
        const float oldEnergy = predicted[b].energy;
        const float sourceEnergy = lower->inputEnergy + f * (upper->inputEnergy - lower->inputEnergy);
        const float newEnergy = sourceEnergy * std::max(binMap[b].slope, 0.0f);
        const SpectralComplex value = lerp(lower->input, upper->input);
        const SpectralComplex previous = lerp(lower->previousInput, upper->previousInput);
        predicted[b] = {newEnergy, value};
        // The measured phase advance of the source bin, carried onto the output bin.
        const SpectralComplex twist = MulConj(value, previous);
        states[b].output = Scale(Mul(states[b].output, twist), 1.0f / (std::max(oldEnergy, newEnergy) + kEnergyFloor));
    }
}

float SpectralStretcher::DrawTimeDistance(float ratio) {
    if (ratio > 2.0f) {
        const std::uint32_t u = static_cast<std::uint32_t>(random());
        return (4.0f - ratio) + static_cast<float>(u >> 8) * 0x1.0p-24f * (ratio - (4.0f - ratio));
    }
    return ratio;
}

// Each output bin of the loudest channel takes its magnitude from the prediction and its phase
// from its already-assigned neighbours (one bin and longStep bins away on both sides); the other
// channels keep their phase relation to it.
//
// Only the neighbours below are assigned in this pass, so the pass runs in two loops: the first
// gathers, for every bin, the factors and terms that do not depend on this pass's results (with
// the random draws in their original order); the second walks the bins in order and carries the
// phase from bin to bin with the same operations in the same order.
void SpectralStretcher::AssignPhases(int part) {
    const float ratio = std::max(stretchRatio, 0.5f);
    const int longStep =
        static_cast<int>(std::round(static_cast<float>(stft.FftSamples()) / static_cast<float>(stft.IntervalSamples())));
    const int begin = part * bins / 8;
    const int end = (part + 1) * bins / 8;
    const auto farStep = static_cast<float>(longStep);
    for (int b = begin; b < end; ++b) {
        int loudest = 0;
        for (int c = 1; c < channels; ++c) {
            if (ChannelPredictions(c)[b].energy > ChannelPredictions(loudest)[b].energy) {
                loudest = c;
            }
        }
        const BinState* states = ChannelBins(loudest);
        const BinPrediction* predicted = ChannelPredictions(loudest);
        const SpectralComplex own = predicted[b].value;
        PhaseTerms& terms = phaseTerms[static_cast<std::size_t>(b)];
        terms.loudest = loudest;
        if (b > 0) {
            const float t = DrawTimeDistance(ratio);
            terms.down = MulConj(own, ReadAt(states, bins, binMap[b].sourceBin - t, &BinState::input));
            if (b >= longStep) {
                terms.farDown = MulConj(own, ReadAt(states, bins, binMap[b].sourceBin - t * farStep, &BinState::input));
            }
        }
        if (b < bins - 1) {
            const float t = DrawTimeDistance(ratio);
            const SpectralComplex up = ReadAt(states, bins, binMap[b + 1].sourceBin - t, &BinState::input);
            terms.up = Mul(states[b + 1].output, MulConj(up, predicted[b + 1].value));
            if (b < bins - longStep) {
                const SpectralComplex farUp =
                    ReadAt(states, bins, binMap[b + longStep].sourceBin - t * farStep, &BinState::input);
                terms.farUp = Mul(states[b + longStep].output, MulConj(farUp, predicted[b + longStep].value));
            }
        }
    }
    for (int b = begin; b < end; ++b) {
        const PhaseTerms& terms = phaseTerms[static_cast<std::size_t>(b)];
        const int loudest = terms.loudest;
        BinState* states = ChannelBins(loudest);
        const BinPrediction* predicted = ChannelPredictions(loudest);
        const SpectralComplex own = predicted[b].value;
        SpectralComplex sum{};
        if (b > 0) {
            sum += Mul(states[b - 1].output, terms.down);
            if (b >= longStep) {
                sum += Mul(states[b - longStep].output, terms.farDown);
            }
        }
        if (b < bins - 1) {
            sum += terms.up;
            if (b < bins - longStep) {
                sum += terms.farUp;
            }
        }
        float norm = Norm(sum);
        if (!(norm > kEnergyFloor)) {
            sum = own;
            norm = Norm(own) + kEnergyFloor;
        }
        const SpectralComplex result = Scale(sum, std::sqrt(predicted[b].energy / norm));
        states[b].output = result;
        for (int c = 0; c < channels; ++c) {
            if (c == loudest) {
                continue;
            }
            const BinPrediction& other = ChannelPredictions(c)[b];
            const SpectralComplex tied = Mul(result, MulConj(other.value, own));
            const float tiedNorm = Norm(tied);
            if (tiedNorm > kEnergyFloor) {
                ChannelBins(c)[b].output = Scale(tied, std::sqrt(other.energy / tiedNorm));
            } else {
                ChannelBins(c)[b].output =
                    Scale(other.value, std::sqrt(other.energy / (Norm(other.value) + kEnergyFloor)));
            }
        }
    }
}

} // namespace guitarfx
