#include "engine/MultiPresetMixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "engine/DenormalGuard.h"
#include "engine/GraphDefects.h"
#include "engine/GraphNodeDefaults.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// The neural-model types that take interface calibration, in the order they are configured.
const std::vector<std::string>& NeuralModelTypes() {
    static const std::vector<std::string> types{kNamAmpTypeKey, kOptimizedNamAmpTypeKey, kNamBlendTypeKey};
    return types;
}

float* Offset(float* channel, int offset) { return channel != nullptr ? channel + offset : nullptr; }

float PeakOf(const float* channel, int n, float peak) {
    if (channel == nullptr) {
        return peak;
    }
    for (int i = 0; i < n; ++i) {
        peak = std::max(peak, std::fabs(channel[i]));
    }
    return peak;
}

void Scale(float* channel, float gain, int n) {
    if (channel == nullptr) {
        return;
    }
    for (int i = 0; i < n; ++i) {
        channel[i] *= gain;
    }
}

} // namespace

MultiPresetMixer::MultiPresetMixer() = default;

MultiPresetMixer::~MultiPresetMixer() { StopWorkers(); }

void MultiPresetMixer::Prepare(double newSampleRate, int newBlockSize) {
    // The chains are the part of a preparation that can be refused (a stored composite past its
    // bounds, a registry changed since): they are built first, falling back side by side, so that
    // nothing is left prepared for one size while the rest keeps the other.
    Lineup chains = BuildStoredChains(newSampleRate, newBlockSize);

    // The leaving lineups were prepared for the old rate: they are not heard again.
    EndFades();
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
    prepared = true;
    const auto samples = static_cast<std::size_t>(std::max(newBlockSize, 0));
    for (auto* buffer : {&inputWorkLeft, &inputWorkRight, &preOutputLeft, &preOutputRight, &postOutputLeft,
                         &postOutputRight, &fadeInGains, &groupSumLeft, &groupSumRight}) {
        buffer->resize(samples);
    }
    for (Leaving& entry : leaving) {
        for (auto* buffer : {&entry.preLeft, &entry.preRight, &entry.gains}) {
            buffer->resize(samples);
        }
    }
    // The gains of a fade sum to one rather than keeping the power: most switches are edits of
    // the sound playing or changes between tones of the same guitar, strongly correlated, which an
    // equal-power fade swells by up to 3 dB; unrelated sounds instead dip by at most 3 dB for a
    // few milliseconds in the middle of the fade, under the new sound's onset. A raised cosine,
    // so that the level turns without a corner at either end.
    fadeLength = std::max(1, static_cast<int>(std::lround(kSwitchFadeSeconds * newSampleRate)));
    fadeCurve.resize(static_cast<std::size_t>(fadeLength) + 1);
    for (int i = 0; i <= fadeLength; ++i) {
        fadeCurve[static_cast<std::size_t>(i)] =
            static_cast<float>(0.5 + 0.5 * std::cos(std::numbers::pi * i / static_cast<double>(fadeLength)));
    }
    SwapInChains(chains);
    if (!chains.chainFallbacks.empty()) {
        chainFallbacks.insert(chainFallbacks.end(), chains.chainFallbacks.begin(), chains.chainFallbacks.end());
        chainFallbacksPending.store(true, std::memory_order_release);
    }
    for (auto& slot : slots) {
        slot->outputLeft.resize(samples);
        slot->outputRight.resize(samples);
        slot->graph.Prepare(newSampleRate, newBlockSize);
    }
    // A machine with a single hardware thread keeps whatever runs (normally nothing): serial only.
    if (const int workers = MixerWorkerPool::DefaultWorkerCount(); workers > 0) {
        StartWorkers(workers);
    }
}

void MultiPresetMixer::Reset() {
    EndFades();
    preChain->Reset();
    postChain->Reset();
    for (auto& slot : slots) {
        slot->graph.Reset();
    }
}

void MultiPresetMixer::SetTempo(double bpm) {
    for (auto& slot : slots) {
        slot->graph.SetTempo(bpm);
    }
    preChain->SetTempo(bpm);
    postChain->SetTempo(bpm);
    for (Leaving& entry : leaving) {
        if (entry.state.load(std::memory_order_acquire) != LeavingState::Fading) {
            continue;
        }
        for (auto& slot : entry.slots) {
            slot->graph.SetTempo(bpm);
        }
        for (SignalGraph* chain : {entry.preChain.get(), entry.postChain.get()}) {
            if (chain != nullptr) {
                chain->SetTempo(bpm);
            }
        }
    }
}

