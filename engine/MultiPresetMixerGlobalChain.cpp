#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "engine/GlobalChainConfig.h"
#include "engine/GraphDefects.h"
#include "engine/MultiPresetMixer.h"
#include "engine/Numeric.h"

// The mixer's operations on the global pre and post chains.

namespace guitarfx {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

bool HasNodeOfType(const GraphDefinition& graph, const char* type) {
    return std::any_of(graph.nodes.begin(), graph.nodes.end(), [&](const GraphNode& node) { return node.type == type; });
}

// A stored chain is kept only when both of its stages are there under their exact registry keys.
bool HasStages(const GraphDefinition& graph, const char* first, const char* second) {
    return HasNodeOfType(graph, first) && HasNodeOfType(graph, second);
}

constexpr std::array<const char*, 4> kEqBandGainKeys{"lowGain", "lowMidGain", "highMidGain", "highGain"};
constexpr std::array<const char*, 4> kEqBandFrequencyKeys{"lowFreq", "lowMidFreq", "highMidFreq", "highFreq"};
constexpr std::array<const char*, 4> kEqBandQKeys{nullptr, "lowMidQ", "highMidQ", nullptr};

const char* EqBandKey(const std::array<const char*, 4>& keys, int band) {
    return band >= 0 && band < static_cast<int>(keys.size()) ? keys[static_cast<std::size_t>(band)] : nullptr;
}

// The configuration as the mixer keeps it: a chain without both of its stages is the default one.
GlobalChainConfig NormalizedChainConfig(const GlobalChainConfig& config) {
    GlobalChainConfig normalized = config;
    if (!HasStages(normalized.preChainGraph, kNoiseGateTypeKey, kTransposeTypeKey)) {
        normalized.preChainGraph = MakeDefaultPreChain();
    }
    if (!HasStages(normalized.postChainGraph, kParametricEqTypeKey, kDoublerTypeKey)) {
        normalized.postChainGraph = MakeDefaultPostChain();
    }
    return normalized;
}

// An option kept in the stored configuration and in the value the audio thread reads.
template <typename T>
void StoreOption(T& stored, std::atomic<T>& running, T value) {
    stored = value;
    running.store(value, relaxed);
}

} // namespace

void MultiPresetMixer::SetGlobalChainConfig(const GlobalChainConfig& config) {
    Lineup lineup;
    BuildGlobalChains(config, lineup, ChainFailure::Refuse);
    SwapInChains(lineup);
}

std::vector<std::string> MultiPresetMixer::TakeChainFallbacks() {
    chainFallbacksPending.store(false, std::memory_order_release);
    return std::exchange(chainFallbacks, {});
}

void MultiPresetMixer::ApplyChainLevels() {
    preChain->inputTrimDb.store(globalChain.inputGain, relaxed);
    masterGain.store(MasterGainFor(globalChain.outputGain), relaxed);
}

std::unique_ptr<SignalGraph> MultiPresetMixer::BuildCheckedChain(const GraphDefinition& definition, bool build,
                                                                 double rate, int block) const {
    if (std::optional<std::string> refusal = FindBuildRefusal(definition)) {
        throw GlobalChainError(*refusal);
    }
    if (!build) {
        return nullptr;
    }
    auto chain = std::make_unique<SignalGraph>();
    BuildGraph(*chain, definition, true, rate, block);
    return chain;
}

std::unique_ptr<SignalGraph> MultiPresetMixer::BuildChain(ChainSide side, const GraphDefinition& stored,
                                                          std::optional<GraphDefinition>& fallback, bool build,
                                                          double rate, int block, ChainFailure onFailure,
                                                          std::vector<std::string>& fallbacks) const {
    try {
        auto chain = BuildCheckedChain(stored, build, rate, block);
        fallback.reset();
        return chain;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        std::string reason = std::string("the global ") + (side == ChainSide::Pre ? "pre" : "post") +
                             " chain cannot be built: " + error.what();
        if (onFailure == ChainFailure::Refuse) {
            throw GlobalChainError(reason);
        }
        fallbacks.push_back(std::move(reason) + "; its default chain plays instead");
        if (!fallback) {
            fallback = side == ChainSide::Pre ? MakeDefaultPreChain() : MakeDefaultPostChain();
        }
        return BuildCheckedChain(*fallback, build, rate, block);
    }
}

