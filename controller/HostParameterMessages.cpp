#include "controller/PluginController.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/GraphNodeDefaults.h"
#include "engine/JsonRead.h"
#include "engine/Numeric.h"

// The host's fixed parameters ("setParameter") and single settings of the global chain
// ("setGlobalChainParam", "getGlobalChain", "setGlobalChain").

namespace guitarfx {

using nlohmann::json;

namespace {

// Global-chain paths that take a boolean, and those that take a number, with the mixer operation
// each reaches.
struct SwitchPath {
    std::string_view path;
    void (MultiPresetMixer::*set)(bool);
    bool changesLatency;
};

constexpr std::array<SwitchPath, 5> kSwitchPaths = {{
    {"gate.enabled", &MultiPresetMixer::SetGlobalGateEnabled, false},
    {"transpose.enabled", &MultiPresetMixer::SetGlobalTransposeEnabled, true},
    {"eq.enabled", &MultiPresetMixer::SetGlobalEqEnabled, false},
    {"doubler.enabled", &MultiPresetMixer::SetGlobalDoublerEnabled, false},
    // The same switch as "setLimiterEnabled".
    {"limiter.enabled", &MultiPresetMixer::SetLimiterEnabled, false},
}};

struct NumberPath {
    std::string_view path;
    void (MultiPresetMixer::*set)(double);
};

constexpr std::array<NumberPath, 9> kNumberPaths = {{
    {"gate.threshold", &MultiPresetMixer::SetGlobalGateThreshold},
    {"gate.attack", &MultiPresetMixer::SetGlobalGateAttack},
    {"gate.hold", &MultiPresetMixer::SetGlobalGateHold},
    {"gate.release", &MultiPresetMixer::SetGlobalGateRelease},
    {"doubler.delay", &MultiPresetMixer::SetGlobalDoublerTime},
    {"doubler.mix", &MultiPresetMixer::SetGlobalDoublerMix},
    {"doubler.detune", &MultiPresetMixer::SetGlobalDoublerDetune},
    {"input.gain", &MultiPresetMixer::SetInputGainDb},
    {"output.gain", &MultiPresetMixer::SetOutputGainDb},
}};

// The equaliser's bands; there are no paths for the Q of the outer two.
enum class EqSetting { Gain, Frequency, Q };
struct EqPath {
    std::string_view path;
    int band;
    EqSetting setting;
};

constexpr std::array<EqPath, 10> kEqPaths = {{
    {"eq.lowGain", 0, EqSetting::Gain},
    {"eq.lowFreq", 0, EqSetting::Frequency},
    {"eq.lowMidGain", 1, EqSetting::Gain},
    {"eq.lowMidFreq", 1, EqSetting::Frequency},
    {"eq.lowMidQ", 1, EqSetting::Q},
    {"eq.highMidGain", 2, EqSetting::Gain},
    {"eq.highMidFreq", 2, EqSetting::Frequency},
    {"eq.highMidQ", 2, EqSetting::Q},
    {"eq.highGain", 3, EqSetting::Gain},
    {"eq.highFreq", 3, EqSetting::Frequency},
}};

constexpr std::string_view kTransposeSemitonesPath = "transpose.semitones";

template <typename Rows>
auto FindPath(const Rows& rows, std::string_view path) {
    return std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.path == path; });
}

// Limited as a double first: a huge value must reach +-12, not whatever the integer cast makes of it.
int WholeSemitones(double value) {
    return static_cast<int>(std::trunc(ClampToRange(value, -12.0, 12.0)));
}

// Integer paths: a floating number counts toward zero, a boolean as 0 or 1.
int RequireSemitones(const json& value) {
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    return WholeSemitones(detail::RequireNumber(value));
}

enum class PathChange { None, Chain, ChainAndLatency };

// One path with its value (thrown out as the library's type error when of the wrong kind). An
// unknown path does nothing.
PathChange ApplyGlobalChainPath(MultiPresetMixer& mixer, std::string_view path, const json& value) {
    if (const auto row = FindPath(kSwitchPaths, path); row != kSwitchPaths.end()) {
        (mixer.*row->set)(value.get<bool>());
        return row->changesLatency ? PathChange::ChainAndLatency : PathChange::Chain;
    }
    if (const auto row = FindPath(kNumberPaths, path); row != kNumberPaths.end()) {
        (mixer.*row->set)(detail::RequireNumber(value));
    } else if (const auto eq = FindPath(kEqPaths, path); eq != kEqPaths.end()) {
        const double number = detail::RequireNumber(value);
        switch (eq->setting) {
        case EqSetting::Gain:
            mixer.SetGlobalEqBandGain(eq->band, number);
            break;
        case EqSetting::Frequency:
            mixer.SetGlobalEqBandFrequency(eq->band, number);
            break;
        case EqSetting::Q:
            mixer.SetGlobalEqBandQ(eq->band, number);
            break;
        }
    } else if (path == kTransposeSemitonesPath) {
        mixer.SetGlobalTransposeSemitones(RequireSemitones(value));
        return PathChange::ChainAndLatency;
    } else {
        return PathChange::None;
    }
    return PathChange::Chain;
}

