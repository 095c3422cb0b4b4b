/*
 * Computes the sample lengths of a riff capture and runs the capture itself, block by block.
 * PrepareRiffCapture allocates the buffers and fixes the positions; ProcessRiffCaptureBlock then
 * moves the state from armed to active to complete, storing input and raising notices as it goes.
 * Position and end position count the count-in as well, so a buffer index is the position minus
 * the count-in length. MakeRiffTakeFromWav builds the same state type directly in its complete
 * form from decoded audio.
 */
#include "practice/RiffCapture.h"

#include <algorithm>
#include <cmath>

#include "engine/Numeric.h"

namespace guitarfx {

namespace {

// The tempo counts quarter notes, so the metre's denominator scales the beat: at 120 bpm and 48000
// Hz a beat is 24000 samples in 4/4 and 12000 in 6/8. Tempos below 1 bpm count as 1, which keeps
// the division finite.
double SamplesPerBeat(const RiffCaptureSettings& settings, double sampleRate) {
    return 60.0 / std::max(settings.tempoBpm, 1.0) * sampleRate * (4.0 / settings.timeSigDen);
}

// Rounds halves to even, as the default floating-point rounding mode does.
std::uint64_t RoundBeatsToSamples(std::int64_t beats, double samplesPerBeat) {
    const double samples = std::nearbyint(static_cast<double>(beats) * samplesPerBeat);
    // Zero, negative and not-a-number lengths become 0, because converting a negative double to an
    // unsigned type is undefined.
    return samples > 0.0 ? static_cast<std::uint64_t>(samples) : 0;
}

} // namespace

// The counts are checked before the length in seconds, so the first bound exceeded gives the
// message. The last check catches settings whose counts are fine but whose tempo is slow: 256 bars
// of 4/4 at 60 bpm last 1024 seconds, above the 600 allowed.
std::optional<std::string> CheckRiffCaptureLimits(const RiffCaptureSettings& settings, double sampleRate) {
    if (settings.bars > kMaxRiffCaptureBars)
        return "A take can be at most " + std::to_string(kMaxRiffCaptureBars) + " bars long";
    if (settings.timeSigNum > kMaxRiffBeatsPerBar)
        return "A bar can have at most " + std::to_string(kMaxRiffBeatsPerBar) + " beats";
    if (settings.countInBars > kMaxRiffCountInBars)
        return "The count-in can be at most " + std::to_string(kMaxRiffCountInBars) + " bars long";
    if (static_cast<double>(ComputeRiffTakeSamples(settings, sampleRate)) > kMaxRiffTakeSeconds * sampleRate)
        return "A take can be at most " + std::to_string(static_cast<int>(kMaxRiffTakeSeconds / 60.0)) +
               " minutes long";
    return std::nullopt;
}

// The product is formed in 64 bits. At least one sample is returned, so the capture buffers are
// never empty.
std::uint64_t ComputeRiffTakeSamples(const RiffCaptureSettings& settings, double sampleRate) {
    const std::int64_t beats = static_cast<std::int64_t>(settings.bars) * settings.timeSigNum;
    return std::max<std::uint64_t>(1, RoundBeatsToSamples(beats, SamplesPerBeat(settings, sampleRate)));
}

std::uint64_t ComputeRiffCountInSamples(const RiffCaptureSettings& settings, double sampleRate) {
    if (settings.countInBars <= 0)
        return 0;
    const std::int64_t beats = static_cast<std::int64_t>(settings.countInBars) * settings.timeSigNum;
    return RoundBeatsToSamples(beats, SamplesPerBeat(settings, sampleRate));
}

double ComputeRiffSamplesPerBar(const RiffCaptureSettings& settings, double sampleRate) {
    const double beats = std::max(settings.timeSigNum, 1);
    const double beatFactor = 4.0 / std::max(settings.timeSigDen, 1);
    return std::max(1.0, beats * beatFactor * (60.0 / std::max(settings.tempoBpm, 1.0)) * sampleRate);
}

// At 120 bpm in 4/4 and 48000 Hz a bar is 96000 samples, so 240000 samples are 2.5 bars and give
// 3. The upper limit is applied before the cast, since a double beyond the 32-bit range must not
// be converted.
std::int32_t CountRiffBars(std::uint64_t samples, const RiffCaptureSettings& settings, double sampleRate) {
    const double bars = std::round(static_cast<double>(samples) / ComputeRiffSamplesPerBar(settings, sampleRate));
    return bars < 1.0 ? 1 : static_cast<std::int32_t>(std::min(bars, 2147483647.0));
}

RiffCaptureState PrepareRiffCapture(const RiffCaptureSettings& settings, double sampleRate, std::string takeId,
                                    bool armed) {
    RiffCaptureState state;
    state.armed = armed;
    // Exactly one of armed and active is set at the start; an armed capture becomes active when
    // ProcessRiffCaptureBlock hears the input.
    state.active = !armed;
    state.takeId = std::move(takeId);
    state.settings = settings;
    const std::uint64_t takeSamples = ComputeRiffTakeSamples(settings, sampleRate);
    state.countInSamples = ComputeRiffCountInSamples(settings, sampleRate);
    state.left.assign(takeSamples, 0.0f);
    state.right.assign(takeSamples, 0.0f);
    // The end lies on the same scale as the position, count-in included: a count-in of 96000
    // samples and a take of 192000 end at 288000.
    state.endPosition = takeSamples + state.countInSamples;
    state.sampleRate = sampleRate;
    state.peaks.assign(RiffCaptureState::kPeakCount, 0.0f);
    // Integer division gives 192000 / 256 = 750 samples per peak. The minimum of 1 keeps takes
    // shorter than 256 samples from causing a division by zero in the audio block.
    state.samplesPerPeak = std::max<std::uint64_t>(1, takeSamples / RiffCaptureState::kPeakCount);
    return state;
}

RiffCaptureState MakeRiffTakeFromWav(const WavData& wav, const RiffCaptureSettings& settings, std::string takeId,
                                     double fallbackSampleRate) {
    RiffCaptureState take;
    take.complete = true;
    take.takeId = std::move(takeId);
    take.settings = settings;
    take.sampleRate = wav.sampleRate > 0.0 ? wav.sampleRate : fallbackSampleRate;
    take.bitsPerSample = wav.bitsPerSample > 0 ? wav.bitsPerSample : 16;
    if (wav.channels.empty())
        return take;
    const std::vector<double>& first = wav.channels[0];
    // A mono file makes this a second reference to the first channel, so both sides of the take
    // get the same samples.
    const std::vector<double>& second = wav.channels.size() > 1 ? wav.channels[1] : first;
    const std::size_t length = first.size();
    const auto limit = [](double sample) { return static_cast<float>(ClampToRange(sample, -1.0, 1.0)); };
    take.left.resize(length);
    take.right.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        take.left[i] = limit(first[i]);
        // The first channel sets the length; where the second is shorter, its missing tail is
        // filled from the first.
        take.right[i] = limit(i < second.size() ? second[i] : first[i]);
    }
    // An imported take has no count-in, so both positions equal its plain length.
    take.position = take.endPosition = length;
    return take;
}