void MultiPresetMixer::BuildGlobalChains(const GlobalChainConfig& config, Lineup& lineup,
                                         ChainFailure onFailure) const {
    GlobalChainConfig normalized = NormalizedChainConfig(config);
    std::vector<std::string> fallbacks;
    // Unprepared, the sides are only checked: the first Prepare builds the stored configuration.
    // Prepared, an unchanged side plays on with its state, its default too where it plays one; the
    // page asking for it again tries it again. An unchanged side that falls back again keeps the
    // default that played, with the settings it got meanwhile.
    std::unique_ptr<SignalGraph> built[2];
    for (const ChainSide side : {ChainSide::Pre, ChainSide::Post}) {
        const GraphDefinition& graph = side == ChainSide::Pre ? normalized.preChainGraph : normalized.postChainGraph;
        std::optional<GraphDefinition>& fallback =
            side == ChainSide::Pre ? lineup.preChainFallback : lineup.postChainFallback;
        const bool unchanged = graph == StoredChain(side);
        fallback = unchanged ? FallbackChain(side) : std::nullopt;
        if (prepared && unchanged && (onFailure == ChainFailure::FallBack || !fallback)) {
            continue;
        }
        auto chain = BuildChain(side, graph, fallback, prepared, sampleRate, blockSize, onFailure, fallbacks);
        // A side that fell back to the default chain already playing keeps that one with its state.
        const GraphDefinition& plays = fallback ? *fallback : graph;
        const std::optional<GraphDefinition>& playing = FallbackChain(side);
        const bool playsAlready = plays == (playing ? *playing : StoredChain(side));
        built[side == ChainSide::Pre ? 0 : 1] = prepared && playsAlready ? nullptr : std::move(chain);
    }
    lineup.preChain = std::move(built[0]);
    lineup.postChain = std::move(built[1]);
    lineup.chainConfig = std::move(normalized);
    lineup.chainFallbacks = std::move(fallbacks);
}

MultiPresetMixer::Lineup MultiPresetMixer::BuildStoredChains(double rate, int block) const {
    Lineup lineup;
    GlobalChainConfig chains = NormalizedChainConfig(globalChain);
    // A side that falls back again plays the default it played, with the settings it got meanwhile.
    lineup.preChainFallback = preChainFallback;
    lineup.postChainFallback = postChainFallback;
    lineup.preChain = BuildChain(ChainSide::Pre, chains.preChainGraph, lineup.preChainFallback, true, rate, block,
                                 ChainFailure::FallBack, lineup.chainFallbacks);
    lineup.postChain = BuildChain(ChainSide::Post, chains.postChainGraph, lineup.postChainFallback, true, rate, block,
                                  ChainFailure::FallBack, lineup.chainFallbacks);
    lineup.chainConfig = std::move(chains);
    return lineup;
}

void MultiPresetMixer::TakeChainConfig(Lineup& lineup) {
    if (!lineup.chainConfig) {
        return;
    }
    std::swap(globalChain, *lineup.chainConfig);
    std::swap(preChainFallback, lineup.preChainFallback);
    std::swap(postChainFallback, lineup.postChainFallback);
    autoLevelInput.store(globalChain.autoLevelInput, relaxed);
    autoLevelOutput.store(globalChain.autoLevelOutput, relaxed);
    monoMode.store(globalChain.monoMode, relaxed);
    inputChannel.store(globalChain.inputChannel, relaxed);
    limiterEnabled.store(globalChain.limiterEnabled, relaxed);
}

void MultiPresetMixer::PrepareChainsForSwap(Lineup& lineup) const {
    for (SignalGraph* chain : {lineup.preChain.get(), lineup.postChain.get()}) {
        if (chain != nullptr && (chain->GetSampleRate() != sampleRate || chain->GetBlockSize() != blockSize)) {
            chain->Prepare(sampleRate, blockSize);
        }
    }
}

void MultiPresetMixer::SwapInChains(Lineup& lineup) {
    TakeChainConfig(lineup);
    if (!prepared) {
        return;
    }
    PrepareChainsForSwap(lineup);
    if (lineup.preChain != nullptr) {
        std::swap(preChain, lineup.preChain);
    }
    if (lineup.postChain != nullptr) {
        std::swap(postChain, lineup.postChain);
    }
    if (lineup.chainConfig) {
        ApplyChainLevels();
    }
}

void MultiPresetMixer::SetInputGainDb(double db) {
    globalChain.inputGain = db;
    preChain->inputTrimDb.store(db, relaxed);
}

