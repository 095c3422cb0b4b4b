/*
 * Transposes stereo audio by whole semitones with one short-time Fourier channel per side, each
 * collecting samples into a sliding window, running overlapping frames through a pitch core and
 * reading the result from a small ring queue. Parameter setters store atomics and raise pending
 * flags; Process takes these over at the start of a block, so the channels are reconfigured
 * between blocks. A change of shift or mode can select another window size, which also changes the
 * latency. A shift of zero bypasses the channels and copies the input.
 */
#include "effects/pitch/StftTransposeEffect.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <span>

#include "effects/pitch/StftTransposeFft.h"
#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"
#include "platform/stft/PitchShiftCore.h"
#include "platform/stft/ShortTimeTransform.h"

namespace guitarfx {

namespace detail {

namespace {

// Sizes are in samples; overlap is the number of hops per synthesis window, so {512, 128, 4}
// advances by 32 samples per frame.
struct WindowSizes {
    unsigned analysis;
    unsigned synthesis;
    unsigned overlap;
};

// Larger windows for shifts of more than two semitones, where the vocoder needs the resolution.
constexpr WindowSizes windowTable[4] = {
    {512, 128, 4},   // Low Latency, |semitones| <= 2
    {1024, 256, 4},  // Low Latency, |semitones| > 2
    {1024, 256, 8},  // Polyphonic, |semitones| <= 2
    {2048, 512, 8},  // Polyphonic, |semitones| > 2
};
// These must be at least the largest sizes in windowTable: the channel buffers are allocated from
// them once and serve every row.
constexpr unsigned largestAnalysis = 2048;
constexpr unsigned largestSynthesis = 512;

int ClampSemitones(int value) { return std::clamp(value, -12, 12); }
int ClampMode(int value) { return std::clamp(value, 0, 1); }

// The mode picks a pair of rows and the size of the shift picks within it: -5 semitones in mode 1
// gives 1 * 2 + 1 = row 3. Both inputs are clamped, so the index stays within 0 to 3.
std::size_t VariantIndex(int semitones, int mode) {
    return static_cast<std::size_t>(ClampMode(mode) * 2 + (std::abs(ClampSemitones(semitones)) > 2 ? 1 : 0));
}

} // namespace

// One synthesis block passes while a sample's block is collected, and a second because the queued
// region lies one block behind the newest input. At +3 semitones in mode 0 that is 2 * 256 = 512
// samples. A zero shift has no delay, since the effect then copies its input. Rebuild uses the
// same formula for the channel's own latency and must stay in step.
int StftTransposeLatency(int semitones, int mode) {
    if (ClampSemitones(semitones) == 0) {
        return 0;
    }
    return 2 * static_cast<int>(windowTable[VariantIndex(semitones, mode)].synthesis);
}

// One complete engine for one row of windowTable. Prepare builds all four, so a later change of
// size only has to move the active pointer.
struct StftTransposeChannel::Variant {
    Variant(const WindowSizes& sizes, double sampleRate)
        : fft(sizes.analysis),
          stft(fft, sizes.analysis, sizes.synthesis, std::max(sizes.synthesis / sizes.overlap, 1u)),
          core(fft, sizes.analysis, sizes.synthesis, std::max(sizes.synthesis / sizes.overlap, 1u), sampleRate) {}

