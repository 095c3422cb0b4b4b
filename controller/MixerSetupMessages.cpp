/*
 * Lists, saves, loads and removes saved mixer set-ups for the page. The three request handlers
 * check their input, work on the files through the storage functions, then report back; a
 * successful save or removal is followed by the whole new list, a load by the full state.
 * Exceptions are caught here, so that the page gets an error under the action's own title rather
 * than the general one of HandleMessage.
 */
#include "controller/PluginController.h"

#include <chrono>
#include <exception>
#include <iostream>

#include "storage/CompositePresetFiles.h"

namespace guitarfx {

using nlohmann::json;

// Saved mixer set-ups ("Multi-Rigs"): one file per set-up in the host's user-data directory.

std::filesystem::path PluginController::MixerSetupFolder() {
    // When set, userDataFolder takes the place of the host's directory for every action here.
    return GetCompositePresetsFolder(userDataFolder.empty() ? host.GetUserDataDirectory() : userDataFolder);
}

void PluginController::SendCompositePresetList() {
    json setups = json::array();
    try {
        for (const CompositePreset& setup : ListCompositePresets(MixerSetupFolder()))
            setups.push_back(CompositePresetToJson(setup));
    } catch (const std::exception& error) {
        // The folder cannot be asked about: the page sees no set-ups rather than stale ones.
        std::cerr << "[Plugin] ERROR: Could not list saved mixer set-ups: " << error.what() << std::endl;
        // A failure halfway may leave some set-ups in the array already; they are dropped, so the
        // page gets all or none.
        setups = json::array();
    }
    SendUiMessage(json{{"type", "compositePresetList"}, {"compositePresets", std::move(setups)}}.dump());
}

void PluginController::HandleSaveCompositePresetRequest(const json& message) {
    constexpr const char* kFailed = "Save Multi-Rig failed";
    try {
        // A name that is not a string makes value() throw, and the page then gets the catch
        // block's error.
        const std::string name = message.value("name", std::string());
        if (name.empty()) {
            SendError(kFailed, "A name is required");
            return;
        }
        const CompositePreset setup =
            CaptureCompositePreset(mixer, name, message.value("description", std::string()),
                                   message.value("id", std::string()), std::chrono::system_clock::now(), MixerSetupFolder());
        // Checked before the file is saved, so a set-up without slots is not written.
        if (setup.slots.empty()) {
            SendError(kFailed, "No active presets in mixer");
            return;
        }
        if (!SaveCompositePresetFile(setup, MixerSetupFolder())) {
            SendError(kFailed, "Could not write file");
            return;
        }
        SendUiMessage(json{{"type", "compositePresetSaved"}, {"id", setup.id}, {"name", setup.name}}.dump());
        SendCompositePresetList();
    } catch (const std::exception& error) {
        SendError(kFailed, error.what());
    }
}

void PluginController::HandleLoadCompositePresetRequest(const json& message) {
    constexpr const char* kFailed = "Load Multi-Rig failed";
    try {
        const std::string id = message.value("id", std::string());
        if (id.empty()) {
            SendError(kFailed, "Missing preset id");
            return;
        }
        // The file is read before any slot is removed, so an unknown id leaves the running mixer
        // as it was.
        const std::optional<CompositePreset> setup = LoadCompositePresetFile(id, MixerSetupFolder());
        if (!setup) {
            SendError(kFailed, "Preset not found: " + id);
            return;
        }
        // One slot at a time, so the audio block is held off only briefly for each.
        for (const std::string& slotId : mixer.GetActivePresetIds())
            HandleRemoveActivePresetRequest(slotId);
        // The callback adds a preset by its id; one that cannot be found sends its own error and
        // returns false, and the "compositePresetLoaded" reply still follows unless something
        // throws.
        RestoreCompositePreset(*setup, mixer,
                               [this](const std::string& presetId) { return AddActivePresetById(presetId); });
        SendUiMessage(json{{"type", "compositePresetLoaded"}, {"id", setup->id}, {"name", setup->name}}.dump());
        SendState();
    } catch (const std::exception& error) {
        SendError(kFailed, error.what());
    }
}

void PluginController::HandleRemoveCompositePresetRequest(const json& message) {
    constexpr const char* kFailed = "Remove Multi-Rig failed";
    try {
        const std::string id = message.value("id", std::string());
        if (id.empty()) {
            SendError(kFailed, "Missing preset id");
            return;
        }
        // Only the saved set-up goes: slots loaded from it earlier stay in the mixer.
        if (DeleteCompositePresetFile(id, MixerSetupFolder()))
            SendCompositePresetList();
        else
            SendError(kFailed, "Preset not found: " + id);
    } catch (const std::exception& error) {
        SendError(kFailed, error.what());
    }
}

} // namespace guitarfx
