#pragma once

#include <string>

#include "engine/GlobalChainConfig.h"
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

inline void ProcessMixerBlock() {
    TestBlock block;
    SharedMixer().Process(&block.input, &block.output, kBlockSize);
}

// What applying a preset does: its global chain when it brings one, its graph in a mixer slot,
// then audio. The mixer is put back as it was afterwards.
inline void RunPreset(const Preset& preset) {
    if (!SmallEnoughToRun(preset.graph)) {
        return;
    }
    MultiPresetMixer& mixer = SharedMixer();
    const bool withChain = preset.globalSignalChain && SmallEnoughToRun(preset.globalSignalChain->preChainGraph) &&
                           SmallEnoughToRun(preset.globalSignalChain->postChainGraph);
    if (withChain) {
        mixer.SetGlobalChainConfig(*preset.globalSignalChain);
    }
    mixer.AddActivePreset(preset, "fuzz", preset.name);
    ProcessMixerBlock();
    mixer.RemoveActivePreset("fuzz");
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