void MultiPresetMixer::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    if (output == nullptr || numSamples <= 0) {
        return;
    }
    // Without a prepared block size there are no buffers to run anything through.
    if (!prepared || blockSize <= 0 || (slots.empty() && !IsFading())) {
        WriteSilence(output, numSamples);
        return;
    }
    DenormalGuard denormals;
    // A host block longer than the prepared size runs in prepared-size chunks, so no sample of
    // the output is left unwritten. The chunks are disjoint, which keeps in-place use safe.
    for (int offset = 0; offset < numSamples; offset += blockSize) {
        const int n = std::min(blockSize, numSamples - offset);
        ChannelPair chunkOutput{Offset(output->left, offset), Offset(output->right, offset)};
        if (input == nullptr) {
            ProcessBlock(nullptr, &chunkOutput, n);
        } else {
            const ChannelPair chunkInput{Offset(input->left, offset), Offset(input->right, offset)};
            ProcessBlock(&chunkInput, &chunkOutput, n);
        }
    }
}

void MultiPresetMixer::ProcessBlock(const ChannelPair* input, ChannelPair* output, int n) {
    const bool metering = signalLevelsEnabled.load(relaxed);
    const SlotScheduling scheduling = slotScheduling.load(relaxed);
    // When the slots are likely to be spread again, sleeping workers wake while this thread runs the
    // input stages and the pre chain.
    if (parallelPathActive.load(relaxed) && WantsParallelPath(scheduling)) {
        workerPool.WakeWorkers();
    }
    float* left = input != nullptr ? input->left : nullptr;
    float* right = input != nullptr ? input->right : nullptr;

    // One NaN or infinity from the driver would reach every graph and the auto level: the block
    // is silence instead, and counted.
    if (!IsFiniteBlock(left, n) || !IsFiniteBlock(right, n)) {
        std::fill_n(inputWorkLeft.data(), n, 0.0f);
        std::fill_n(inputWorkRight.data(), n, 0.0f);
        left = left != nullptr ? inputWorkLeft.data() : nullptr;
        right = right != nullptr ? inputWorkRight.data() : nullptr;
        nonFiniteInputBlocks.fetch_add(1, relaxed);
    }

    if (metering) {
        rawInputLevels.Store(MeasureLevels(left, right, n));
    }

    if (monoMode.load(relaxed) && left != nullptr && right != nullptr) {
        const std::int32_t channel = inputChannel.load(relaxed);
        for (int i = 0; i < n; ++i) {
            const float v = channel == 0 ? left[i] : channel == 1 ? right[i] : (right[i] + left[i]) * 0.5f;
            inputWorkLeft[i] = v;
            inputWorkRight[i] = v;
        }
        left = inputWorkLeft.data();
        right = inputWorkRight.data();
    }

    if (autoLevelInput.load(relaxed) && left != nullptr && right != nullptr) {
        const float peak = PeakOf(right, n, PeakOf(left, n, 0.0f));
        if (peak > 0.001f) {
            const float gain =
                0.99f * autoLevelInputGain.load(relaxed) + 0.01f * std::min(0.7f / peak, 4.0f);
            autoLevelInputGain.store(gain, relaxed);
            for (int i = 0; i < n; ++i) {
                inputWorkLeft[i] = left[i] * gain;
                inputWorkRight[i] = right[i] * gain;
            }
            left = inputWorkLeft.data();
            right = inputWorkRight.data();
        }
    }

    if (metering) {
        inputLevels.Store(MeasureLevels(left, right, n));
    }

    if (tuner.IsEnabled()) {
        FeedTuner({left, right}, n);
        if (!tunerLiveMode.load(relaxed)) {
            WriteSilence(output, n);
            EndFades(); // nothing is heard of the leaving lineups meanwhile
            return;
        }
    }

    const ChannelPair preInput{left, right};
    ChannelPair preOutput{preOutputLeft.data(), preOutputRight.data()};
    preChain->Process(&preInput, &preOutput, n);
    std::array<int, kMaxLeavingLineups> fadingOrder{};
    const int fadingCount = FadingNewestFirst(fadingOrder);
    RunLeavingPreChains(fadingOrder, fadingCount, preInput, preOutput, n);
    // The caller's input has been read whole; from here on the output may be written.

    const int audibleSlots = MarkAudibleSlots(slots, preOutput.left, preOutput.right);
    const bool spreadable = audibleSlots >= 2 && workerPool.WorkerCount() > 0;
    const bool parallel = spreadable && WantsParallelPath(scheduling);
    double parallelWallUs = 0.0;
    if (parallel) {
        parallelWallUs = ProcessSlotsInParallel(n);
    } else {
        ProcessAudibleSlots(slots, n);
    }
    parallelPathActive.store(parallel, relaxed);
    if (spreadable) {
        RecordSlotCosts(parallel, parallelWallUs);
    }
    // The leaving lineups run here, for the few blocks of the fade: waking sleeping workers for
    // them costs more than it saves, and their figures would only mislead the choice of path.
    for (int k = 0; k < fadingCount; ++k) {
        ProcessAudibleSlots(leaving[static_cast<std::size_t>(fadingOrder[static_cast<std::size_t>(k)])].slots, n);
    }

    WriteSilence(output, n);
    if (fadingCount > 0) {
        MixFadingLineups(fadingOrder, fadingCount, output, n);
    } else {
        AddSlotsToOutput(slots, output, nullptr, n);
        RunPostChain(*postChain, output, n);
    }

    // A gain too large for a float silences the output rather than sending infinities on.
    auto master = static_cast<float>(masterGain.load(relaxed));
    if (!std::isfinite(master)) {
        master = 0.0f;
    }
    if (master != 1.0f) {
        Scale(output->left, master, n);
        Scale(output->right, master, n);
    }

    if (autoLevelOutput.load(relaxed)) {
        const float peak = PeakOf(output->right, n, PeakOf(output->left, n, 0.0f));
        float gain = autoLevelOutputGain.load(relaxed);
        if (peak > 0.95f) {
            gain = 0.99f * gain + 0.0095f / peak;
            Scale(output->left, gain, n);
            Scale(output->right, gain, n);
        } else {
            // Recovers slowly and leaves quiet blocks alone.
            gain = std::min(1.0001f * gain, 1.0f);
        }
        autoLevelOutputGain.store(gain, relaxed);
    }

    // Before the limiter, so that clipped samples are still counted.
    if (metering) {
        outputLevels.Store(MeasureLevels(output->left, output->right, n));
    }

    if (limiterEnabled.load(relaxed)) {
        for (float* channel : {output->left, output->right}) {
            if (channel != nullptr) {
                for (int i = 0; i < n; ++i) {
                    channel[i] = std::clamp(channel[i], -1.0f, 1.0f);
                }
            }
        }
    }
}

