#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/CompositeExpansion.h"
#include "engine/GlobalChainConfig.h"
#include "engine/GraphDefects.h"
#include "engine/GraphDefinition.h"
#include "engine/MultiPresetMixer.h"
#include "engine/Preset.h"
#include "engine/SignalGraph.h"
#include "fuzz/targets/FuzzSupport.h"
#include "nam/RegisterAllEffects.h"

namespace guitarfx::fuzz {

// Every node costs its effect's buffers, so a graph's memory grows with its size by design; the
// targets run graphs up to this size (the parsers see every size).
inline constexpr std::size_t kMaxRunNodes = 48;

inline bool SmallEnoughToRun(const GraphDefinition& graph) { return graph.nodes.size() <= kMaxRunNodes; }

// Built once per process: the registry filled and a prepared mixer, as at start-up. Never
// destroyed, so its worker threads outlive every input.
inline MultiPresetMixer& SharedMixer() {
    static MultiPresetMixer* mixer = [] {
        RegisterAllEffects();
        auto* created = new MultiPresetMixer();
        created->Prepare(kSampleRate, kBlockSize);
        return created;
    }();
    return *mixer;
}

// Documents travel in page messages, archives and files; real ones are a few kilobytes.
inline constexpr std::size_t kMaxDocumentBytes = 256 * 1024;

// The JSON library's conversion pair of a type, as its callers use them: a value of the wrong kind
// is a refused document, not a crash.
template <typename Value>
std::optional<Value> ReadJson(const nlohmann::json& document) {
    try {
        Value value;
        from_json(document, value);
        return value;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

template <typename Value>
nlohmann::json WriteJson(const Value& value) {
    nlohmann::json written;
    to_json(written, value);
    return written;
}

// A target for one JSON conversion pair: the input read as a Value, its writing checked for
// stability, then handed to run.
template <typename Value, typename Run>
int RunJsonDocument(const std::uint8_t* data, std::size_t size, Run run) {
    if (size > kMaxDocumentBytes) {
        return -1;
    }
    const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }
    if (const auto value = ReadJson<Value>(document)) {
        CheckRewriteIsStable(*value, ReadJson<Value>, WriteJson<Value>);
        run(*value);
    }
    return 0;
}

inline void ProcessMixerBlock() {
    TestBlock block;
    SharedMixer().Process(&block.input, &block.output, kBlockSize);
}

// Runs a step the engine may refuse by design: a graph with a defect (GraphDefectError), composites
// past their bounds (CompositeBoundError), a global chain that cannot be built (GlobalChainError).
// The application answers those with an error and changes nothing, so here they are an outcome
// like any other; every other exception still ends the run as the fault it is. False when refused.
template <typename Step>
bool RunRefusable(Step step) {
    try {
        step();
        return true;
    } catch (const GraphDefectError&) {
    } catch (const CompositeBoundError&) {
    } catch (const GlobalChainError&) {
    }
    return false;
}

// What applying a preset does: its global chain when it brings one, its graph in a mixer slot,
// then audio. A refused chain leaves the running one; a refused graph adds no slot. The mixer is put
// back as it was afterwards.
inline void RunPreset(const Preset& preset) {
    if (!SmallEnoughToRun(preset.graph)) {
        return;
    }
    MultiPresetMixer& mixer = SharedMixer();
    const bool withChain = preset.globalSignalChain && SmallEnoughToRun(preset.globalSignalChain->preChainGraph) &&
                           SmallEnoughToRun(preset.globalSignalChain->postChainGraph) &&
                           RunRefusable([&] { mixer.SetGlobalChainConfig(*preset.globalSignalChain); });
    if (RunRefusable([&] { mixer.AddActivePreset(preset, "fuzz", preset.name); })) {
        ProcessMixerBlock();
        mixer.RemoveActivePreset("fuzz");
    }
    if (withChain) {
        mixer.SetGlobalChainConfig(GlobalChainConfig{});
    }
}

// A graph on its own, as a composite's inner graph or a chain runs.
inline void RunGraph(const GraphDefinition& definition) {
    if (!SmallEnoughToRun(definition)) {
        return;
    }
    SignalGraph graph;
    graph.SetDefinition(definition);
    graph.Prepare(kSampleRate, kBlockSize);
    TestBlock block;
    graph.Process(&block.input, &block.output, kBlockSize);
}

} // namespace guitarfx::fuzz

// Each engine target is one source file that includes this header: it starts as the application
// does, with the registry filled and the mixer prepared.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    guitarfx::fuzz::SharedMixer();
    return 0;
}
