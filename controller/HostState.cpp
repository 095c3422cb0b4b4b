#include "controller/PluginController.h"

#include "engine/PresetJson.h"

namespace guitarfx {

nlohmann::json PluginController::BuildSlotValues(const std::vector<std::string>& slotIds) const {
    nlohmann::json presets = nlohmann::json::object();
    for (const std::string& slotId : slotIds) {
        if (const auto info = mixer.GetPresetSlotInfo(slotId)) {
            presets[slotId] = {{"name", info->name}, {"mix", info->mix}, {"pan", info->pan},
                               {"mute", info->mute}, {"solo", info->solo}};
        }
    }
    return presets;
}

std::string PluginController::GetState() const {
    nlohmann::json state = {{"version", 1}};
    if (currentPreset)
        state["preset"] = nlohmann::json::parse(SerializePreset(*currentPreset));
    state["presetId"] = activePresetId;
    state["appSettings"] = appSettings;
    state["uiSettings"] = uiSettings;
    state["uiViewState"] = uiViewState;
    nlohmann::json chain;
    to_json(chain, mixer.GetGlobalChainConfig());
    state["globalSignalChain"] = std::move(chain);
    state["parameters"] = hostParameters;
    const std::vector<std::string> slotIds = mixer.GetActivePresetIds();
    state["mixer"] = {{"masterGain", mixer.masterGain.load()},
                      {"limiterEnabled", mixer.limiterEnabled.load()},
                      {"activePresetIds", slotIds},
                      {"presets", BuildSlotValues(slotIds)}};
    return state.dump();
}

} // namespace guitarfx
