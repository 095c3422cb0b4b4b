#include "controller/PluginController.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/PresetJson.h"
#include "storage/SessionLog.h"
#include "platform/JsonNesting.h"
#include "storage/AppSettings.h"

namespace guitarfx {

using nlohmann::json;

namespace {

// A member of a stored document that is not text reads as none.
std::string ReadText(const json& object, const char* key) {
    const auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

} // namespace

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

nlohmann::json PluginController::BuildSlotDocuments(const std::vector<std::string>& slotIds) const {
    nlohmann::json presets = BuildSlotValues(slotIds);
    const std::string currentSlot = GetCurrentPresetSlotId();
    for (const std::string& slotId : slotIds) {
        const auto text = slotPresetTexts.find(slotId);
        // The current preset's slot plays the state's own "preset".
        if (slotId == currentSlot || text == slotPresetTexts.end() || !presets.contains(slotId))
            continue;
        try {
            // A preview is not kept: the slot's document holds what it replaced.
            if (const std::optional<Preset> preset = DeserializePreset(text->second))
                presets[slotId]["preset"] = nlohmann::json::parse(SerializePreset(remoteResourcePreview.StoredForm(*preset)));
        } catch (const std::exception&) {
            // Without its document the slot is looked up by its id, as a state of earlier versions.
        }
        // What the slot plays: a document holds only its scenes, and the slot may play another
        // scene than the first, or carry live edits.
        if (const MultiPresetMixer::PresetSlot* slot = mixer.FindSlot(slotId); slot != nullptr && presets[slotId].contains("preset")) {
            GraphDefinition played = slot->graph.GetDefinition();
            remoteResourcePreview.PutBackEverywhere(played);
            nlohmann::json graph;
            to_json(graph, played);
            presets[slotId]["graph"] = std::move(graph);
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
    // Each slot with its own preset, and the slot that plays the current preset (empty when none
    // does): after a save under a new id that slot keeps the old id.
    state["mixer"] = {{"masterGain", mixer.masterGain.load()},
                      {"limiterEnabled", mixer.limiterEnabled.load()},
                      {"activePresetIds", slotIds},
                      {"presets", BuildSlotDocuments(slotIds)}};
    if (currentPreset)
        state["mixer"]["currentPresetSlotId"] = GetCurrentPresetSlotId();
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

    bool presetRestored = false;
    if (const auto found = state.find("preset"); found != state.end()) {
        if (std::optional<Preset> preset = DeserializePreset(found->dump())) {
            TakePreviewFilesOut(*preset);
            // The state's own chain is what played at the close, also where an older state's preset
            // still carries the chain it was loaded with.
            if (chainRestored && preset->globalSignalChain)
                preset->globalSignalChain = mixer.GetGlobalChainConfig();
            try {
                ApplyRestoredPreset(*preset, ReadText(state, "sceneId"));
                ForgetLastSessionNotices();
                FinishResourcePreview("Preview ended: a saved state was restored");
                const std::string presetId = ReadText(state, "presetId");
                activePresetId = presetId.empty() ? preset->id : presetId;
                presetRestored = true;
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
        RestoreMixerState(*found, presetRestored);

    for (const auto& [index, value] : toApply)
        SetHostParameter(index, value);
}

void PluginController::RestoreMixerState(const json& mixerState, bool presetRestored) {
    if (const auto gain = mixerState.find("masterGain"); gain != mixerState.end() && gain->is_number())
        mixer.SetMasterGain(gain->get<double>());
    if (const auto limiter = mixerState.find("limiterEnabled"); limiter != mixerState.end() && limiter->is_boolean())
        mixer.SetLimiterEnabled(limiter->get<bool>());

    const auto presetsMember = mixerState.find("presets");
    const json presets = presetsMember != mixerState.end() && presetsMember->is_object() ? *presetsMember : json::object();
    std::vector<std::string> slotIds;
    std::set<std::string> seen;
    auto take = [&](const std::string& id) {
        if (!id.empty() && seen.insert(id).second)
            slotIds.push_back(id);
    };
    const auto ids = mixerState.find("activePresetIds");
    const bool listsSlots = ids != mixerState.end() && ids->is_array();
    if (listsSlots) {
        for (const json& id : *ids) {
            if (id.is_string())
                take(id.get<std::string>());
        }
    }
    if (slotIds.empty()) {
        for (const auto& [id, entry] : presets.items())
            take(id);
    }
    // A state that says nothing of its slots leaves the restored preset playing in its own; an
    // empty list is a close at which nothing played.
    if (slotIds.empty() && !listsSlots)
        return;

    // The slot that plays the current preset: the one recorded (none, when the record is empty),
    // or, in a state of earlier versions that records none, "p1", the active preset id, the preset's
    // own id, else the first slot, since a load or an edit makes the current preset's slot the only one.
    std::string currentSlot;
    const auto recorded = mixerState.find("currentPresetSlotId");
    if (currentPreset && presetRestored) {
        if (recorded != mixerState.end()) {
            currentSlot = recorded->is_string() ? recorded->get<std::string>() : std::string();
            if (seen.count(currentSlot) == 0)
                currentSlot.clear();
        } else {
            const auto found = std::find_if(slotIds.begin(), slotIds.end(), [this](const std::string& slotId) {
                return slotId == "p1" || slotId == activePresetId || slotId == currentPreset->id;
            });
            if (found != slotIds.end())
                currentSlot = *found;
            else if (!slotIds.empty())
                currentSlot = slotIds.front();
        }
    }
    // A preset that could not be restored from the state leaves the one that plays where it plays.
    const std::string keptSlot = presetRestored ? std::string() : GetCurrentPresetSlotId();

    {
        std::vector<std::unique_ptr<MultiPresetMixer::PresetSlot>> removed; // freed after the lock is released
        removed.reserve(mixer.GetActivePresetIds().size());
        std::lock_guard lock(controllerMutex);
        for (const std::string& slotId : mixer.GetActivePresetIds()) {
            if (slotId == keptSlot)
                continue;
            removed.push_back(mixer.RemoveActivePreset(slotId));
            slotPresetTexts.erase(slotId);
        }
    }
    if (keptSlot.empty())
        currentPresetSlotId.clear();

    // Each slot plays its own preset: its document, else the preset of its id. One that cannot be
    // had or built is left out, never filled with a copy of the current preset.
    std::vector<std::string> leftOut;
    for (const std::string& slotId : slotIds) {
        const auto entryMember = presets.find(slotId);
        const json entry = entryMember != presets.end() && entryMember->is_object() ? *entryMember : json::object();
        const std::string entryName = ReadText(entry, "name");
        const std::string name = entryName.empty() ? slotId : entryName;
        std::string why;
        bool added = false;
        if (slotId == keptSlot) {
            added = true;
        } else if (slotId == currentSlot) {
            added = AddPresetToMixer(*currentPreset, slotId, name, &why);
            if (added)
                MakeCurrentPresetSlot(slotId);
        } else if (const auto document = entry.find("preset"); document != entry.end() && document->is_object()) {
            if (std::optional<Preset> preset = DeserializePreset(document->dump())) {
                if (const auto graph = entry.find("graph"); graph != entry.end() && graph->is_object()) {
                    try {
                        GraphDefinition played;
                        from_json(*graph, played);
                        preset->graph = std::move(played);
                    } catch (const std::exception&) {
                        // A graph that cannot be read: the document's first scene plays.
                    }
                }
                TakePreviewFilesOut(*preset);
                added = AddPresetToMixer(*preset, slotId, entryName.empty() ? preset->name : entryName, &why);
            } else {
                why = "its preset document cannot be read";
            }
        } else {
            std::string resolved;
            if (std::optional<Preset> preset = FindSlotPreset(slotId, resolved, why))
                added = AddPresetToMixer(*preset, slotId, entryName.empty() ? preset->name : entryName, &why);
        }
        if (!added) {
            leftOut.push_back(slotId + (why.empty() ? std::string() : " (" + why + ")"));
            continue;
        }
        if (const auto mix = entry.find("mix"); mix != entry.end() && mix->is_number())
            mixer.SetPresetMix(slotId, mix->get<double>());
        if (const auto pan = entry.find("pan"); pan != entry.end() && pan->is_number())
            mixer.SetPresetPan(slotId, pan->get<double>());
        if (const auto mute = entry.find("mute"); mute != entry.end() && mute->is_boolean())
            mixer.SetPresetMute(slotId, mute->get<bool>());
        if (const auto solo = entry.find("solo"); solo != entry.end() && solo->is_boolean())
            mixer.SetPresetSolo(slotId, solo->get<bool>());
    }
    if (leftOut.empty())
        return;
    // Said once, however many: a hostile state may name thousands.
    constexpr std::size_t kNamed = 8;
    std::string detail;
    for (std::size_t i = 0; i < leftOut.size() && i < kNamed; ++i)
        detail += (i == 0 ? "" : ", ") + leftOut[i];
    if (leftOut.size() > kNamed)
        detail += " and " + std::to_string(leftOut.size() - kNamed) + " more";
    std::cerr << "[Plugin] Mixer slots left out of the restored state: " << EscapeLogText(detail) << std::endl;
    SendError("Mixer slots could not be restored", detail);
}

} // namespace guitarfx