bool MultiPresetMixer::WantsParallelPath(SlotScheduling scheduling) const {
    return scheduling == SlotScheduling::Parallel ||
           (scheduling == SlotScheduling::Automatic && pathChooser.UseParallel());
}

// The graphs timed themselves; a worker's figures are visible here since its job is done.
void MultiPresetMixer::RecordSlotCosts(bool parallel, double parallelWallUs) {
    SlotPathChooser::BlockCosts costs;
    costs.parallel = parallel;
    costs.parallelWallUs = parallelWallUs;
    costs.threads = workerPool.WorkerCount() + 1;
    for (const auto& slot : slots) {
        if (slot->audibleInBlock && costs.jobs < MixerWorkerPool::kMaxJobs) {
            const double us = slot->graph.GetLastProcessingTimeUs();
            costs.totalUs += us;
            costs.largestUs = std::max(costs.largestUs, us);
            ++costs.jobs;
        }
    }
    pathChooser.Record(costs);
}

void MultiPresetMixer::ProcessAudibleSlots(SlotList& list, int n) {
    for (auto& slot : list) {
        if (slot->audibleInBlock) {
            ProcessSlot(*slot, n);
        }
    }
}

int MultiPresetMixer::MarkAudibleSlots(SlotList& list, float* left, float* right) {
    const bool anySolo =
        std::any_of(list.begin(), list.end(), [](const auto& slot) { return slot->solo.load(relaxed); });
    int audible = 0;
    for (auto& slot : list) {
        slot->audibleInBlock = !slot->mute.load(relaxed) && (!anySolo || slot->solo.load(relaxed));
        slot->inputLeft = left;
        slot->inputRight = right;
        audible += slot->audibleInBlock ? 1 : 0;
    }
    return audible;
}

double MultiPresetMixer::ProcessSlotsInParallel(int n) {
    int jobCount = 0;
    for (auto& slot : slots) {
        if (!slot->audibleInBlock) {
            continue;
        }
        if (jobCount < MixerWorkerPool::kMaxJobs) {
            jobs[static_cast<std::size_t>(jobCount++)] = {slot.get(), n};
        } else {
            ProcessSlot(*slot, n);
        }
    }
    const auto handOut = std::chrono::steady_clock::now();
    workerPool.Run(jobCount, &MultiPresetMixer::RunSlotJob, this);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - handOut).count();
}

