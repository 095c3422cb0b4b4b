#include "controller/PluginController.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/PresetJson.h"
#include "platform/JsonNesting.h"
#include "storage/AppSettings.h"

namespace guitarfx {

using nlohmann::json;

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
    // A preview is not kept: the state holds what it replaced.
    if (currentPreset) {
        state["preset"] = nlohmann::json::parse(SerializePreset(remoteResourcePreview.StoredForm(*currentPreset)));
        state["sceneId"] = GetActiveSceneId();
    }
    state["presetId"] = activePresetId;
    state["appSettings"] = appSettings;
    state["uiSettings"] = uiSettings;
    state["uiViewState"] = uiViewState;
    nlohmann::json chain;
    to_json(chain, mixer.GetGlobalChainConfig());
    state["globalSignalChain"] = std::move(chain);
    state["parameters"] = hostParameters;
    // Which of them were ever set: a restore re-applies only those.
    json setIndexes = json::array();
    for (int i = 0; i < kHostParameterCount; ++i) {
        if (IsHostParameterSet(i))
            setIndexes.push_back(i);
    }
    state["parametersSet"] = std::move(setIndexes);
    const std::vector<std::string> slotIds = mixer.GetActivePresetIds();
    state["mixer"] = {{"masterGain", mixer.masterGain.load()},
                      {"limiterEnabled", mixer.limiterEnabled.load()},
                      {"activePresetIds", slotIds},
                      {"presets", BuildSlotValues(slotIds)}};
    // After a save under a new id the slot keeps the old one: the restore must find it again.
    if (currentPreset && mixer.FindSlot(currentPresetSlotId) != nullptr)
        state["mixer"]["currentPresetSlotId"] = currentPresetSlotId;
    return state.dump();
}

void PluginController::SetState(const std::string& text) {
    try {
        RestoreState(ParseBoundedJson(text));
    } catch (const std::exception&) {
        // What was restored before the fault stays; the rest keeps its current values.
    }
    stateDirty = true;
}

void PluginController::RestoreState(const json& state) {
    if (!state.is_object())
        return;

    const json* storedSettings = nullptr;
    if (const auto found = state.find("appSettings"); found != state.end() && found->is_object())
        storedSettings = &*found;
    else if (const auto older = state.find("settings"); older != state.end() && older->is_object())
        storedSettings = &*older;
    if (storedSettings != nullptr) {
        if (!appSettings.is_object())
            appSettings = json::object();
        for (const auto& [key, value] : storedSettings->items())
            appSettings[key] = value;
        // Taken only as the next start could read them back, as any other change of the settings.
        if (const std::optional<std::string> refusal = FindAppSettingsRefusal(appSettings))
            RefuseAppSettingsChange(*refusal);
        else
            keptAppSettings = appSettings;
        std::lock_guard lock(riffMutex);
        FollowRiffLibraryPath();
    }

    if (const auto found = state.find("uiSettings"); found != state.end() && found->is_object())
        uiSettings = *found;
    else
        LoadUiSettings();
    if (const auto found = state.find("uiViewState"); found != state.end() && found->is_object())
        uiViewState = *found;

    bool chainRestored = false;
    if (const auto found = state.find("globalSignalChain"); found != state.end() && found->is_object()) {
        InstallGlobalChain(found->get<GlobalChainConfig>(), MultiPresetMixer::ChainFailure::FallBack);
        chainRestored = true;
    }

    if (const auto found = state.find("preset"); found != state.end()) {
        if (std::optional<Preset> preset = DeserializePreset(found->dump())) {
            remoteResourcePreview.PutBackEverywhere(*preset);
            // The state's own chain is what played at the close, also where an older state's preset
            // still carries the chain it was loaded with.
            if (chainRestored && preset->globalSignalChain)
                preset->globalSignalChain = mixer.GetGlobalChainConfig();
            const auto scene = state.find("sceneId");
            try {
                ApplyRestoredPreset(*preset, scene != state.end() && scene->is_string() ? scene->get<std::string>() : "");
                ForgetLastSessionNotices();
                FinishResourcePreview("Preview ended: a saved state was restored");
                activePresetId = state.value("presetId", preset->id);
            } catch (const std::exception& error) {
                ReportRefusedRestore(error);
            }
        }
    }

    // Stored now, applied after the slots are back. Only parameters that were set are applied, and
    // none that land in the global chain when the document brought its chain: that chain already
    // holds their effect and anything changed after them.
    std::vector<std::pair<int, double>> toApply;
    if (const auto found = state.find("parameters"); found != state.end() && found->is_array()) {
        std::bitset<kHostParameterCount> set;
        if (const auto marks = state.find("parametersSet"); marks != state.end() && marks->is_array()) {
            for (const json& mark : *marks) {
                if (mark.is_number_integer() && mark.get<std::int64_t>() >= 0 &&
                    mark.get<std::int64_t>() < kHostParameterCount)
                    set.set(static_cast<std::size_t>(mark.get<std::int64_t>()));
            }
        }
        hostParametersSet = set;
        for (std::size_t i = 0; i < found->size() && i < hostParameters.size(); ++i) {
            const json& element = (*found)[i];
            if (!element.is_number())
                continue;
            const double value = element.get<double>();
            hostParameters[i] = value;
            const int index = static_cast<int>(i);
            if (set.test(i) && !(chainRestored && IsGlobalChainHostParameter(index)))
                toApply.emplace_back(index, value);
        }
    }

    if (const auto found = state.find("mixer"); found != state.end() && found->is_object())
        RestoreMixerState(*found);

    for (const auto& [index, value] : toApply)
        SetHostParameter(index, value);
}

