#include "engine/MultiPresetMixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

#include "engine/DenormalGuard.h"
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
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
    prepared = true;
    const auto samples = static_cast<std::size_t>(std::max(newBlockSize, 0));
    for (auto* buffer : {&inputWorkLeft, &inputWorkRight, &preOutputLeft, &preOutputRight, &postOutputLeft,
                         &postOutputRight}) {
        buffer->resize(samples);
    }
    chainsDirty = true;
    RebuildGlobalChains();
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
    preChain.Reset();
    postChain.Reset();
    for (auto& slot : slots) {
        slot->graph.Reset();
    }
}

void MultiPresetMixer::SetTempo(double bpm) {
    for (auto& slot : slots) {
        slot->graph.SetTempo(bpm);
    }
    preChain.SetTempo(bpm);
    postChain.SetTempo(bpm);
}

void MultiPresetMixer::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    if (output == nullptr || numSamples <= 0) {
        return;
    }
    // Without a prepared block size there are no buffers to run anything through.
    if (!prepared || blockSize <= 0 || slots.empty()) {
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
            return;
        }
    }

    const ChannelPair preInput{left, right};
    ChannelPair preOutput{preOutputLeft.data(), preOutputRight.data()};
    preChain.Process(&preInput, &preOutput, n);
    // The caller's input has been read whole; from here on the output may be written.

    const bool anySolo =
        std::any_of(slots.begin(), slots.end(), [](const auto& slot) { return slot->solo.load(relaxed); });
    WriteSilence(output, n);
    int audibleSlots = 0;
    for (auto& slot : slots) {
        slot->audibleInBlock = !slot->mute.load(relaxed) && (!anySolo || slot->solo.load(relaxed));
        audibleSlots += slot->audibleInBlock ? 1 : 0;
    }
    const bool spreadable = audibleSlots >= 2 && workerPool.WorkerCount() > 0;
    const bool parallel = spreadable && WantsParallelPath(scheduling);
    double parallelWallUs = 0.0;
    if (parallel) {
        parallelWallUs = ProcessSlotsInParallel(output, n);
    } else {
        for (auto& slot : slots) {
            if (slot->audibleInBlock) {
                ProcessSlot(*slot, n);
                AddSlotToOutput(*slot, output, n);
            }
        }
    }
    parallelPathActive.store(parallel, relaxed);
    if (spreadable) {
        RecordSlotCosts(parallel, parallelWallUs);
    }

    ChannelPair postOutput{postOutputLeft.data(), postOutputRight.data()};
    postChain.Process(output, &postOutput, n);
    if (output->left != nullptr) {
        std::copy_n(postOutputLeft.data(), n, output->left);
    }
    if (output->right != nullptr) {
        std::copy_n(postOutputRight.data(), n, output->right);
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

double MultiPresetMixer::ProcessSlotsInParallel(ChannelPair* output, int n) {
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
    const double wallUs =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - handOut).count();
    for (auto& slot : slots) {
        if (slot->audibleInBlock) {
            AddSlotToOutput(*slot, output, n);
        }
    }
    return wallUs;
}

void MultiPresetMixer::RunSlotJob(void* context, int index) {
    auto& mixer = *static_cast<MultiPresetMixer*>(context);
    const SlotJob& job = mixer.jobs[static_cast<std::size_t>(index)];
    mixer.ProcessSlot(*job.slot, job.numSamples);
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
    AppendNodeLevels(snapshot.nodes, preChain, "pre", "");
    for (const auto& slot : slots) {
        AppendNodeLevels(snapshot.nodes, slot->graph, "preset", slot->presetId);
    }
    AppendNodeLevels(snapshot.nodes, postChain, "post", "");
    return snapshot;
}

PerformanceStats MultiPresetMixer::GetPerformanceStats() const {
    PerformanceStats figures;
    MergePerformanceStats(figures, preChain.GetNodeTimings(), "pre::");
    for (const auto& slot : slots) {
        MergePerformanceStats(figures, slot->graph.GetNodeTimings(), slot->presetId + "::");
    }
    MergePerformanceStats(figures, postChain.GetNodeTimings(), "post::");
    FinishDspLoad(figures);
    return figures;
}

void MultiPresetMixer::StartWorkers(int count) {
    workerPool.Start(count);
    pathChooser.Reset(); // its figures were for another number of threads
}

void MultiPresetMixer::StopWorkers() { workerPool.Stop(); }

void MultiPresetMixer::ProcessSlot(PresetSlot& slot, int n) {
    const ChannelPair input{preOutputLeft.data(), preOutputRight.data()};
    ChannelPair output{slot.outputLeft.data(), slot.outputRight.data()};
    slot.graph.Process(&input, &output, n);
}

// Constant-power pan: -1 is left only, +1 right only, 0 gives cos = sin ~ 0.7071 on both sides.
void MultiPresetMixer::AddSlotToOutput(const PresetSlot& slot, ChannelPair* output, int n) {
    const double theta = std::numbers::pi / 4.0 * slot.pan.load(relaxed) + std::numbers::pi / 4.0;
    const auto gainLeft = static_cast<float>(std::cos(theta));
    const auto gainRight = static_cast<float>(std::sin(theta));
    const auto mix = static_cast<float>(slot.mix.load(relaxed));
    if (output->left != nullptr) {
        for (int i = 0; i < n; ++i) {
            output->left[i] += gainLeft * (mix * slot.outputLeft[i]);
        }
    }
    if (output->right != nullptr) {
        for (int i = 0; i < n; ++i) {
            output->right[i] += gainRight * (mix * slot.outputRight[i]);
        }
    }
}

bool MultiPresetMixer::AddActivePreset(const Preset& preset, const std::string& presetId, const std::string& name) {
    if (FindSlot(presetId) != nullptr) {
        return false;
    }
    auto slot = std::make_unique<PresetSlot>(presetId, name);
    slot->graph = BuildSlotGraph(preset.graph);
    const auto samples = static_cast<std::size_t>(std::max(blockSize, 0));
    slot->outputLeft.assign(samples, 0.0f);
    slot->outputRight.assign(samples, 0.0f);
    slots.push_back(std::move(slot));
    return true;
}

SignalGraph MultiPresetMixer::BuildSlotGraph(const GraphDefinition& definition) const {
    GraphDefinition complete = definition;
    EnsureInputOutputNodes(complete);
    SignalGraph graph;
    graph.resourceIndex = resourceIndex;
    graph.SetDefinition(complete);
    graph.levelMeteringEnabled.store(signalLevelsEnabled.load(relaxed));
    ApplyInterfaceCalibration(graph);
    if (prepared) {
        graph.Prepare(sampleRate, blockSize);
    }
    return graph;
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

void MultiPresetMixer::RemoveActivePreset(const std::string& presetId) {
    const auto found = std::find_if(slots.begin(), slots.end(),
                                    [&](const auto& slot) { return slot->presetId == presetId; });
    if (found != slots.end()) {
        slots.erase(found);
    }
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
    return preChain.GetLatencySamples() + postChain.GetLatencySamples() + slowestSlot;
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
    preChain.levelMeteringEnabled.store(enabled, relaxed);
    postChain.levelMeteringEnabled.store(enabled, relaxed);
    for (auto& slot : slots) {
        slot->graph.levelMeteringEnabled.store(enabled, relaxed);
    }
}

} // namespace guitarfx