void MultiPresetMixer::SetOutputGainDb(double db) {
    globalChain.outputGain = db;
    linearMasterGain = {DbToGain(db), db};
    masterGain.store(linearMasterGain.gain, relaxed);
}

void MultiPresetMixer::SetMasterGain(double gain) {
    masterGain.store(gain, relaxed);
    // A gain of zero or below has no level in dB; it is kept as one far below anything audible.
    constexpr double kSilentDb = -200.0;
    globalChain.outputGain = gain > 0.0 ? 20.0 * std::log10(gain) : kSilentDb;
    linearMasterGain = {gain, globalChain.outputGain};
}

double MultiPresetMixer::MasterGainFor(double outputGainDb) const {
    // The dB form loses the sign and the zero of a linear gain and rounds the rest: while the
    // configuration still holds the level that gain was stored as, the gain itself plays.
    return outputGainDb == linearMasterGain.storedDb ? linearMasterGain.gain : DbToGain(outputGainDb);
}

void MultiPresetMixer::SetLimiterEnabled(bool enabled) { StoreOption(globalChain.limiterEnabled, limiterEnabled, enabled); }

void MultiPresetMixer::SetMonoMode(bool enabled) { StoreOption(globalChain.monoMode, monoMode, enabled); }

void MultiPresetMixer::SetInputChannel(std::int32_t channel) {
    StoreOption(globalChain.inputChannel, inputChannel, channel);
}

void MultiPresetMixer::SetAutoLevelInput(bool enabled) {
    StoreOption(globalChain.autoLevelInput, autoLevelInput, enabled);
}

void MultiPresetMixer::SetAutoLevelOutput(bool enabled) {
    StoreOption(globalChain.autoLevelOutput, autoLevelOutput, enabled);
}

GraphDefinition& MultiPresetMixer::StoredChain(ChainSide side) {
    return side == ChainSide::Pre ? globalChain.preChainGraph : globalChain.postChainGraph;
}

const GraphDefinition& MultiPresetMixer::StoredChain(ChainSide side) const {
    return side == ChainSide::Pre ? globalChain.preChainGraph : globalChain.postChainGraph;
}

std::optional<GraphDefinition>& MultiPresetMixer::FallbackChain(ChainSide side) {
    return side == ChainSide::Pre ? preChainFallback : postChainFallback;
}

const std::optional<GraphDefinition>& MultiPresetMixer::FallbackChain(ChainSide side) const {
    return side == ChainSide::Pre ? preChainFallback : postChainFallback;
}

SignalGraph& MultiPresetMixer::RunningChain(ChainSide side) { return side == ChainSide::Pre ? *preChain : *postChain; }

// An empty stored side becomes its default chain first; the running chain is not rebuilt here.
GraphNode* MultiPresetMixer::FindStage(ChainSide side, const char* id, const char* type) {
    GraphDefinition& stored = StoredChain(side);
    if (!stored.HasContent()) {
        stored = side == ChainSide::Pre ? MakeDefaultPreChain() : MakeDefaultPostChain();
    }
    return stored.FindNodeByIdOrType(id, type);
}

// A setting made while a side plays its default reaches that default and is kept in the stored
// chain for when it builds again.
MultiPresetMixer::StageNodes MultiPresetMixer::FindStages(ChainSide side, const char* id, const char* type) {
    StageNodes stages;
    stages.stored = FindStage(side, id, type);
    std::optional<GraphDefinition>& fallback = FallbackChain(side);
    stages.playing = fallback ? fallback->FindNodeByIdOrType(id, type) : stages.stored;
    return stages;
}

void MultiPresetMixer::SetStageEnabled(ChainSide side, const char* id, const char* type, bool enabled) {
    const StageNodes stages = FindStages(side, id, type);
    for (GraphNode* node : {stages.stored, stages.playing}) {
        if (node != nullptr) {
            node->enabled = enabled;
        }
    }
    if (stages.playing != nullptr) {
        RunningChain(side).SetNodeEnabled(stages.playing->id, enabled);
    }
}

void MultiPresetMixer::SetStageParameter(ChainSide side, const char* id, const char* type, const std::string& key,
                                         double value) {
    const StageNodes stages = FindStages(side, id, type);
    for (GraphNode* node : {stages.stored, stages.playing}) {
        if (node != nullptr) {
            node->params[key] = value;
        }
    }
    if (stages.playing != nullptr) {
        RunningChain(side).SetNodeParameter(stages.playing->id, key, value);
    }
}