void PluginController::RestoreMixerState(const json& mixerState) {
    if (const auto gain = mixerState.find("masterGain"); gain != mixerState.end() && gain->is_number())
        mixer.SetMasterGain(gain->get<double>());
    if (const auto limiter = mixerState.find("limiterEnabled"); limiter != mixerState.end() && limiter->is_boolean())
        mixer.SetLimiterEnabled(limiter->get<bool>());

    {
        std::vector<std::unique_ptr<MultiPresetMixer::PresetSlot>> removed; // freed after the lock is released
        removed.reserve(mixer.GetActivePresetIds().size());
        std::lock_guard lock(controllerMutex);
        for (const std::string& slotId : mixer.GetActivePresetIds()) {
            removed.push_back(mixer.RemoveActivePreset(slotId));
            slotPresetTexts.erase(slotId);
        }
    }

    const auto presetsMember = mixerState.find("presets");
    const json presets = presetsMember != mixerState.end() && presetsMember->is_object() ? *presetsMember : json::object();
    std::vector<std::string> slotIds;
    if (const auto ids = mixerState.find("activePresetIds"); ids != mixerState.end() && ids->is_array()) {
        for (const json& id : *ids) {
            if (id.is_string())
                slotIds.push_back(id.get<std::string>());
        }
    }
    if (slotIds.empty()) {
        for (const auto& [id, entry] : presets.items())
            slotIds.push_back(id);
    }

    // The slot that played the current preset is the one recorded, "p1", the active preset id or
    // the preset's own id; it takes the current preset as restored above, not a file of the same id.
    const auto recordedMember = mixerState.find("currentPresetSlotId");
    const std::string recordedSlot =
        recordedMember != mixerState.end() && recordedMember->is_string() ? recordedMember->get<std::string>() : "";
    auto isRecorded = [&recordedSlot](const std::string& slotId) {
        return !recordedSlot.empty() && slotId == recordedSlot;
    };
    std::string currentSlot;
    auto addCurrentPreset = [&](const std::string& slotId, const std::string& name) {
        const bool added = AddPresetToMixer(*currentPreset, slotId, name);
        if (added && (currentSlot.empty() || isRecorded(slotId)))
            currentSlot = slotId;
        return added;
    };
    for (const std::string& slotId : slotIds) {
        const auto entryMember = presets.find(slotId);
        const json entry = entryMember != presets.end() && entryMember->is_object() ? *entryMember : json::object();
        const std::string name = entry.value("name", slotId);
        const bool playsCurrentPreset = currentPreset && (isRecorded(slotId) || slotId == "p1" ||
                                                          slotId == activePresetId || slotId == currentPreset->id);
        if (playsCurrentPreset)
            addCurrentPreset(slotId, name);
        else if (!AddActivePresetById(slotId) && currentPreset)
            addCurrentPreset(slotId, name);

        if (const auto mix = entry.find("mix"); mix != entry.end() && mix->is_number())
            mixer.SetPresetMix(slotId, mix->get<double>());
        if (const auto pan = entry.find("pan"); pan != entry.end() && pan->is_number())
            mixer.SetPresetPan(slotId, pan->get<double>());
        if (const auto mute = entry.find("mute"); mute != entry.end() && mute->is_boolean())
            mixer.SetPresetMute(slotId, mute->get<bool>());
        if (const auto solo = entry.find("solo"); solo != entry.end() && solo->is_boolean())
            mixer.SetPresetSolo(slotId, solo->get<bool>());
    }
    if (!currentSlot.empty())
        currentPresetSlotId = currentSlot;
}

} // namespace guitarfx