void MultiPresetMixer::RunSlotJob(void* context, int index) {
    auto& mixer = *static_cast<MultiPresetMixer*>(context);
    const SlotJob& job = mixer.jobs[static_cast<std::size_t>(index)];
    ProcessSlot(*job.slot, job.numSamples);
}

void MultiPresetMixer::RunPostChain(SignalGraph& chain, ChannelPair* output, int n) {
    ChannelPair postOutput{postOutputLeft.data(), postOutputRight.data()};
    chain.Process(output, &postOutput, n);
    if (output->left != nullptr) {
        std::copy_n(postOutputLeft.data(), n, output->left);
    }
    if (output->right != nullptr) {
        std::copy_n(postOutputRight.data(), n, output->right);
    }
}

int MultiPresetMixer::FadingNewestFirst(std::array<int, kMaxLeavingLineups>& order) const {
    int count = 0;
    for (int index = 0; index < kMaxLeavingLineups; ++index) {
        const Leaving& entry = leaving[static_cast<std::size_t>(index)];
        if (entry.state.load(std::memory_order_acquire) != LeavingState::Fading) {
            continue;
        }
        int at = count++;
        for (; at > 0 && leaving[static_cast<std::size_t>(order[static_cast<std::size_t>(at - 1)])].switchNumber <
                             entry.switchNumber;
             --at) {
            order[static_cast<std::size_t>(at)] = order[static_cast<std::size_t>(at - 1)];
        }
        order[static_cast<std::size_t>(at)] = index;
    }
    return count;
}

// Newest first: a lineup without a pre chain of its own played through the next newer one's.
void MultiPresetMixer::RunLeavingPreChains(const std::array<int, kMaxLeavingLineups>& order, int count,
                                           const ChannelPair& input, const ChannelPair& runningPre, int n) {
    ChannelPair pre = runningPre;
    for (int k = 0; k < count; ++k) {
        Leaving& entry = leaving[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])];
        if (entry.preChain != nullptr) {
            pre = {entry.preLeft.data(), entry.preRight.data()};
            entry.preChain->Process(&input, &pre, n);
        }
        MarkAudibleSlots(entry.slots, pre.left, pre.right);
    }
}

// Each leaving lineup falls from its share at its switch; the playing one has the rest, so the
// gains always sum to one. The lineups are summed by the post chain they played through: a chain
// of one lineup runs on its plain sum and its output is weighted, as that lineup alone sounded; a
// chain shared by several runs once, on the weighted sum of their slots.
void MultiPresetMixer::MixFadingLineups(const std::array<int, kMaxLeavingLineups>& order, int count,
                                        ChannelPair* output, int n) {
    std::fill_n(fadeInGains.data(), n, 1.0f);
    for (int k = 0; k < count; ++k) {
        Leaving& entry = leaving[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])];
        for (int i = 0; i < n; ++i) {
            const int done = std::min(entry.position + i, fadeLength);
            const float gain = entry.startGain * fadeCurve[static_cast<std::size_t>(done)];
            entry.gains[static_cast<std::size_t>(i)] = gain;
            fadeInGains[static_cast<std::size_t>(i)] -= gain;
        }
    }
    for (int i = 0; i < n; ++i) {
        fadeInGains[static_cast<std::size_t>(i)] = std::max(fadeInGains[static_cast<std::size_t>(i)], 0.0f);
    }

    // Member -1 is the playing lineup, then the leaving ones newest first; a lineup that brought
    // its own post chain starts a group.
    const auto slotsOf = [&](int member) -> const SlotList& {
        return member < 0 ? slots : leaving[static_cast<std::size_t>(order[static_cast<std::size_t>(member)])].slots;
    };
    const auto gainsOf = [&](int member) {
        return member < 0 ? fadeInGains.data()
                          : leaving[static_cast<std::size_t>(order[static_cast<std::size_t>(member)])].gains.data();
    };
    const auto ownPostChain = [&](int member) {
        return member < 0 ? postChain.get()
                          : leaving[static_cast<std::size_t>(order[static_cast<std::size_t>(member)])].postChain.get();
    };
    ChannelPair sum{output->left != nullptr ? groupSumLeft.data() : nullptr,
                    output->right != nullptr ? groupSumRight.data() : nullptr};
    ChannelPair chained{postOutputLeft.data(), postOutputRight.data()};
    for (int first = -1; first < count;) {
        int end = first + 1;
        while (end < count && ownPostChain(end) == nullptr) {
            ++end;
        }
        const bool alone = end - first == 1;
        WriteSilence(&sum, n);
        for (int member = first; member < end; ++member) {
            AddSlotsToOutput(slotsOf(member), &sum, alone ? nullptr : gainsOf(member), n);
        }
        ownPostChain(first)->Process(&sum, &chained, n);
        const float* gains = alone ? gainsOf(first) : nullptr;
        for (auto [channel, source] : {std::pair{output->left, postOutputLeft.data()},
                                       std::pair{output->right, postOutputRight.data()}}) {
            if (channel == nullptr) {
                continue;
            }
            for (int i = 0; i < n; ++i) {
                channel[i] += gains != nullptr ? source[i] * gains[i] : source[i];
            }
        }
        first = end;
    }

    for (int k = 0; k < count; ++k) {
        Leaving& entry = leaving[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])];
        entry.position += n;
        if (entry.position >= fadeLength) {
            entry.state.store(LeavingState::Finished, std::memory_order_release);
        }
    }
}

