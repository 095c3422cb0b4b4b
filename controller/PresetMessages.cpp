#include "controller/PluginController.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "engine/PresetFile.h"
#include "engine/PresetJson.h"
#include "engine/ScenePlay.h"
#include "library/BlendResolution.h"
#include "storage/FileUtilities.h"
#include "storage/UserPresetFiles.h"

namespace guitarfx {

using nlohmann::json;

namespace {

constexpr int kTransposeParameter = 9;

// Whole semitones toward zero; a value outside the integer range must not reach the cast.
std::int32_t TruncateTranspose(double semitones) {
    if (!std::isfinite(semitones))
        return 0;
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::trunc(std::clamp(semitones, low, high)));
}

} // namespace

bool PluginController::TryHandlePresetMessage(const json& message, const std::string& type) {
    if (type == "loadPreset") {
        HandleLoadPresetRequest(message);
    } else if (type == "savePreset") {
        HandleSavePresetRequest(message);
    } else if (type == "deletePreset") {
        HandleDeletePresetRequest(message);
    } else if (type == "loadModel") {
        HandleLoadModelRequest(message);
    } else if (type == "loadIR") {
        HandleLoadIRRequest(message);
    } else if (type == "browseModel") {
        HandleBrowseModelRequest();
    } else if (type == "browseIR") {
        HandleBrowseIRRequest();
    } else if (type == "requestResourceData") {
        HandleRequestResourceDataRequest(message);
    } else {
        // The group's other types are taken and, until their handlers exist, ignored.
        return FindMessageGroup(type) == MessageGroup::Presets;
    }
    return true;
}

const std::filesystem::path& PluginController::DeriveUserPresetFolder() {
    if (userPresetFolder.empty())
        userPresetFolder = GetUserPresetsDirectory();
    return userPresetFolder;
}

void PluginController::ResolveBlendNodes(Preset& preset) const {
    if (PresetScene* scene = preset.FindScene(activeSceneId))
        ResolveBlendNodesInGraph(scene->graph, blendList);
    ResolveBlendNodesInGraph(preset.graph, blendList);
}

void PluginController::HandleLoadPresetRequest(const json& message) {
    const auto member = message.find("preset");
    std::optional<Preset> preset = DeserializePreset(member != message.end() ? member->dump() : message.dump());
    if (!preset)
        return;
    // The page's copy may name a preview's file: what it loads is what the preview replaced.
    TakePreviewFilesOut(*preset);
    // A preset that cannot be built leaves the playing one, its scene and its id as they were.
    const std::string playingSceneId = activeSceneId;
    const std::string playingPresetId = activePresetId;
    bool applied = false;
    try {
        preset->NormalizeScenes();
        if (!preset->ActivateScene(message.value("sceneId", std::string()), &activeSceneId))
            activeSceneId = preset->GetDefaultSceneId();
        ResolveBlendNodes(*preset);
        activePresetId = message.value("presetId", preset->id);
        ApplyPreset(*preset);
        applied = true;
        FinishResourcePreview("Preview ended: a preset was loaded");
        // The current preset stays the one ApplyPreset made: it carries what the apply added to it.
        stateDirty = true;

        SendUiMessage(json{{"type", "presetLoaded"},
                                  {"preset", json::parse(currentPresetText)},
                                  {"activePresetIds", mixer.GetActivePresetIds()},
                                  {"sceneId", GetActiveSceneId()}}
                                 .dump());
        RememberLastSession();
    } catch (const std::exception& error) {
        if (!applied) {
            activeSceneId = playingSceneId;
            activePresetId = playingPresetId;
        }
        SendError("Failed to load preset", error.what());
    }
}

// The latest load or save is what a start without a host state opens, in the scene it played.
void PluginController::RememberLastSession() {
    appSettings["lastPresetId"] = activePresetId;
    appSettings["lastSceneId"] = GetActiveSceneId();
    SaveAppSettings();
}