// The gate reads a short and a long form of each key alike, and a rebuilt graph hands a node's
// values over in key order, so with both stored the long form wins. The setting is kept under one
// form only, the one the gate's definition uses, so that it survives the next rebuild.
void MultiPresetMixer::SetGateParameter(const char* key, const char* otherKey, double value) {
    const StageNodes stages = FindStages(ChainSide::Pre, kGlobalGateNodeId, kNoiseGateTypeKey);
    for (GraphNode* node : {stages.stored, stages.playing}) {
        if (node != nullptr) {
            node->params.erase(otherKey);
        }
    }
    SetStageParameter(ChainSide::Pre, kGlobalGateNodeId, kNoiseGateTypeKey, key, value);
}

void MultiPresetMixer::SetGlobalGateEnabled(bool enabled) {
    SetStageEnabled(ChainSide::Pre, kGlobalGateNodeId, kNoiseGateTypeKey, enabled);
}

void MultiPresetMixer::SetGlobalGateThreshold(double db) { SetGateParameter("thresholdDb", "threshold", db); }

void MultiPresetMixer::SetGlobalGateAttack(double ms) { SetGateParameter("attackMs", "attack", ms); }

// The gate's definition has no hold parameter, so the short key meets no default to lose against.
void MultiPresetMixer::SetGlobalGateHold(double ms) { SetGateParameter("hold", "holdMs", ms); }

void MultiPresetMixer::SetGlobalGateRelease(double ms) { SetGateParameter("releaseMs", "release", ms); }

void MultiPresetMixer::SetGlobalTransposeEnabled(bool enabled) {
    SetStageEnabled(ChainSide::Pre, kGlobalTransposeNodeId, kTransposeTypeKey, enabled);
}

void MultiPresetMixer::SetGlobalTransposeSemitones(int semitones) {
    const int clamped = std::clamp(semitones, -12, 12);
    SetStageEnabled(ChainSide::Pre, kGlobalTransposeNodeId, kTransposeTypeKey, clamped != 0);
    SetStageParameter(ChainSide::Pre, kGlobalTransposeNodeId, kTransposeTypeKey, "semitones", clamped);
}

void MultiPresetMixer::SetGlobalTranspose(int semitones) {
    SetGlobalTransposeEnabled(semitones != 0);
    SetGlobalTransposeSemitones(semitones);
}

void MultiPresetMixer::SetGlobalEqEnabled(bool enabled) {
    SetStageEnabled(ChainSide::Post, kGlobalEqNodeId, kParametricEqTypeKey, enabled);
}

void MultiPresetMixer::SetGlobalEqBandGain(int band, double db) {
    if (const char* key = EqBandKey(kEqBandGainKeys, band)) {
        SetStageParameter(ChainSide::Post, kGlobalEqNodeId, kParametricEqTypeKey, key, db);
    }
}

void MultiPresetMixer::SetGlobalEqBandFrequency(int band, double hz) {
    if (const char* key = EqBandKey(kEqBandFrequencyKeys, band)) {
        SetStageParameter(ChainSide::Post, kGlobalEqNodeId, kParametricEqTypeKey, key, hz);
    }
}

void MultiPresetMixer::SetGlobalEqBandQ(int band, double q) {
    if (const char* key = EqBandKey(kEqBandQKeys, band)) {
        SetStageParameter(ChainSide::Post, kGlobalEqNodeId, kParametricEqTypeKey, key, q);
    }
}

void MultiPresetMixer::SetGlobalDoublerEnabled(bool enabled) {
    SetStageEnabled(ChainSide::Post, kGlobalDoublerNodeId, kDoublerTypeKey, enabled);
}

void MultiPresetMixer::SetGlobalDoublerTime(double ms) {
    SetStageParameter(ChainSide::Post, kGlobalDoublerNodeId, kDoublerTypeKey, "time", ClampToRange(ms, 0.5, 100.0));
}

void MultiPresetMixer::SetGlobalDoublerMix(double mix) {
    SetStageParameter(ChainSide::Post, kGlobalDoublerNodeId, kDoublerTypeKey, "mix", ClampToRange(mix, 0.0, 1.0));
}

void MultiPresetMixer::SetGlobalDoublerDetune(double cents) {
    SetStageParameter(ChainSide::Post, kGlobalDoublerNodeId, kDoublerTypeKey, "detune", cents);
}

} // namespace guitarfx