void MultiPresetMixer::EndFades() {
    for (Leaving& entry : leaving) {
        if (entry.state.load(std::memory_order_acquire) == LeavingState::Fading) {
            entry.state.store(LeavingState::Finished, std::memory_order_release);
        }
    }
}

bool MultiPresetMixer::HasFinishedFade() const {
    return std::any_of(leaving.begin(), leaving.end(), [](const Leaving& entry) {
        return entry.state.load(std::memory_order_acquire) == LeavingState::Finished;
    });
}

bool MultiPresetMixer::IsFading() const {
    return std::any_of(leaving.begin(), leaving.end(), [](const Leaving& entry) {
        return entry.state.load(std::memory_order_acquire) == LeavingState::Fading;
    });
}

void MultiPresetMixer::FeedTuner(const ChannelPair& pair, int n) {
    tuner.Feed(&pair, n, inputChannel.load(relaxed), sampleRate);
}

void MultiPresetMixer::SetTunerEnabled(bool enabled) { tuner.SetEnabled(enabled); }

void MultiPresetMixer::SetTunerCallback(std::function<void(const TunerResult&)> callback) {
    tuner.SetCallback(std::move(callback));
}

void MultiPresetMixer::SetTunerReferenceFrequency(double hz) { tuner.SetReferenceFrequency(hz); }

double MultiPresetMixer::DetectPitch(const double* window, int count) {
    return tuner.DetectPitch(window, count, sampleRate);
}

SignalLevelSnapshot MultiPresetMixer::GetSignalLevels() const {
    SignalLevelSnapshot snapshot;
    snapshot.rawInput = rawInputLevels.Load();
    snapshot.input = inputLevels.Load();
    snapshot.output = outputLevels.Load();
    snapshot.nonFiniteInputBlocks = nonFiniteInputBlocks.load(relaxed);
    AppendNodeLevels(snapshot.nodes, *preChain, "pre", "");
    for (const auto& slot : slots) {
        AppendNodeLevels(snapshot.nodes, slot->graph, "preset", slot->presetId);
    }
    AppendNodeLevels(snapshot.nodes, *postChain, "post", "");
    return snapshot;
}

PerformanceStats MultiPresetMixer::GetPerformanceStats() const {
    PerformanceStats figures;
    MergePerformanceStats(figures, preChain->GetNodeTimings(), "pre::");
    for (const auto& slot : slots) {
        MergePerformanceStats(figures, slot->graph.GetNodeTimings(), slot->presetId + "::");
    }
    MergePerformanceStats(figures, postChain->GetNodeTimings(), "post::");
    FinishDspLoad(figures);
    return figures;
}

void MultiPresetMixer::StartWorkers(int count) {
    workerPool.Start(count);
    pathChooser.Reset(); // its figures were for another number of threads
}

void MultiPresetMixer::StopWorkers() { workerPool.Stop(); }

void MultiPresetMixer::ProcessSlot(PresetSlot& slot, int n) {
    const ChannelPair input{slot.inputLeft, slot.inputRight};
    ChannelPair output{slot.outputLeft.data(), slot.outputRight.data()};
    slot.graph.Process(&input, &output, n);
}

// Constant-power pan: -1 is left only, +1 right only, 0 gives cos = sin ~ 0.7071 on both sides.
void MultiPresetMixer::AddSlotToOutput(const PresetSlot& slot, ChannelPair* output, const float* gains, int n) {
    const double theta = std::numbers::pi / 4.0 * slot.pan.load(relaxed) + std::numbers::pi / 4.0;
    const auto gainLeft = static_cast<float>(std::cos(theta));
    const auto gainRight = static_cast<float>(std::sin(theta));
    const auto mix = static_cast<float>(slot.mix.load(relaxed));
    for (auto [channel, source, gain] : {std::tuple{output->left, slot.outputLeft.data(), gainLeft},
                                         std::tuple{output->right, slot.outputRight.data(), gainRight}}) {
        if (channel == nullptr) {
            continue;
        }
        if (gains == nullptr) {
            for (int i = 0; i < n; ++i) {
                channel[i] += gain * (mix * source[i]);
            }
        } else {
            for (int i = 0; i < n; ++i) {
                channel[i] += gain * (mix * (gains[i] * source[i]));
            }
        }
    }
}