// The global chain's stages, found as the mixer's setters find them.
struct StageRow {
    bool pre;
    const char* nodeId;
    const char* type;
};

constexpr StageRow kGateStage{true, kGlobalGateNodeId, kNoiseGateTypeKey};
constexpr StageRow kTransposeStage{true, kGlobalTransposeNodeId, kTransposeTypeKey};
constexpr StageRow kEqStage{false, kGlobalEqNodeId, kParametricEqTypeKey};
constexpr StageRow kDoublerStage{false, kGlobalDoublerNodeId, kDoublerTypeKey};

// Each host parameter reaches every active slot, or one path of the global chain (a switch is on
// above 0.5), or is stored only. One of the chain reads the stage it belongs to: `stageKey` names
// its value there, none its switch.
struct HostParameterRow {
    std::string_view name;
    void (MultiPresetMixer::*slotSetter)(double);
    std::string_view chainPath;
    const StageRow* stage = nullptr;
    const char* stageKey = nullptr;
};

constexpr int kTransposeParameter = 9;

constexpr std::array<HostParameterRow, PluginController::kHostParameterCount> kHostParameters = {{
    {"inputTrim", &MultiPresetMixer::SetInputTrimDb, ""},
    {"outputTrim", &MultiPresetMixer::SetOutputTrimDb, ""},
    {"drive", &MultiPresetMixer::SetNamInputGain, ""},
    {"tone", &MultiPresetMixer::SetNamTone, ""},
    {"gateEnabled", nullptr, "gate.enabled", &kGateStage},
    {"gateThreshold", nullptr, "gate.threshold", &kGateStage, "thresholdDb"},
    {"mix", nullptr, ""},
    {"doublerEnabled", nullptr, "doubler.enabled", &kDoublerStage},
    {"doublerDelay", nullptr, "doubler.delay", &kDoublerStage, "time"},
    // On and off with its semitones: below.
    {"transpose", nullptr, "", &kTransposeStage, "semitones"},
    {"irQuality", &MultiPresetMixer::SetIrQuality, ""},
    {"eqEnabled", nullptr, "eq.enabled", &kEqStage},
    {"eqLowGain", nullptr, "eq.lowGain", &kEqStage, "lowGain"},
    {"eqLowFreq", nullptr, "eq.lowFreq", &kEqStage, "lowFreq"},
    {"eqLowMidGain", nullptr, "eq.lowMidGain", &kEqStage, "lowMidGain"},
    {"eqLowMidFreq", nullptr, "eq.lowMidFreq", &kEqStage, "lowMidFreq"},
    {"eqLowMidQ", nullptr, "eq.lowMidQ", &kEqStage, "lowMidQ"},
    {"eqHighMidGain", nullptr, "eq.highMidGain", &kEqStage, "highMidGain"},
    {"eqHighMidFreq", nullptr, "eq.highMidFreq", &kEqStage, "highMidFreq"},
    {"eqHighMidQ", nullptr, "eq.highMidQ", &kEqStage, "highMidQ"},
    {"eqHighGain", nullptr, "eq.highGain", &kEqStage, "highGain"},
    {"eqHighFreq", nullptr, "eq.highFreq", &kEqStage, "highFreq"},
}};

// The value of a chain parameter in the default that plays in place of its stored side; none while
// the stored side plays. A value the stage does not hold is its definition's default.
std::optional<double> ValueInFallbackChain(const MultiPresetMixer& mixer, const HostParameterRow& row) {
    if (row.stage == nullptr)
        return std::nullopt;
    const GraphDefinition* chain = row.stage->pre ? mixer.GetPreChainFallback() : mixer.GetPostChainFallback();
    const GraphNode* found = chain != nullptr ? chain->FindNodeByIdOrType(row.stage->nodeId, row.stage->type) : nullptr;
    if (found == nullptr)
        return std::nullopt;
    GraphNode node = *found;
    if (row.stageKey == nullptr || (row.stage == &kTransposeStage && !node.enabled))
        return node.enabled ? 1.0 : 0.0;
    FillNodeDefaultParams(node);
    const auto value = node.params.find(row.stageKey);
    return value != node.params.end() ? std::optional<double>(value->second) : std::nullopt;
}

int FindHostParameter(std::string_view name) {
    const auto found = std::find_if(kHostParameters.begin(), kHostParameters.end(),
                                    [&](const HostParameterRow& row) { return row.name == name; });
    return found != kHostParameters.end() ? static_cast<int>(found - kHostParameters.begin()) : -1;
}

} // namespace

bool PluginController::TryHandleHostParameterMessage(const json& message, const std::string& type) {
    if (type == "setParameter") {
        HandleSetParameterRequest(message);
    } else if (type == "setGlobalChainParam") {
        HandleSetGlobalChainParamRequest(message);
    } else {
        return false;
    }
    return true;
}

void PluginController::SetHostParameter(int index, double value) {
    {
        std::lock_guard lock(controllerMutex);
        ApplyHostParameter(index, value);
    }
    if (IsGlobalChainHostParameter(index))
        KeepGlobalChainInCurrentPreset();
}

