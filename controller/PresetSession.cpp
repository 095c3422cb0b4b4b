#include "controller/PluginController.h"

#include <iostream>
#include <utility>

#include "engine/GraphDefects.h"
#include "engine/GraphNodeDefaults.h"
#include "engine/PresetFile.h"
#include "engine/PresetJson.h"
#include "engine/ScenePlay.h"
#include "storage/AppSettings.h"
#include "storage/FactoryPresetLocations.h"
#include "storage/SessionLog.h"
#include "storage/UserPresetFiles.h"

namespace guitarfx {
namespace {

constexpr const char* kDefaultPresetTitle = "Big Metal Rhythm";

bool IsCalibratedAmpType(const std::string& type) {
    return type == kNamAmpTypeKey || type == kOptimizedNamAmpTypeKey;
}

} // namespace

void PluginController::ApplyPreset(const Preset& preset) {
    InstallPreset(preset);
    QueuePresetCalibrations();
    host.NotifyStateChanged();
}

// Everything slow (files read, models loaded, effects prepared) happens before the controller
// mutex is taken, while the audio thread plays the old preset on; under the mutex the new slot and
// chains are only swapped in, and what they replaced is freed here after the mutex is released.
void PluginController::InstallPreset(const Preset& preset) {
    Preset copy = preset;
    // The one check a save makes too: what is refused here is never reported saved.
    ScenePlay play = ReadyToPlay(copy, activeSceneId);
    if (play.refusal)
        throw GraphDefectError(*play.refusal);
    ApplyCachedCalibrations(copy, play.sceneId);

    MultiPresetMixer::Lineup lineup;
    // A preset keeps the chain it carries also where that falls back: the mixer keeps the default
    // it plays for that chain, so the edits that follow neither build nor report it again.
    mixer.BuildGlobalChains(copy.globalSignalChain ? *copy.globalSignalChain : mixer.GetGlobalChainConfig(), lineup);
    const std::string slotId = copy.id.empty() ? "p1" : copy.id;
    lineup.slots.push_back(mixer.BuildSlot(copy, slotId, copy.name));
    std::string text = SerializePreset(copy);

    {
        std::lock_guard lock(controllerMutex);
        mixer.SwapIn(lineup);
        mixer.SetTunerCallback([this](const MultiPresetMixer::TunerResult& result) { OnTunerResult(result); });
    }
    ReportChainFallbacks(lineup.chainFallbacks);
    activeSceneId = std::move(play.sceneId);
    slotPresetTexts.clear();
    slotPresetTexts[slotId] = text;
    currentPresetText = std::move(text);
    currentPreset = std::move(copy);
    // A preview of the preset goes on in the slot that now plays it (a rebuild after a save under a
    // new id plays under that id); a load ends it right after.
    remoteResourcePreview.FollowSlot(currentPresetSlotId, slotId);
    MakeCurrentPresetSlot(slotId);
}

// Levels measured before go into the graph as it is built: handed to the running graph after the
// swap, they would hold the audio block off once more.
void PluginController::ApplyCachedCalibrations(Preset& preset, const std::string& sceneId) const {
    PresetScene* scene = preset.FindScene(sceneId);
    for (GraphNode& node : preset.graph.nodes) {
        if (!IsCalibratedAmpType(node.type) || !namCalibrationQueue.ApplyCachedLevels(node))
            continue;
        if (GraphNode* twin = scene != nullptr ? scene->graph.FindNode(node.id) : nullptr; twin != nullptr && twin != &node)
            *twin = node;
    }
}

void PluginController::QueuePresetCalibrations() {
    for (const GraphNode& node : currentPreset->graph.nodes) {
        if (IsCalibratedAmpType(node.type) && !node.resources.empty())
            QueueNamCalibration(node.id, node.resources.front(), false);
    }
}

// The audio thread hands a faded-out lineup over and never touches it again: taking it needs no lock.
void PluginController::ReleaseFinishedSwitch() {
    for (MultiPresetMixer::Lineup released; mixer.ReleaseFinishedFade(released);)
        released = {};
}

void PluginController::AddFactoryArchivePreset(const std::string& id, const Preset& preset) {
    factoryArchivePresets[id] = preset;
    factoryArchivePresetIds.insert(id);
}

void PluginController::AddMappedFactoryPresetId(const std::string& id) {
    factoryMappedPresetIds.insert(id);
}

std::optional<Preset> PluginController::LoadPresetById(const std::string& requestedId) const {
    if (requestedId.empty())
        return std::nullopt;
    std::string id = requestedId;
    if (auto alias = presetIdAliases.find(id); alias != presetIdAliases.end())
        id = alias->second;
    if (!IsFactoryArchiveLoadingEnabled() && factoryArchivePresetIds.count(id) != 0)
        return std::nullopt;
    // Only a plain file name names a file: the id comes from the page and stored settings.
    if (!userPresetFolder.empty()) {
        if (const auto file = GetPresetFilePath(userPresetFolder, id)) {
            if (auto preset = LoadPresetFile(*file))
                return preset;
        }
    }
    if (const auto file = GetPresetFilePath(FactoryPresetsFolder(), id)) {
        if (auto preset = LoadPresetFile(*file))
            return preset;
    }
    if (auto archived = factoryArchivePresets.find(id); archived != factoryArchivePresets.end())
        return archived->second;
    return std::nullopt;
}

std::optional<std::string> PluginController::FindPresetIdByTitle(const std::string& title) const {
    const std::string key = NormalizePresetTitle(title);
    if (key.empty())
        return std::nullopt;
    const bool archivesOn = IsFactoryArchiveLoadingEnabled();
    if (!userPresetFolder.empty()) {
        for (const Preset& preset : LoadPresetsFromDirectory(userPresetFolder)) {
            if (!archivesOn && factoryArchivePresetIds.count(preset.id) != 0)
                continue;
            if (NormalizePresetTitle(preset.name) == key)
                return preset.id;
        }
    }
    for (const Preset& preset : LoadPresetsFromDirectory(FactoryPresetsFolder())) {
        if (NormalizePresetTitle(preset.name) == key)
            return preset.id;
    }
    if (archivesOn) {
        for (const auto& [id, preset] : factoryArchivePresets) {
            if (NormalizePresetTitle(preset.name) == key)
                return id;
        }
    }
    return std::nullopt;
}

std::filesystem::path PluginController::FactoryPresetsFolder() const {
    return GetFactoryPresetsFolder(host.GetResourceRoot(), host.GetUserDataDirectory());
}

bool PluginController::LoadConfiguredDefaultPreset() {
    if (NormalizePresetTitle(kDefaultPresetTitle).empty())
        return false;
    const std::optional<std::string> id = FindPresetIdByTitle(kDefaultPresetTitle);
    if (!id) {
        std::cerr << "[Plugin] Configured default preset title not found: " << kDefaultPresetTitle << std::endl;
        if (factoryArchivePresetIds.empty() && LoadPresetsFromDirectory(FactoryPresetsFolder()).empty()) {
            // The line above names a preset a newcomer never heard of: say what it means.
            std::cout << "[Plugin] No factory presets are installed (none in " << FactoryPresetsFolder().string()
                      << " or in factory archives): the session starts with an empty preset; nothing else is affected."
                      << std::endl;
        }
        return false;
    }
    std::optional<Preset> preset = LoadPresetById(*id);
    if (!preset) {
        std::cerr << "[Plugin] Configured default preset could not be loaded: " << kDefaultPresetTitle << std::endl;
        return false;
    }
    try {
        ApplyPreset(*preset);
    } catch (const std::exception& error) {
        std::cerr << "[Plugin] Configured default preset could not be loaded: " << error.what() << std::endl;
        SendError("Failed to load preset", error.what());
        return false;
    }
    activePresetId = *id;
    std::cout << "[Plugin] Loaded configured default preset: " << preset->name << std::endl;
    return true;
}

void PluginController::RestoreLastSession() {
    // What this pass raises is held for the page as its own (ForgetLastSessionNotices).
    restoringLastSession = true;
    struct PassEnd {
        bool& flag;
        ~PassEnd() { flag = false; }
    } passEnd{restoringLastSession};

    const std::string id = ReadSettingText(appSettings, "lastPresetId");
    auto finish = [this] {
        stateDirty = true;
        std::cout << "[Plugin] Last session state restored" << std::endl;
    };
    if (id.empty()) {
        LoadConfiguredDefaultPreset();
        finish();
        return;
    }
    if (!IsFactoryArchiveLoadingEnabled() && factoryArchivePresetIds.count(id) != 0) {
        std::cout << "[Plugin] Skipping last factory archive preset restore because archive loading is disabled"
                  << std::endl;
        finish();
        return;
    }
    std::cout << "[Plugin] Restoring last preset: " << id << std::endl;
    std::optional<std::string> missing;
    try {
        std::string lookedUp = id;
        if (auto alias = presetIdAliases.find(lookedUp); alias != presetIdAliases.end())
            lookedUp = alias->second;
        std::optional<Preset> preset = LoadPresetById(lookedUp);
        if (!preset) {
            missing = HasPresetFile(lookedUp) ? "could not be read" : "was not found";
            std::cerr << "[Plugin] Last preset " << *missing << ": " << EscapeLogText(id) << std::endl;
        } else {
            ApplyRestoredPreset(*preset, ReadSettingText(appSettings, "lastSceneId"));
            activePresetId = lookedUp;
            std::cout << "[Plugin] Restored preset: " << preset->name << std::endl;
            finish();
            return;
        }
    } catch (const std::exception& error) {
        ReportRefusedRestore(error);
    }
    // Silence is no answer to a preset that is gone: the start plays what a start without one
    // plays. The stored id stays until the user loads another preset.
    const bool defaultPlays = LoadConfiguredDefaultPreset();
    if (missing) {
        std::string detail = "\"" + id + "\" " + *missing;
        if (defaultPlays && currentPreset)
            detail += "; \"" + currentPreset->name + "\" plays instead";
        SendError("Last preset could not be restored", detail);
    }
    finish();
}

bool PluginController::HasPresetFile(const std::string& id) const {
    std::error_code error;
    for (const std::filesystem::path& folder : {userPresetFolder, FactoryPresetsFolder()}) {
        if (folder.empty())
            continue;
        if (const auto file = GetPresetFilePath(folder, id); file && std::filesystem::exists(*file, error))
            return true;
    }
    return false;
}

void PluginController::ReportRefusedRestore(const std::exception& error) {
    std::cerr << "[Plugin] Failed to restore last preset: " << error.what() << std::endl;
    SendError("Failed to restore last preset", error.what());
}

void PluginController::ApplyRestoredPreset(const Preset& preset, const std::string& sceneId) {
    Preset ready = preset;
    const StartScenePlay start = ReadyToPlayAtStart(ready, sceneId);
    if (start.play.refusal)
        throw GraphDefectError(*start.play.refusal);
    const std::string playingSceneId = std::exchange(activeSceneId, start.play.sceneId);
    try {
        ApplyPreset(ready);
    } catch (const std::exception&) {
        activeSceneId = playingSceneId;
        throw;
    }
    if (!start.passedOver)
        return;
    auto title = [&ready](const std::string& id) {
        const PresetScene* scene = ready.FindScene(id);
        return scene != nullptr && !scene->title.empty() ? scene->title : id;
    };
    const std::string detail = "Scene \"" + title(start.passedOver->sceneId) + "\" cannot be built (" +
                               start.passedOver->refusal.value_or("") + "); \"" + title(start.play.sceneId) +
                               "\" plays instead";
    // A restart restores the preset twice (last session, then host state): one word is enough. The
    // host state's pass raises it again, so that it is said where the first pass's is dropped.
    const std::string key = ready.id + '\n' + detail;
    if (reportedSceneFallbacks.insert(key).second)
        std::cerr << "[Plugin] Restored preset " << EscapeLogText(ready.name) << ": " << EscapeLogText(detail) << std::endl;
    RaiseNotice({.message = "Scene could not be restored",
                 .detail = detail,
                 .onceKey = "scene\n" + key,
                 .pass = restoringLastSession ? NoticePass::LastSession : NoticePass::Run});
}

} // namespace guitarfx
