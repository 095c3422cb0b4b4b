#include "controller/PluginController.h"

#include <optional>
#include <string>

#include "engine/JsonRead.h"
#include "engine/PresetJson.h"

// Presets running side by side in mixer slots: adding and removing slots, their mix, pan, mute and
// solo, the master gain and the limiter.

namespace guitarfx {

using nlohmann::json;

namespace {

constexpr const char* kDefaultSlotId = "p1";

// "value" wins whenever the message has it; the named member is the older spelling.
double ReadValueOrNumber(const json& message, const char* named, double fallback) {
    return message.contains("value") ? detail::ReadDouble(message, "value", fallback)
                                     : detail::ReadDouble(message, named, fallback);
}

bool ReadValueOrBool(const json& message, const char* named) {
    return message.contains("value") ? message.at("value").get<bool>() : message.value(named, false);
}

std::string ReadSlotId(const json& message) { return message.value("presetId", std::string(kDefaultSlotId)); }

} // namespace

bool PluginController::TryHandleMixerSlotMessage(const json& message, const std::string& type) {
    if (type == "addActivePreset") {
        HandleAddActivePresetRequest(message);
    } else if (type == "removeActivePreset" || type == "removePreset") {
        const std::string slotId = message.value("presetId", std::string());
        if (!slotId.empty())
            HandleRemoveActivePresetRequest(slotId);
        SendState();
    } else if (type == "setPresetMix") {
        mixer.SetPresetMix(ReadSlotId(message), ReadValueOrNumber(message, "mix", 1.0));
    } else if (type == "setPresetPan") {
        mixer.SetPresetPan(ReadSlotId(message), ReadValueOrNumber(message, "pan", 0.0));
    } else if (type == "setPresetMute") {
        mixer.SetPresetMute(ReadSlotId(message), ReadValueOrBool(message, "mute"));
    } else if (type == "setPresetSolo") {
        mixer.SetPresetSolo(ReadSlotId(message), ReadValueOrBool(message, "solo"));
    } else if (type == "setMasterGain") {
        const double gain = message.contains("gain") ? detail::ReadDouble(message, "gain", 1.0)
                                                     : detail::ReadDouble(message, "value", 1.0);
        mixer.SetMasterGain(gain);
        KeepGlobalChainInCurrentPreset();
    } else if (type == "setLimiterEnabled") {
        mixer.SetLimiterEnabled(message.value("enabled", false));
        KeepGlobalChainInCurrentPreset();
    } else {
        return false;
    }
    return true;
}

std::string PluginController::GetCurrentPresetSlotId() const {
    if (!currentPresetSlotId.empty() && mixer.FindSlot(currentPresetSlotId) != nullptr)
        return currentPresetSlotId;
    return activePresetId.empty() ? std::string(kDefaultSlotId) : activePresetId;
}

bool PluginController::AddPresetToMixer(const Preset& preset, const std::string& slotId, const std::string& name) {
    // A slot without an id could never be addressed or removed again.
    if (slotId.empty() || mixer.FindSlot(slotId) != nullptr)
        return false;
    // Built while the audio thread plays on; only appended under the mutex.
    std::optional<std::string> text;
    try {
        text = SerializePreset(preset);
    } catch (const std::exception&) {
        // The slot plays; only its document is missing from "presetGraphs".
    }
    std::unique_ptr<MultiPresetMixer::PresetSlot> slot;
    try {
        slot = mixer.BuildSlot(preset, slotId, name);
    } catch (const std::exception& error) {
        // A graph that cannot be built (a defect, composites past their bounds) joins nothing.
        SendError("Cannot add preset to mixer", error.what());
        return false;
    }
    std::lock_guard lock(controllerMutex);
    if (!mixer.AddSlot(slot))
        return false;
    if (text)
        slotPresetTexts[slotId] = std::move(*text);
    else
        slotPresetTexts.erase(slotId);
    ReportLatency();
    return true;
}

bool PluginController::AddActivePresetById(const std::string& presetId) {
    std::string resolved = presetId;
    if (const auto mapped = presetIdAliases.find(resolved); mapped != presetIdAliases.end())
        resolved = mapped->second;
    if (!IsFactoryArchiveLoadingEnabled() && factoryArchivePresetIds.count(resolved) != 0) {
        SendError("Cannot add preset to mixer", "Factory preset archive loading is disabled in Advanced settings");
        return false;
    }
    // The preset in memory carries changes not saved yet.
    if (currentPreset && currentPreset->id == resolved)
        return AddPresetToMixer(remoteResourcePreview.StoredForm(*currentPreset), resolved, currentPreset->name);
    // User file, factory file, archive preset; only plain file names are looked up.
    if (const std::optional<Preset> preset = LoadPresetById(resolved))
        return AddPresetToMixer(*preset, resolved, preset->name);
    SendError("Cannot add preset to mixer", "Preset '" + presetId + "' not found");
    return false;
}

void PluginController::AddFactoryPresetIdMapping(const std::string& legacyId, const std::string& presetId) {
    presetIdAliases[legacyId] = presetId;
}

void PluginController::HandleRemoveActivePresetRequest(const std::string& slotId) {
    std::unique_ptr<MultiPresetMixer::PresetSlot> removed; // freed after the lock is released
    std::lock_guard lock(controllerMutex);
    removed = mixer.RemoveActivePreset(slotId);
    slotPresetTexts.erase(slotId);
    ReportLatency();
}

void PluginController::HandleAddActivePresetRequest(const json& message) {
    try {
        const auto member = message.find("preset");
        if (member != message.end() && member->is_object()) {
            if (std::optional<Preset> preset = DeserializePreset(member->dump())) {
                // A slot beside the previewed one plays no preview's file.
                TakePreviewFilesOut(*preset);
                AddPresetToMixer(*preset, message.value("presetId", preset->id), message.value("name", preset->name));
            }
        } else if (const std::string presetId = message.value("presetId", std::string()); !presetId.empty()) {
            AddActivePresetById(presetId);
        }
    } catch (const std::exception&) {
        // The page learns the outcome from the "state" that follows in every case.
    }
    SendState();
}

} // namespace guitarfx