    // Must stay the first member: stft and core are constructed from it, and members are built in
    // declaration order.
    StftTransposeFft fft;
    platform::ShortTimeTransform stft;
    platform::PitchShiftCore core;
};

// Defaulted here rather than in the class because destroying the owned variants needs the complete
// Variant type.
StftTransposeChannel::StftTransposeChannel() = default;
StftTransposeChannel::~StftTransposeChannel() = default;

void StftTransposeChannel::Prepare(double newSampleRate, int maxBlockSize, int newSemitones,
                                   const StftTransposeSettings& settings) {
    // A zero, negative or NaN rate fails the comparison and falls back to 48 kHz.
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    blockSize = std::max(maxBlockSize, 1);
    semitones = ClampSemitones(newSemitones);
    // Twelve semitones double the frequency: +12 gives 2, -12 gives 0.5 and +7 gives about 1.498.
    factor = std::exp2(semitones / 12.0);
    mode = ClampMode(settings.mode);
    quefrency = ClampToRange(settings.quefrency, 0.0, 0.005);
    timbre = ClampToRange(settings.timbre, 0.5, 2.0);
    normalize = settings.normalize;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        variants[i] = std::make_unique<Variant>(windowTable[i], sampleRate);
    }
    inputWindow.assign(largestAnalysis + largestSynthesis, 0.0);
    outputWindow.assign(largestAnalysis + largestSynthesis, 0.0);
    outputQueue.assign(2 * largestSynthesis, 0.0);
    Rebuild();
    // Rebuild has just counted itself; zeroing afterwards leaves only the size changes made since
    // Prepare.
    rebuilds = 0;
}

// Values are clamped before they are compared, so an out-of-range request that lands on the
// current setting is no change and does not interrupt the sound. Any real change clears the
// history, after which the output is silent for at least one synthesis block.
void StftTransposeChannel::SetParameters(int newSemitones, const StftTransposeSettings& settings) {
    const int s = ClampSemitones(newSemitones);
    const int m = ClampMode(settings.mode);
    const double q = ClampToRange(settings.quefrency, 0.0, 0.005);
    const double t = ClampToRange(settings.timbre, 0.5, 2.0);
    if (s == semitones && m == mode && settings.normalize == normalize && std::fabs(q - quefrency) < 1e-9 &&
        std::fabs(t - timbre) < 1e-9) {
        return;
    }
    semitones = s;
    mode = m;
    quefrency = q;
    timbre = t;
    normalize = settings.normalize;
    factor = std::exp2(semitones / 12.0);
    const WindowSizes& sizes = windowTable[VariantIndex(semitones, mode)];
    // Overlap has to be compared as well: +3 semitones in mode 0 and +2 in mode 1 both use 1024
    // and 256, but with overlaps of 4 and 8. Going from +3 to +5 in one mode keeps the row, so
    // only the core's factors are updated.
    if (sizes.analysis != analysisSize || sizes.synthesis != synthesisSize || sizes.overlap != overlap) {
        Rebuild();
    } else if (active != nullptr) {
        UpdateFactors();
        Reset();
    }
}

// Selects the variant for the current shift and mode, copies its sizes into the channel and
// restarts from silence. It needs the variants built by Prepare and allocates no new buffers or
// engines itself.
void StftTransposeChannel::Rebuild() {
    const std::size_t index = VariantIndex(semitones, mode);
    const WindowSizes& sizes = windowTable[index];
    analysisSize = static_cast<std::uint16_t>(sizes.analysis);
    synthesisSize = static_cast<std::uint16_t>(sizes.synthesis);
    overlap = static_cast<std::uint8_t>(sizes.overlap);
    hop = std::max(synthesisSize / static_cast<unsigned>(overlap), 1u);
    latency = 2 * static_cast<int>(synthesisSize);
    active = variants[index].get();
    ++rebuilds;
    Reset();
}

void StftTransposeChannel::UpdateFactors() {
    if (active == nullptr) {
        return;
    }
    active->core.SetFactor(factor);
    active->core.SetQuefrency(quefrency);
    active->core.SetDistortion(timbre);
    active->core.SetNormalization(normalize);
}

// Both windows are cleared over their full allocated length, so samples left by a larger size
// cannot reappear after a switch. The queue's contents may stay, because a count of zero makes
// them unreachable. writePos and framesRun are cleared together, as they describe progress through
// the same block.
void StftTransposeChannel::Reset() {
    std::fill(inputWindow.begin(), inputWindow.end(), 0.0);
    std::fill(outputWindow.begin(), outputWindow.end(), 0.0);
    queueRead = 0;
    queueCount = 0;
    writePos = 0;
    framesRun = 0;
    if (active != nullptr) {
        UpdateFactors();
        active->core.Reset();
    }
}

void StftTransposeChannel::Process(const float* input, float* output, int numSamples) {
    if (input == nullptr || output == nullptr || numSamples <= 0 || active == nullptr) {
        return;
    }
    const auto capacity = static_cast<unsigned>(outputQueue.size());
    for (int i = 0; i < numSamples; ++i) {
        // Read before output[i] is written, so input and output may be the same buffer.
        const float x = input[i];
        // The queue is empty until the first block after a reset completes, and those samples come
        // out as zero.
        float v = 0.0f;
        if (queueCount > 0) {
            v = static_cast<float>(outputQueue[queueRead]);
            queueRead = queueRead + 1 == capacity ? 0 : queueRead + 1;
            --queueCount;
            // A non-finite result becomes silence, because clamp alone would let NaN through;
            // finite peaks are limited to ±8.
            v = std::isfinite(v) ? std::clamp(v, -8.0f, 8.0f) : 0.0f;
        }
        output[i] = v;
        // The first analysisSize entries hold past input and the block being collected follows
        // them. writePos stays below synthesisSize here, so the index stays inside the window.
        inputWindow[analysisSize + static_cast<std::size_t>(writePos)] = static_cast<double>(x);
        if (++writePos == static_cast<int>(synthesisSize)) {
            ProcessSynthesisBlock();
            // Cleared after the block has been handled, since RunReadyFrames inside it needs the
            // full count, and before the call below, which would otherwise run the next block's
            // frames on input that has not arrived.
            writePos = 0;
        }
        RunReadyFrames();
    }
}

// Frame k of a block reads the window up to k·hop samples into the block being collected, so it
// runs as soon as those have arrived rather than with all the others when the block completes:
// the same frames in the same order, one hop apart instead of all in one call.
void StftTransposeChannel::RunReadyFrames() {
    const unsigned frames = synthesisSize / hop;
    // With a block of 128 and a hop of 32, frames 1, 2 and 3 run when writePos reaches 32, 64 and
    // 96. Frame 0 needs only past input, so it runs as soon as the previous block has been
    // finished.
    while (framesRun < frames && framesRun * hop <= static_cast<unsigned>(writePos)) {
        const std::size_t start = static_cast<std::size_t>(framesRun) * hop;
        const std::size_t length = static_cast<std::size_t>(analysisSize) + 1; // exactly one frame fits
        platform::PitchShiftCore& core = active->core;
        // Both spans start at the same offset, which keeps the output aligned with the input it
        // came from. The callback changes the spectrum in place between the forward and inverse
        // transforms.
        active->stft.Run(std::span<const double>(inputWindow.data() + start, length),
                         std::span<double>(outputWindow.data() + start, length),
                         [&core](std::span<std::complex<double>> frame) { core.ShiftPitch(frame); });
        ++framesRun;
    }
}

void StftTransposeChannel::PushQueue(const double* samples, unsigned count) {
    // The queue never holds more than one synthesis block unread; a full ring drops the rest.
    const auto capacity = static_cast<unsigned>(outputQueue.size());
    for (unsigned i = 0; i < count && queueCount < capacity; ++i) {
        // queueCount grows inside the loop, so this is always the next free slot.
        outputQueue[(queueRead + queueCount) % capacity] = samples[i];
        ++queueCount;
    }
}

// Every frame of the block has run: the finished part of the output is queued and both windows
// move on by one block.
void StftTransposeChannel::ProcessSynthesisBlock() {
    RunReadyFrames();
    const std::size_t a = analysisSize;
    const std::size_t s = synthesisSize;
    const std::size_t total = a + s;
    // With sizes 512 and 128 this queues indices 384 to 511. Both windows then move down by 128,
    // and output indices 512 to 639 are zeroed for the next block.
    PushQueue(outputWindow.data() + (a - s), static_cast<unsigned>(s));
    for (std::vector<double>* window : {&inputWindow, &outputWindow}) {
        // The ranges overlap, but a forward copy to a lower position reads each element before
        // overwriting it. The input's tail needs no clearing, as the next block's samples replace
        // it.
        std::copy(window->begin() + static_cast<std::ptrdiff_t>(s), window->begin() + static_cast<std::ptrdiff_t>(total),
                  window->begin());
    }
    std::fill(outputWindow.begin() + static_cast<std::ptrdiff_t>(total - s),
              outputWindow.begin() + static_cast<std::ptrdiff_t>(total), 0.0);
    framesRun = 0;
}

} // namespace detail