void PluginController::HandleSavePresetRequest(const json& message) {
    const std::string name = message.value("name", std::string());
    const std::string category = message.value("category", std::string("User"));
    const std::string description = message.value("description", std::string());
    const std::string presetId = message.value("presetId", std::string());
    const auto chainMember = message.find("globalSignalChain");
    const bool includeChain = message.value("includeGlobalSignalChain", chainMember != message.end());

    std::optional<Preset> sent;
    if (const auto member = message.find("preset"); member != message.end() && member->is_object())
        sent = DeserializePreset(member->dump());
    if (name.empty()) {
        SendError("Cannot save preset", "Preset name is required");
        return;
    }
    if (!sent)
        EnsureDefaultSignalPath();
    if (!sent && !currentPreset) {
        SendError("Cannot save preset", "No active preset to save");
        return;
    }
    // A save that makes another scene the active one leaves a preview of this one: what it saves
    // and plays holds what the preview replaced, and the preview ends with the save.
    const std::string sceneId = message.value("sceneId", activeSceneId);
    const bool leavesPreview = remoteResourcePreview.IsActive() && !compositeEditState && sceneId != GetActiveSceneId();
    // The page's copy may name the files of earlier previews; the one still playing stays in it
    // while the preview goes on.
    if (sent)
        TakePreviewFilesOut(*sent, leavesPreview ? RunningPreviewFile::PutBack : RunningPreviewFile::Keep);
    try {
        Preset copy = sent ? *sent : leavesPreview ? remoteResourcePreview.StoredForm(*currentPreset) : *currentPreset;
        copy.id = presetId.empty() ? MakeFreeUserPresetId(DeriveUserPresetFolder()) : presetId;
        copy.name = name;
        copy.category = category;
        copy.description = description;
        copy.version = 2;
        copy.inputTrim = hostParameters[0];
        copy.outputTrim = hostParameters[1];
        copy.transpose = TruncateTranspose(hostParameters[kTransposeParameter]);
        copy.autoLevelInput = mixer.autoLevelInput.load();
        copy.autoLevelOutput = mixer.autoLevelOutput.load();

        if (!includeChain)
            copy.globalSignalChain.reset();
        else if (chainMember != message.end() && chainMember->is_object())
            copy.globalSignalChain = chainMember->get<GlobalChainConfig>();
        else if (!copy.globalSignalChain)
            copy.globalSignalChain = mixer.GetGlobalChainConfig();

        // Refused for what a load of the file would refuse, no more: a scene that cannot be built
        // is written as it was. Until the file is written the active scene stays the one that plays.
        ScenePlay play = ReadyToPlay(copy, sceneId);
        if (play.refusal) {
            SendError("Failed to save preset", *play.refusal);
            return;
        }

        // What the save makes current plays in the current preset's slot (the others play on): a
        // document from the page or another scene is built here, before anything is written.
        const std::string slotId = GetCurrentPresetSlotId();
        std::optional<SignalGraph> replacement;
        if (!slotId.empty() && (sent || play.sceneId != GetActiveSceneId())) {
            Preset playing = copy;
            ApplyCachedCalibrations(playing, play.sceneId);
            replacement = mixer.BuildSlotGraph(playing.graph);
        }

        EnsureDirectory(DeriveUserPresetFolder());
        const std::optional<std::filesystem::path> file = GetPresetFilePath(userPresetFolder, copy.id);
        // A preview is not saved: the file holds what it replaced, while the preview plays on.
        if (!file || !SavePresetFile(remoteResourcePreview.StoredForm(copy), *file)) {
            SendError("Failed to save preset", "Could not write preset file");
            return;
        }
        currentPresetText = SerializePreset(copy);
        const bool replayed = replacement.has_value();
        if (replayed) {
            {
                std::lock_guard lock(controllerMutex);
                mixer.ReplacePresetGraph(slotId, *replacement);
            }
            replacement.reset(); // what it replaced, freed with the audio block let in again
            slotPresetTexts[slotId] = currentPresetText;
            ReportLatency();
        }
        // The slot keeps its id, under which the host state records it as the current preset's.
        activePresetId = copy.id;
        activeSceneId = std::move(play.sceneId);
        currentPreset = std::move(copy);
        if (leavesPreview)
            FinishResourcePreview("Preview ended: another scene was saved");
        else if (replayed)
            SettleResourcePreview();
        stateDirty = true;
        RememberLastSession();
        SendUiMessage(
            json{{"type", "presetSaved"}, {"preset", json::parse(currentPresetText)}, {"sceneId", GetActiveSceneId()}}
                .dump());
    } catch (const std::exception& error) {
        SendError("Failed to save preset", error.what());
    }
}

void PluginController::HandleDeletePresetRequest(const json& message) {
    const std::string presetId = message.value("presetId", std::string());
    if (presetId.empty())
        return;
    switch (RemovePresetFile(DeriveUserPresetFolder(), presetId)) {
    case PresetFileRemoval::Removed:
        break;
    case PresetFileRemoval::NotFound:
        SendError("Preset not found", presetId);
        break;
    case PresetFileRemoval::Failed:
        SendError("Failed to delete preset", presetId);
        break;
    }
}

} // namespace guitarfx
