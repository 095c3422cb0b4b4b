#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "engine/GraphDefinition.h"

namespace guitarfx {

// Node ids and effect types of the default chains' stages.
inline constexpr const char* kGlobalGateNodeId = "global_gate";
inline constexpr const char* kGlobalTransposeNodeId = "global_transpose";
inline constexpr const char* kGlobalEqNodeId = "global_eq";
inline constexpr const char* kGlobalDoublerNodeId = "global_doubler";
inline constexpr const char* kNoiseGateTypeKey = "e8388de1-d262-4123-a123-8dbc56f657bc";
inline constexpr const char* kTransposeTypeKey = "9b89cc46-e05b-4f06-981e-1d74d1f628cf";
inline constexpr const char* kParametricEqTypeKey = "4b4025ca-64cd-4180-be79-81873b618dba";
inline constexpr const char* kDoublerTypeKey = "778aaef4-40e3-4efa-8782-6a8bfa1d1661";

// The stored form of the chains around every preset and the mixer's global input/output options.
// An empty chain graph stands for the default chain of its side wherever it is read or applied.
struct GlobalChainConfig {
    GraphDefinition preChainGraph;
    GraphDefinition postChainGraph;
    double inputGain = 0.0; // dB, the pre chain's input trim
    bool monoMode = false;
    std::int32_t inputChannel = 0; // 0 left, 1 right, anything else the average
    bool autoLevelInput = false;
    double outputGain = 0.0; // dB, the mixer's master gain
    bool autoLevelOutput = false;
    bool limiterEnabled = false;
};

// Input -> noise gate -> transpose -> output; input -> EQ -> doubler -> output. The effect stages
// start disabled and take their parameters from the registered definitions at the time of the
// call (none when the type is not registered yet).
GraphDefinition MakeDefaultPreChain();
GraphDefinition MakeDefaultPostChain();

// Graphs in the plain form. The reader fills a graph only from an object, then puts the default
// chain in place of an empty one; a scalar of the wrong kind throws nlohmann::json::type_error,
// leaving the keys read before it stored.
void to_json(nlohmann::json& j, const GlobalChainConfig& config);
void from_json(const nlohmann::json& j, GlobalChainConfig& config);

} // namespace guitarfx