std::pair<std::size_t, std::size_t> ChooseRiffTakeRange(std::size_t length, double startRatio, double endRatio) {
    if (length == 0)
        return {0, 0};
    const double n = static_cast<double>(length);
    // Rounding the start down and the end up keeps partly covered samples: length 10 with 0.25 and
    // 0.75 gives [2, 8).
    auto start = static_cast<std::size_t>(std::floor(n * ClampToRange(startRatio, 0.0, 1.0)));
    auto end = static_cast<std::size_t>(std::ceil(n * ClampToRange(endRatio, 0.0, 1.0)));
    // The start is limited first because the end depends on it. Reversed fractions 0.75 and 0.25
    // of 10 samples give start 7 and end 3, which is raised to 8, so one sample remains.
    start = std::min(start, length - 1);
    end = std::min(std::max(end, start + 1), length);
    return {start, end};
}

bool ProcessRiffCaptureBlock(RiffCaptureState& state, const ChannelPair& input, int numSamples) {
    // A complete take is refused here, so blocks arriving after the end cannot change it, and the
    // function reports completion just once.
    if (numSamples <= 0 || input.left == nullptr || state.complete)
        return false;
    const float* inLeft = input.left;
    const float* inRight = input.right != nullptr ? input.right : input.left;
    const auto blockLength = static_cast<std::uint64_t>(numSamples);

    // An armed capture goes through two stages, count-in and then listening, and stores nothing in
    // either until the input is heard.
    if (state.armed && !state.active) {
        if (!state.armCountInDone) {
            // The block in which the count-in ends is not watched yet.
            state.armElapsedSamples += blockLength;
            // The count-in is measured in whole blocks: with 1000 samples and blocks of 512, the
            // second block reaches 1024 and ends it, and the third is the first one watched.
            state.armCountInDone = state.armElapsedSamples >= state.countInSamples;
            return false;
        }
        // Looks for the first sample at or above the threshold in either channel; -1 means the
        // block stayed below it.
        int heard = -1;
        for (int i = 0; i < numSamples; ++i) {
            if (std::max(std::abs(inLeft[i]), std::abs(inRight[i])) >= state.threshold) {
                heard = i;
                break;
            }
        }
        if (heard < 0) {
            // Only blocks without a hit are added, so this total is the listening time up to the
            // start of the block that triggers.
            state.armListenSamples += blockLength;
            return false;
        }
        const auto samplesPerBar =
            static_cast<std::uint64_t>(ComputeRiffSamplesPerBar(state.settings, state.sampleRate));
        // Where in the bar the input was heard, counted from the start of listening: 96256 samples
        // listened plus index 100, with bars of 96000, gives 356. The bar length is at least one
        // sample, so the remainder is always defined.
        state.notices.barAlignOffsetSamples =
            (state.armListenSamples + static_cast<std::uint64_t>(heard)) % samplesPerBar;
        state.notices.started = true;
        state.armed = false;
        state.active = true;
        // The count-in was played while armed; the take starts with this whole block.
        state.position = state.countInSamples;
    }

    if (!state.active)
        return false;
    // Bounded by the buffers too, so a state whose positions disagree with them never writes past them.
    const std::uint64_t storable = std::min(state.left.size(), state.right.size());
    const std::uint64_t end = std::min(state.endPosition, state.countInSamples + storable);
    if (state.position < end) {
        // This index is shared by the count-in skip and the storing loop, so a block may hold the
        // end of one and the start of the other. With a count-in of 1000, position 768 and a block
        // of 512, 232 samples are skipped and 280 stored from buffer index 0.
        std::uint64_t i = 0;
        const std::uint64_t todo = std::min(blockLength, end - state.position);
        if (state.position < state.countInSamples) {
            // Count-in samples are consumed, not stored.
            i = std::min(todo, state.countInSamples - state.position);
            state.position += i;
        }
        const std::uint64_t peakCount = state.peaks.size();
        for (; i < todo; ++i) {
            const std::uint64_t k = state.position - state.countInSamples;
            const float l = inLeft[i];
            const float r = inRight[i];
            state.left[k] = l;
            state.right[k] = r;
            const std::uint64_t peak = k / state.samplesPerPeak;
            // The rounded-down peak width can leave a remainder at the end: a take of 192100
            // samples has 750 per peak, and sample 192000 would fall into peak 256. Such samples
            // are stored but leave the peaks alone.
            if (peak < peakCount)
                state.peaks[peak] = std::max({state.peaks[peak], std::abs(l), std::abs(r)});
            ++state.position;
        }
        if (state.position > state.countInSamples) {
            const std::uint64_t captured = state.position - state.countInSamples;
            // Progress is raised about every quarter second, at block ends: at 48000 Hz with
            // blocks of 512 and no count-in, the first notice comes at 12288 samples, the first
            // multiple of 512 past 12000.
            const auto interval = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(state.sampleRate * 0.25));
            if (captured >= state.lastProgressSamples + interval) {
                state.lastProgressSamples = captured;
                RiffCaptureNotices& notices = state.notices;
                notices.progress = true;
                notices.progressSamples = captured;
                // The notice holds a fixed array, so the peaks are copied without allocating;
                // entries beyond the copied ones are cleared so that no old values remain.
                const std::size_t copied = std::min(state.peaks.size(), notices.progressPeaks.size());
                std::copy_n(state.peaks.begin(), copied, notices.progressPeaks.begin());
                std::fill(notices.progressPeaks.begin() + static_cast<std::ptrdiff_t>(copied),
                          notices.progressPeaks.end(), 0.0f);
            }
        }
    }
    if (state.position < end)
        return false;
    state.active = false;
    state.complete = true;
    state.notices.stopped = true;
    // Counted from the buffer length, which leaves the count-in out; the position would include
    // it.
    state.notices.stoppedBars = CountRiffBars(state.left.size(), state.settings, state.sampleRate);
    return true;
}

} // namespace guitarfx