void MultiPresetMixer::AddSlotsToOutput(const SlotList& list, ChannelPair* output, const float* gains, int n) {
    for (const auto& slot : list) {
        if (slot->audibleInBlock) {
            AddSlotToOutput(*slot, output, gains, n);
        }
    }
}

bool MultiPresetMixer::AddActivePreset(const Preset& preset, const std::string& presetId, const std::string& name) {
    if (FindSlot(presetId) != nullptr) {
        return false;
    }
    slots.push_back(BuildSlot(preset, presetId, name));
    return true;
}

bool MultiPresetMixer::AddSlot(std::unique_ptr<PresetSlot>& slot) {
    if (slot == nullptr || FindSlot(slot->presetId) != nullptr) {
        return false;
    }
    slots.push_back(std::move(slot));
    return true;
}

std::unique_ptr<MultiPresetMixer::PresetSlot> MultiPresetMixer::BuildSlot(const Preset& preset,
                                                                         const std::string& presetId,
                                                                         const std::string& name) const {
    auto slot = std::make_unique<PresetSlot>(presetId, name);
    slot->graph = BuildSlotGraph(preset.graph);
    const auto samples = static_cast<std::size_t>(std::max(blockSize, 0));
    slot->outputLeft.assign(samples, 0.0f);
    slot->outputRight.assign(samples, 0.0f);
    return slot;
}

SignalGraph MultiPresetMixer::BuildSlotGraph(const GraphDefinition& definition) const {
    GraphDefinition complete = definition;
    EnsureInputOutputNodes(complete);
    if (std::optional<std::string> defect = FindGraphDefect(complete)) {
        throw GraphDefectError(*defect);
    }
    SignalGraph graph;
    BuildGraph(graph, complete, prepared, sampleRate, blockSize);
    ApplyInterfaceCalibration(graph);
    return graph;
}

void MultiPresetMixer::BuildGraph(SignalGraph& graph, const GraphDefinition& definition, bool prepare, double rate,
                                  int block) const {
    graph.resourceIndex = resourceIndex;
    graph.levelMeteringEnabled.store(signalLevelsEnabled.load(relaxed), relaxed);
    if (prepare) {
        graph.Build(definition, rate, block);
        graph.WarmUp();
    } else {
        graph.SetDefinition(definition);
    }
}

void MultiPresetMixer::SwapIn(Lineup& lineup) {
    TakeChainConfig(lineup);
    if (!prepared) {
        // Nothing plays yet and no chain was built: the first Prepare builds and prepares it all.
        std::swap(slots, lineup.slots);
        return;
    }
    // A lineup built before a change of rate or block size is brought up to date here: slow, but
    // the old preparation would not fit the buffers.
    for (auto& slot : lineup.slots) {
        if (!slot->graph.IsPrepared() || slot->graph.GetSampleRate() != sampleRate ||
            slot->graph.GetBlockSize() != blockSize) {
            slot->graph.Prepare(sampleRate, blockSize);
            slot->outputLeft.assign(static_cast<std::size_t>(std::max(blockSize, 0)), 0.0f);
            slot->outputRight.assign(static_cast<std::size_t>(std::max(blockSize, 0)), 0.0f);
        }
    }
    PrepareChainsForSwap(lineup);

    // The share the playing lineup has now: it leaves from there, and the new one starts at zero.
    float playingShare = 1.0f;
    Leaving* place = nullptr;
    for (Leaving& entry : leaving) {
        const LeavingState state = entry.state.load(std::memory_order_acquire);
        if (state == LeavingState::Fading) {
            playingShare -= entry.startGain * fadeCurve[static_cast<std::size_t>(std::min(entry.position, fadeLength))];
        }
        // A free place, else one whose fade is over, else the oldest fading lineup.
        const auto rank = [](LeavingState of) {
            return of == LeavingState::Free ? 0 : of == LeavingState::Finished ? 1 : 2;
        };
        if (place == nullptr || rank(state) < rank(place->state.load(std::memory_order_relaxed)) ||
            (rank(state) == rank(place->state.load(std::memory_order_relaxed)) &&
             entry.switchNumber < place->switchNumber)) {
            place = &entry;
        }
    }
    // Only with kMaxLeavingLineups fading: the oldest stops here, and its share goes to the lineup
    // leaving now, so that at least a switch between like sounds keeps its level.
    if (place->state.load(std::memory_order_relaxed) == LeavingState::Fading) {
        playingShare += place->startGain * fadeCurve[static_cast<std::size_t>(std::min(place->position, fadeLength))];
    }

    // Moves only: the replaced lineup plays on as a leaving one; what the place held goes back to
    // the caller.
    SlotList droppedSlots = std::move(place->slots);
    std::unique_ptr<SignalGraph> droppedPre = std::move(place->preChain);
    std::unique_ptr<SignalGraph> droppedPost = std::move(place->postChain);
    place->slots = std::move(slots);
    slots = std::move(lineup.slots);
    if (lineup.preChain != nullptr) {
        place->preChain = std::move(preChain);
        preChain = std::move(lineup.preChain);
    }
    if (lineup.postChain != nullptr) {
        place->postChain = std::move(postChain);
        postChain = std::move(lineup.postChain);
    }
    if (lineup.chainConfig) {
        ApplyChainLevels();
    }
    lineup.slots = std::move(droppedSlots);
    lineup.preChain = std::move(droppedPre);
    lineup.postChain = std::move(droppedPost);

    place->startGain = std::clamp(playingShare, 0.0f, 1.0f);
    place->position = 0;
    place->switchNumber = ++switchCount;
    place->state.store(LeavingState::Fading, std::memory_order_release);
}