namespace {

// Enough for the parameter values themselves, because the pending flags supply the ordering
// between the setter and the audio thread.
constexpr auto relaxed = std::memory_order_relaxed;

// Parameters are read in Process, where a lock hidden inside an atomic could stall the audio
// thread.
static_assert(std::atomic<double>::is_always_lock_free);

// out = w × wet + d × dry. Fully wet leaves the dry term out: 0 × a non-finite input sample would
// otherwise put it into the output.
void MixInto(float* output, int offset, const float* wet, const float* dry, int count, float w, float d) {
    if (output == nullptr) {
        return;
    }
    float* out = output + offset;
    if (d == 0.0f) {
        for (int i = 0; i < count; ++i) {
            out[i] = w * wet[i];
        }
        return;
    }
    for (int i = 0; i < count; ++i) {
        out[i] = w * wet[i] + d * dry[i];
    }
}

} // namespace

// Gathers the stored parameters in the channels' units: quefrency goes from milliseconds to
// seconds, so 5 becomes the channels' upper limit of 0.005. The clamps repeat the table's ranges
// and must change with them.
detail::StftTransposeSettings StftTransposeEffect::RequestedSettings() const {
    detail::StftTransposeSettings settings;
    settings.mode = std::clamp(mode.load(relaxed), 0, 1);
    settings.quefrency = ClampToRange(quefrencyMs.load(relaxed), 0.0, 5.0) * 0.001;
    settings.timbre = ClampToRange(timbre.load(relaxed), 0.5, 2.0);
    settings.normalize = normalize.load(relaxed) > 0.5;
    return settings;
}

void StftTransposeEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    wetLeft.assign(static_cast<std::size_t>(newMaxBlockSize), 0.0f);
    wetRight.assign(static_cast<std::size_t>(newMaxBlockSize), 0.0f);
    silence.assign(static_cast<std::size_t>(newMaxBlockSize), 0.0f);
    // Cleared before the parameters are read: a change arriving during preparation raises its flag
    // again and is picked up by the next Process, whereas clearing later could lose it.
    pitchPending.store(false);
    settingsPending.store(false);
    // A shift set before the first Prepare is taken over too, or it would wait for the next change.
    appliedSemitones = std::clamp(semitones.load(relaxed), -12, 12);
    const detail::StftTransposeSettings settings = RequestedSettings();
    appliedMode = settings.mode;
    appliedMix = ClampToRange(mix.load(relaxed), 0.0, 1.0);
    appliedQuefrencyMs = settings.quefrency * 1000.0;
    appliedTimbre = settings.timbre;
    appliedNormalize = settings.normalize;
    left.Prepare(newSampleRate, newMaxBlockSize, appliedSemitones, settings);
    right.Prepare(newSampleRate, newMaxBlockSize, appliedSemitones, settings);
    latency.store(detail::StftTransposeLatency(appliedSemitones, appliedMode));
    // Must be set before Reset, which does nothing while it is false.
    prepared = true;
    Reset();
}

void StftTransposeEffect::Reset() {
    if (!prepared) {
        return;
    }
    left.Reset();
    right.Reset();
}

const StftTransposeEffect::Table& StftTransposeEffect::Parameters() {
    using Stft = StftTransposeEffect;
    // Each row ties a descriptor to the member that stores its value. Reading, writing and
    // registration all use this one table, which is built on the first call.
    static const Table table{
        {{"semitones", "Semitones", 0.0, -12.0, 12.0, "st", "", false, 1.0, {}}, &Stft::semitones},
        {{"mix", "Mix", 1.0, 0.0, 1.0, "amount", "", false, 0.0, {}}, &Stft::mix},
        {{"mode", "Mode", 0.0, 0.0, 1.0, "enum", "", false, 1.0, {"Low Latency", "Polyphonic"}}, &Stft::mode},
        {{"quefrencyMs", "Quefrency", 0.0, 0.0, 5.0, "ms", "", false, 0.1, {}}, &Stft::quefrencyMs},
        {{"timbre", "Timbre", 1.0, 0.5, 2.0, "ratio", "", false, 0.01, {}}, &Stft::timbre},
        {{"normalize", "Normalize", 1.0, 0.0, 1.0, "enum", "", false, 1.0, {"Off", "On"}}, &Stft::normalize},
    };
    return table;
}

void StftTransposeEffect::SetParameter(const std::string& key, double value) {
    // The shift and the mode reach the engine only when they change.
    if (key == "semitones") {
        const int previous = semitones.load(relaxed);
        Parameters().Set(*this, key, value); // to the nearest whole semitone
        // Compared after rounding, so moving from 2 to 2.3 still stores 2 and raises no flag.
        if (semitones.load(relaxed) != previous) {
            // Published at once, so the new delay can be reported before the audio thread applies
            // the change. The flag is raised last, after the value it announces.
            latency.store(detail::StftTransposeLatency(semitones.load(relaxed), mode.load(relaxed)));
            pitchPending.store(true);
        }
    } else if (key == "mode") {
        const int m = value >= 0.5 ? 1 : 0;
        if (m != mode.load(relaxed)) {
            mode.store(m, relaxed);
            latency.store(detail::StftTransposeLatency(semitones.load(relaxed), m));
            settingsPending.store(true);
        }
    } else if (key == "normalize") {
        normalize.store(value > 0.5 ? 1.0 : 0.0, relaxed);
        settingsPending.store(true);
    } else if (Parameters().Set(*this, key, value) != nullptr && key != "mix") {
        settingsPending.store(true);
    }
}

