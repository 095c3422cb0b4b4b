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
    // Only the slot recorded as playing it: a slot that merely shares the page's id plays another preset.
    if (!currentPresetSlotId.empty() && mixer.FindSlot(currentPresetSlotId) != nullptr)
        return currentPresetSlotId;
    return {};
}

void PluginController::ReportUnheardEdit() {
    if (!currentPreset || compositeEditState || !GetCurrentPresetSlotId().empty() || reportedUnheardEdit)
        return;
    // Once until a slot plays the preset again: a knob turn sends many edits.
    reportedUnheardEdit = true;
    SendError("Edit not heard", "No mixer slot plays the current preset: add it to the mixer to hear it");
}

bool PluginController::AddPresetToMixer(const Preset& preset, const std::string& slotId, const std::string& name,
                                        std::string* why) {
    // A slot without an id could never be addressed or removed again.
    if (slotId.empty() || mixer.FindSlot(slotId) != nullptr) {
        if (why != nullptr)
            *why = slotId.empty() ? "no slot id" : "the slot id is taken";
        return false;
    }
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
        if (why != nullptr)
            *why = error.what();
        else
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

std::string PluginController::ResolveSlotPresetId(const std::string& presetId, std::string& why) const {
    std::string resolved = presetId;
    if (const auto mapped = presetIdAliases.find(resolved); mapped != presetIdAliases.end())
        resolved = mapped->second;
    if (!IsFactoryArchiveLoadingEnabled() && factoryArchivePresetIds.count(resolved) != 0) {
        why = "Factory preset archive loading is disabled in Advanced settings";
        return {};
    }
    return resolved;
}

std::optional<Preset> PluginController::FindSlotPreset(const std::string& presetId, std::string& resolved,
                                                       std::string& why) const {
    resolved = ResolveSlotPresetId(presetId, why);
    if (resolved.empty())
        return std::nullopt;
    // User file, factory file, archive preset; only plain file names are looked up.
    if (std::optional<Preset> preset = LoadPresetById(resolved))
        return preset;
    why = "Preset '" + presetId + "' not found";
    return std::nullopt;
}

bool PluginController::AddActivePresetById(const std::string& presetId) {
    std::string why;
    const std::string resolved = ResolveSlotPresetId(presetId, why);
    // The preset in memory carries changes not saved yet. Added while no slot plays it, the new slot
    // is where it plays from now on.
    if (currentPreset && !resolved.empty() && currentPreset->id == resolved) {
        const bool playsNowhere = GetCurrentPresetSlotId().empty();
        if (!AddPresetToMixer(playsNowhere ? *currentPreset : remoteResourcePreview.StoredForm(*currentPreset), resolved,
                              currentPreset->name)) {
            // Another preset plays under that id: the current one still plays nowhere, and the page
            // hears why.
            if (playsNowhere && mixer.FindSlot(resolved) != nullptr)
                SendError("Cannot add preset to mixer",
                          "Slot '" + resolved + "' plays another preset; remove it to hear the current preset");
            return false;
        }
        if (playsNowhere)
            MakeCurrentPresetSlot(resolved);
        return true;
    }
    std::string found;
    if (const std::optional<Preset> preset = FindSlotPreset(presetId, found, why))
        return AddPresetToMixer(*preset, found, preset->name);
    SendError("Cannot add preset to mixer", why);
    return false;
}

void PluginController::MakeCurrentPresetSlot(const std::string& slotId) {
    currentPresetSlotId = slotId;
    reportedUnheardEdit = false;
}

void PluginController::AddFactoryPresetIdMapping(const std::string& legacyId, const std::string& presetId) {
    presetIdAliases[legacyId] = presetId;
}

void PluginController::HandleRemoveActivePresetRequest(const std::string& slotId) {
    // A preview belongs to the slot it plays in: it ends with it.
    if (!slotId.empty() && slotId == GetCurrentPresetSlotId()) {
        if (!compositeEditState)
            FinishResourcePreview("Preview ended: its mixer slot was removed");
        // Another preset added under this id later is not the current one.
        currentPresetSlotId.clear();
    }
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