bool MultiPresetMixer::ReleaseFinishedFade(Lineup& released) {
    Leaving* oldest = nullptr;
    for (Leaving& entry : leaving) {
        if (entry.state.load(std::memory_order_acquire) == LeavingState::Finished &&
            (oldest == nullptr || entry.switchNumber < oldest->switchNumber)) {
            oldest = &entry;
        }
    }
    if (oldest == nullptr) {
        return false;
    }
    released.slots = std::move(oldest->slots);
    released.preChain = std::move(oldest->preChain);
    released.postChain = std::move(oldest->postChain);
    oldest->slots.clear();
    oldest->state.store(LeavingState::Free, std::memory_order_release);
    return true;
}

bool MultiPresetMixer::ReplacePresetGraph(const std::string& presetId, SignalGraph& graph) {
    PresetSlot* slot = FindSlot(presetId);
    if (slot == nullptr) {
        return false;
    }
    // The host's trims were given to the running graph, not to the definition.
    graph.inputTrimDb.store(slot->graph.inputTrimDb.load(relaxed), relaxed);
    graph.outputTrimDb.store(slot->graph.outputTrimDb.load(relaxed), relaxed);
    std::swap(slot->graph, graph);
    return true;
}

std::unique_ptr<MultiPresetMixer::PresetSlot> MultiPresetMixer::RemoveActivePreset(const std::string& presetId) {
    const auto found = std::find_if(slots.begin(), slots.end(),
                                    [&](const auto& slot) { return slot->presetId == presetId; });
    if (found == slots.end()) {
        return nullptr;
    }
    std::unique_ptr<PresetSlot> removed = std::move(*found);
    slots.erase(found);
    return removed;
}

void MultiPresetMixer::SetPresetMix(const std::string& presetId, double mix) {
    if (PresetSlot* slot = FindSlot(presetId)) {
        slot->mix.store(ClampToRange(mix, 0.0, 1.0), relaxed);
    }
}

void MultiPresetMixer::SetPresetPan(const std::string& presetId, double pan) {
    if (PresetSlot* slot = FindSlot(presetId)) {
        slot->pan.store(ClampToRange(pan, -1.0, 1.0), relaxed);
    }
}

void MultiPresetMixer::SetPresetMute(const std::string& presetId, bool mute) {
    if (PresetSlot* slot = FindSlot(presetId)) {
        slot->mute.store(mute, relaxed);
    }
}

void MultiPresetMixer::SetPresetSolo(const std::string& presetId, bool solo) {
    if (PresetSlot* slot = FindSlot(presetId)) {
        slot->solo.store(solo, relaxed);
    }
}

void MultiPresetMixer::SetPresetNodeEnabled(const std::string& presetId, const std::string& nodeId, bool enabled) {
    if (PresetSlot* slot = FindSlot(presetId)) {
        slot->graph.SetNodeEnabled(nodeId, enabled);
    }
}

void MultiPresetMixer::SetPresetNodeParameter(const std::string& presetId, const std::string& nodeId,
                                              const std::string& key, double value) {
    if (PresetSlot* slot = FindSlot(presetId)) {
        slot->graph.SetNodeParameter(nodeId, key, value);
    }
}