bool PluginController::IsHostParameterSet(int index) const {
    return index >= 0 && index < kHostParameterCount && hostParametersSet.test(static_cast<std::size_t>(index));
}

bool PluginController::IsGlobalChainHostParameter(int index) {
    return index >= 0 && index < kHostParameterCount && kHostParameters[static_cast<std::size_t>(index)].stage != nullptr;
}

// While a side of the chain plays its default, its parameters show what plays; the values set stay
// in the host state, with the chain they were set in.
double PluginController::GetHostParameter(int index) const {
    if (index < 0 || index >= kHostParameterCount)
        return 0.0;
    const auto row = static_cast<std::size_t>(index);
    return ValueInFallbackChain(mixer, kHostParameters[row]).value_or(hostParameters[row]);
}

void PluginController::ApplyHostParameter(int index, double value) {
    if (index < 0 || index >= kHostParameterCount)
        return;
    hostParameters[static_cast<std::size_t>(index)] = value;
    hostParametersSet.set(static_cast<std::size_t>(index));
    const HostParameterRow& row = kHostParameters[static_cast<std::size_t>(index)];
    if (index == kTransposeParameter) {
        mixer.SetGlobalTranspose(WholeSemitones(value));
        ReportLatency();
    } else if (row.slotSetter != nullptr) {
        (mixer.*row.slotSetter)(value);
    } else if (!row.chainPath.empty()) {
        const bool isSwitch = FindPath(kSwitchPaths, row.chainPath) != kSwitchPaths.end();
        ApplyGlobalChainPath(mixer, row.chainPath, isSwitch ? json(value > 0.5) : json(value));
    }
}

void PluginController::HandleSetParameterRequest(const json& message) {
    const std::string name = message.value("name", std::string());
    const double value = detail::ReadDouble(message, "value", 0.0);
    const int index = FindHostParameter(name);
    if (index >= 0)
        SetHostParameter(index, value);
}

void PluginController::HandleSetGlobalChainParamRequest(const json& message) {
    const std::string path = message.value("path", std::string());
    const auto member = message.find("value");
    const json value = member != message.end() ? *member : json();
    PathChange change = PathChange::None;
    {
        std::lock_guard lock(controllerMutex);
        change = ApplyGlobalChainPath(mixer, path, value);
        if (change == PathChange::ChainAndLatency)
            ReportLatency();
    }
    if (change != PathChange::None)
        KeepGlobalChainInCurrentPreset();
}

void PluginController::HandleSetGlobalChainRequest(const json& message) {
    if (const auto config = message.find("config"); config != message.end()) {
        // Read and built before the lock: a document that does not read or build changes nothing.
        try {
            InstallGlobalChain(config->get<GlobalChainConfig>(), MultiPresetMixer::ChainFailure::Refuse);
        } catch (const GlobalChainError& error) {
            SendError("Global chain not applied", error.what());
        }
    }
    SendGlobalChain();
}

void PluginController::InstallGlobalChain(const GlobalChainConfig& config, MultiPresetMixer::ChainFailure onFailure) {
    MultiPresetMixer::Lineup lineup;
    mixer.BuildGlobalChains(config, lineup, onFailure);
    {
        std::lock_guard lock(controllerMutex);
        mixer.SwapInChains(lineup);
    }
    ReportChainFallbacks(lineup.chainFallbacks);
    KeepGlobalChainInCurrentPreset();
}

// A preset that carries a chain of its own installs it at every apply, so the user's edits of the
// playing chain go into it as well: a re-apply, the page's copy and the host state then play what
// the user set last. The stored configuration is copied, also where a side plays its default in its
// place. Its file changes only when it is saved.
void PluginController::KeepGlobalChainInCurrentPreset() {
    if (!currentPreset || !currentPreset->globalSignalChain)
        return;
    currentPreset->globalSignalChain = mixer.GetGlobalChainConfig();
    StoreCurrentPresetText();
}

// A side that cannot be built is tried again at every preparation and restore: each reason is
// logged and said once a run. The chain outlives the preset that brought it, so its notice stays
// when a host state replaces the last session's preset.
void PluginController::ReportChainFallbacks(const std::vector<std::string>& reasons) {
    for (const std::string& reason : reasons) {
        if (reportedChainFallbacks.insert(reason).second)
            host.LogStartupLine("[Plugin] " + reason);
        RaiseNotice({.message = "Global chain replaced by its default", .detail = reason, .onceKey = "chain\n" + reason});
    }
}

// A Prepare that could not build a stored chain leaves its reasons with the mixer; the tick takes
// the mutex only when there are some.
void PluginController::PublishPreparedChainFallbacks() {
    if (!mixer.HasChainFallbacks())
        return;
    std::vector<std::string> reasons;
    {
        std::lock_guard lock(controllerMutex);
        reasons = mixer.TakeChainFallbacks();
    }
    ReportChainFallbacks(reasons);
}

void PluginController::SendGlobalChain() {
    json config;
    to_json(config, mixer.GetGlobalChainConfig());
    SendUiMessage(json{{"type", "globalChain"}, {"config", std::move(config)}}.dump());
}

} // namespace guitarfx