double StftTransposeEffect::GetParameter(const std::string& key) const { return Parameters().GetOr(*this, key); }

int StftTransposeEffect::GetLatencySamples() const { return prepared ? latency.load() : 0; }

// Runs on the audio thread at the start of each block and compares the requested values with the
// applied ones, so a control moved away and back between two blocks causes no reset.
void StftTransposeEffect::ApplyPendingParameters() {
    appliedMix = ClampToRange(mix.load(relaxed), 0.0, 1.0);
    // Exchanged with acquire so the values stored before the flag are seen with it.
    const bool pitchChanged = pitchPending.exchange(false, std::memory_order_acquire);
    // Both flags are taken before either is tested; a short-circuited exchange would leave the
    // second one raised for the next block.
    const bool settingsChanged = settingsPending.exchange(false, std::memory_order_acquire);
    if (!pitchChanged && !settingsChanged) {
        return;
    }
    const int s = std::clamp(semitones.load(relaxed), -12, 12);
    const detail::StftTransposeSettings settings = RequestedSettings();
    const double q = settings.quefrency * 1000.0;
    if (s == appliedSemitones && settings.mode == appliedMode && std::fabs(q - appliedQuefrencyMs) < 1e-9 &&
        std::fabs(settings.timbre - appliedTimbre) < 1e-9 && settings.normalize == appliedNormalize) {
        return;
    }
    appliedSemitones = s;
    appliedMode = settings.mode;
    appliedQuefrencyMs = q;
    appliedTimbre = settings.timbre;
    appliedNormalize = settings.normalize;
    left.SetParameters(s, settings);
    right.SetParameters(s, settings);
    latency.store(detail::StftTransposeLatency(appliedSemitones, appliedMode));
}

void StftTransposeEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr || numSamples <= 0 || !prepared) {
        return;
    }
    ApplyPendingParameters();

    // The channels hear nothing while the shift is zero. Leaving zero always changes their
    // semitones, which makes SetParameters clear the old history before they run again.
    if (appliedSemitones == 0) {
        const auto copy = [numSamples](const float* from, float* to) {
            if (to == nullptr) {
                return;
            }
            if (from == nullptr) {
                // A missing input counts as silence, so the output buffer is not left with stale
                // samples.
                std::fill_n(to, numSamples, 0.0f);
            } else if (from != to) {
                std::copy_n(from, numSamples, to);
            }
        };
        copy(input->left, output->left);
        copy(input->right, output->right);
        return;
    }

    const auto w = static_cast<float>(appliedMix);
    const auto d = static_cast<float>(1.0 - appliedMix);
    // Blocks longer than the prepared size run in prepared-size chunks rather than growing buffers.
    const int chunk = static_cast<int>(wetLeft.size());
    // With buffers of 512, a call of 1200 samples runs as 512, 512 and 176. The silence buffer has
    // the same length, so it covers any chunk.
    for (int offset = 0; offset < numSamples; offset += chunk) {
        const int n = std::min(chunk, numSamples - offset);
        const float* inLeft = input->left != nullptr ? input->left + offset : silence.data();
        const float* inRight = input->right != nullptr ? input->right + offset : silence.data();
        // Both sides are shifted into the wet buffers before either output is written, and the dry
        // signal is read sample by sample while mixing, so each output may share its own input's
        // buffer.
        left.Process(inLeft, wetLeft.data(), n);
        right.Process(inRight, wetRight.data(), n);
        MixInto(output->left, offset, wetLeft.data(), inLeft, n, w, d);
        MixInto(output->right, offset, wetRight.data(), inRight, n, w, d);
    }
}

void RegisterStftTransposeEffect() {
    EffectDefinition definition;
    definition.type = "66b3a43a-72eb-4c7a-9c47-50e9ab24b718";
    definition.aliases = {"transpose_stft"};
    definition.name = "Transpose (STFT)";
    definition.category = "pitch";
    definition.description = "STFT phase-vocoder transpose for A/B comparison with the default transpose";
    definition.requiresResource = false;
    definition.requiresTempo = false;
    // Taken from the same table that SetParameter writes through, so the advertised keys and
    // ranges match the ones in use.
    definition.parameters = StftTransposeEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<StftTransposeEffect>(); });
}

} // namespace guitarfx