void MultiPresetMixer::LoadPresetNodeResource(const std::string& presetId, const std::string& nodeId,
                                              const ResourceBinding& binding) {
    if (PresetSlot* slot = FindSlot(presetId)) {
        slot->graph.LoadNodeResource(nodeId, binding);
    }
}

std::vector<std::string> MultiPresetMixer::GetActivePresetIds() const {
    std::vector<std::string> ids;
    ids.reserve(slots.size());
    for (const auto& slot : slots) {
        ids.push_back(slot->presetId);
    }
    return ids;
}

std::optional<MultiPresetMixer::PresetSlotInfo> MultiPresetMixer::GetPresetSlotInfo(const std::string& presetId) const {
    const PresetSlot* slot = FindSlot(presetId);
    if (slot == nullptr) {
        return std::nullopt;
    }
    return PresetSlotInfo{slot->presetId, slot->name, slot->mix.load(relaxed), slot->mute.load(relaxed),
                          slot->solo.load(relaxed), slot->pan.load(relaxed)};
}

MultiPresetMixer::PresetSlot* MultiPresetMixer::FindSlot(const std::string& presetId) {
    for (auto& slot : slots) {
        if (slot->presetId == presetId) {
            return slot.get();
        }
    }
    return nullptr;
}

const MultiPresetMixer::PresetSlot* MultiPresetMixer::FindSlot(const std::string& presetId) const {
    return const_cast<MultiPresetMixer*>(this)->FindSlot(presetId);
}

int MultiPresetMixer::GetLatencySamples() const {
    int slowestSlot = 0;
    for (const auto& slot : slots) {
        slowestSlot = std::max(slowestSlot, slot->graph.GetLatencySamples());
    }
    return preChain->GetLatencySamples() + postChain->GetLatencySamples() + slowestSlot;
}

void MultiPresetMixer::SetInterfaceCalibration(bool enabled, double referenceDbu) {
    interfaceCalibrationEnabled = enabled;
    interfaceCalibrationReferenceDbu = referenceDbu;
    for (auto& slot : slots) {
        ApplyInterfaceCalibration(slot->graph);
    }
}

// Every neural-model node is switched off first, so that at most one per slot, the first the
// signal reaches, compensates for the interface level.
void MultiPresetMixer::ApplyInterfaceCalibration(SignalGraph& graph) const {
    const std::string referenceText = std::to_string(interfaceCalibrationReferenceDbu); // "%f"
    for (const auto& type : NeuralModelTypes()) {
        graph.SetConfigForType(type, "interfaceCalibrationEnabled", "0");
        graph.SetConfigForType(type, "interfaceCalibrationReferenceDbu", referenceText);
    }
    if (interfaceCalibrationEnabled) {
        const std::string first = graph.FindNodeIdByTypes(NeuralModelTypes());
        if (!first.empty()) {
            graph.SetNodeConfig(first, "interfaceCalibrationEnabled", "1");
        }
    }
}

void MultiPresetMixer::SetInputTrimDb(double db) {
    for (auto& slot : slots) {
        slot->graph.inputTrimDb.store(db, relaxed);
    }
}

void MultiPresetMixer::SetOutputTrimDb(double db) {
    for (auto& slot : slots) {
        slot->graph.outputTrimDb.store(db, relaxed);
    }
}

void MultiPresetMixer::SetFirstNodeParameter(const char* type, const std::string& key, double value) {
    for (auto& slot : slots) {
        const std::string nodeId = slot->graph.FindNodeIdByType(type);
        if (!nodeId.empty()) {
            slot->graph.SetNodeParameter(nodeId, key, value);
        }
    }
}

void MultiPresetMixer::SetNamInputGain(double value) { SetFirstNodeParameter(kNamAmpTypeKey, "inputGain", value); }

void MultiPresetMixer::SetNamTone(double value) { SetFirstNodeParameter(kNamAmpTypeKey, "tone", value); }

void MultiPresetMixer::SetIrQuality(double value) { SetFirstNodeParameter(kIrCabTypeKey, "quality", value); }

void MultiPresetMixer::SetSignalLevelsEnabled(bool enabled) {
    signalLevelsEnabled.store(enabled, relaxed);
    preChain->levelMeteringEnabled.store(enabled, relaxed);
    postChain->levelMeteringEnabled.store(enabled, relaxed);
    for (auto& slot : slots) {
        slot->graph.levelMeteringEnabled.store(enabled, relaxed);
    }
}

} // namespace guitarfx
