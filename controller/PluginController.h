#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/AudioBlockSteps.h"
#include "controller/DemoPreviewService.h"
#include "controller/IPluginHost.h"
#include "controller/MessageGroups.h"
#include "controller/RiffCapture.h"
#include "engine/CompositeEffectLibrary.h"
#include "engine/EffectProcessor.h"
#include "engine/MetronomeClick.h"
#include "engine/MultiPresetMixer.h"
#include "engine/Preset.h"
#include "engine/ResourceLibraryIndex.h"
#include "engine/SignalPathTest.h"
#include "storage/MetronomeClickKits.h"
#include "storage/RiffCaptureSettings.h"

namespace guitarfx {

// The hub between host, page, engine and storage. One per run, owned by the host's audio
// processor and built with a reference to its host side.
//
// Threads: everything runs on the message thread except ProcessBlock (audio thread). Every change
// that rebuilds, replaces or frees what the audio block uses is made under controllerMutex; the
// block only tries that mutex and yields silence when it is busy. Scalars the block reads without
// the mutex are atomics.
class PluginController {
public:
    static constexpr int kHostParameterCount = 22;
    // What the page is told about the application.
    static constexpr const char* kAppVersion = "1.0.3";
    static constexpr const char* kAppOs = "Windows";
    static constexpr const char* kAppCpu = "x64";

    using MetronomeClickSamples = guitarfx::MetronomeClickSamples;

    explicit PluginController(IPluginHost& host);
    ~PluginController();
    PluginController(const PluginController&) = delete;
    PluginController& operator=(const PluginController&) = delete;

    // Start-up loading: folders, settings, libraries, factory content, the last session.
    void Initialize();
    void PrepareToPlay(double sampleRate, int blockSize);
    void ReleaseResources();

    // Audio thread. False, with nothing done, when the controller is busy; the caller then clears
    // its buffer. Input and output may be the same arrays; a null right channel is mono.
    bool ProcessBlock(ChannelPair input, ChannelPair output, int numSamples);

    // One page message (JSON text). Whatever a handler lets escape ends that message quietly.
    void HandleMessage(const std::string& text);
    // The group that took the last message, or none when it was dropped before any group did.
    std::optional<MessageGroup> LastDispatchedGroup() const { return lastDispatchedGroup; }
    // The editor's 16 ms timer.
    void ProcessTimerTick();

    // The host's saved state of the processor.
    std::string GetState() const;
    void SetState(const std::string& text);

    // Outbound messages.
    void SendUiMessage(const std::string& json);
    void SendError(const std::string& message, const std::string& detail);
    void SendState();
    void SendCompositeLibrary();
    void SendEffectCatalog();
    void SendPresetList();
    void SendCompositePresetList();
    void SendSignalLevelDiagnostics();
    void SendDspPerformance();
    void SendAppInfo();

    // Installs the block step that lives above the controller (riff capture). Message thread; null
    // removes it. Not owned.
    void SetAudioBlockSteps(AudioBlockSteps* steps);

    // Read-only views for the host shell and tests.
    MultiPresetMixer& GetMixer() { return mixer; }
    const nlohmann::json& GetAppSettings() const { return appSettings; }
    const nlohmann::json& GetUiSettings() const { return uiSettings; }
    const nlohmann::json& GetUiViewState() const { return uiViewState; }
    const std::optional<Preset>& GetCurrentPreset() const { return currentPreset; }
    const std::string& GetActivePresetId() const { return activePresetId; }
    const std::filesystem::path& GetUserDataFolder() const { return userDataFolder; }
    const std::filesystem::path& GetUserPresetFolder() const { return userPresetFolder; }
    double GetHostParameter(int index) const;
    // Message thread; an index outside the host's parameters is ignored.
    void SetHostParameter(int index, double value);
    bool IsUiReady() const { return uiReady; }
    bool IsStateDirty() const { return stateDirty; }
    double GetMetronomeBpm() const { return metronomeBpm.load(std::memory_order_relaxed); }
    // The tempo the effects follow: the own tempo in the standalone application, else the host's.
    double GetMetronomeTempo();
    void SetMetronomeBpm(double bpm) { metronomeBpm.store(bpm, std::memory_order_relaxed); }
    SignalPathTest& GetSignalPathTest() { return signalPathTest; }
    bool IsMetronomeClickResetRequested() const { return clickResetRequested.load(std::memory_order_acquire); }

    // Start-up loaders, in the order Initialize calls them.
    void LoadAppSettings();
    void SaveAppSettings();
    void LoadMetronomeSettings();
    void ApplySignalDiagnosticsSetting();
    void ApplyInterfaceCalibrationSettings();
    void LoadUiSettings();
    void LoadResourceLibrary();
    void LoadBlendLibrary();
    void LoadFactoryPresetArchives();
    void LoadFactoryCompositeDefinitions();
    void LoadLayoutLibrary();
    nlohmann::json LoadRiffLibraryIndex();
    void RestoreLastSession();

    // Presets. The factory-archive import registers the presets it keeps in memory and the ids
    // that count as factory presets.
    void AddFactoryArchivePreset(const std::string& id, const Preset& preset);
    void AddMappedFactoryPresetId(const std::string& id);
    void ApplyPreset(const Preset& preset);
    bool LoadConfiguredDefaultPreset();
    std::optional<std::string> FindPresetIdByTitle(const std::string& title) const;
    std::optional<Preset> LoadPresetById(const std::string& id) const;
    // Gives the blend nodes of the preset's graph and of its active scene's graph their blends.
    void ResolveBlendNodes(Preset& preset) const;
    void ReportLatency();
    void QueueNamCalibration(const std::string& nodeId, const ResourceBinding& binding, bool force);
    bool IsFactoryArchiveLoadingEnabled() const;
    // Reads the selected kit's samples aside, then swaps them in under the controller mutex; the old
    // ones are freed here, never on the audio thread.
    void ReloadMetronomeClickSamples(double sampleRate);
    void LoadMetronomeClickKits();
    std::optional<MetronomeClickKit> FindMetronomeClickKit(const std::string& clickType) const;
    const std::vector<MetronomeClickKit>& GetMetronomeClickKits() const { return metronomeClickKits; }
    bool IsMetronomeEnabled() const { return metronomeEnabled.load(std::memory_order_relaxed); }
    void ProcessNamCalibrationQueue();
    // False, with nothing changed, while the host reports no sample rate.
    bool StartSignalPathTest(double frequency, double duration);

    // ---- Capture click: the click's second mode, used by riff capture and riff previews ----
    // Both run with controllerMutex held by the caller.
    //
    // Message thread. Switches the click to the capture's tempo, metre, click kit and beat pattern
    // (whether or not the metronome is on), or back to metronome mode when the settings have the
    // click disabled. `guidance` marks a click that follows a riff preview and ends with it. Reads
    // no file: the kit's samples are those read aside when the kits or the device rate changed.
    // Does nothing outside the standalone application.
    void ConfigureCaptureClick(const RiffCaptureSettings& settings, bool guidance);
    // Message or audio thread. Back to metronome mode, restarting at the first beat of the bar.
    // With `onlyWhenGuidance` only a guidance click ends; a capture's own click keeps running.
    // Frees nothing, so the audio block may call it.
    void ResetGuidanceClick(bool onlyWhenGuidance);
    bool IsCaptureClickActive() const { return captureClickActive; }
    bool IsGuidanceClickActive() const { return captureClickActive && guidanceClick; }

    // The demo preview; riff previews hand their takes to it (without holding controllerMutex).
    DemoPreviewService& GetDemoPreviewService() { return *demoPreview; }

    // The scene being edited, and copying its graph into the preset's working graph.
    std::string GetActiveSceneId() const;
    void SyncActiveSceneGraph();

    // Riff library: the folder, its index document (guarded by riffMutex) and its identifiers.
    std::filesystem::path GetRiffLibraryRoot() const;
    std::filesystem::path GetRiffLibraryIndexPath() const;
    // Writes a copy with take paths made relative; false when nothing was written. Callers hold riffMutex.
    bool SaveRiffLibraryIndex(const nlohmann::json& index);
    static std::string MakeRiffId();
    static std::string MakeTakeId();
    // A copy of the first stored take with this id, with its riff's "title". Takes riffMutex.
    std::optional<nlohmann::json> FindRiffTake(const std::string& takeId);
    // Reloads the index from disk and sends it with the capture state as "riffLibraryState".
    void SendRiffLibraryState();

private:
    // Message groups, in dispatch order; each answers true when the type is its own.
    bool TryHandleQueryMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleSettingsMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleParameterMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandlePresetMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleSignalPathMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleAudioMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleLibraryMessage(const nlohmann::json& message, const std::string& type);

    void HandleUiReadyRequest();
    void HandleRequestStateRequest();
    void HandleSetSettingRequest(const nlohmann::json& message);
    void HandleUiSettingsChangedRequest(const nlohmann::json& message);
    void HandleUiViewStateChangedRequest(const nlohmann::json& message);
    void HandleSetSignalDiagnosticsEnabledRequest(const nlohmann::json& message);
    void HandleRunSignalPathTestRequest(const nlohmann::json& message);
    void HandleSetMetronomeRequest(const nlohmann::json& message);
    void HandlePreviewDemoAudioRequest(const nlohmann::json& message);
    void HandleStopDemoAudioRequest();
    void HandleLoadPresetRequest(const nlohmann::json& message);
    void HandleSavePresetRequest(const nlohmann::json& message);
    void HandleDeletePresetRequest(const nlohmann::json& message);
    void HandleGetPresetByIdRequest(const nlohmann::json& message);
    // The page's folders, favourites, ratings and setlists documents: "get..." replies, "set..." stores.
    bool TryHandlePresetDocumentMessage(const nlohmann::json& message, const std::string& type);
    void HandleGetThemeRequest();
    void HandleSetThemeRequest(const nlohmann::json& message);
    void HandleSaveBlendDefinitionRequest(const nlohmann::json& message);
    void HandleDeleteBlendDefinitionRequest(const nlohmann::json& message);
    // The user presets folder, derived again when still unset.
    const std::filesystem::path& DeriveUserPresetFolder();

    nlohmann::json BuildStateMessage();
    // "presets" of the mixer object: the values of each slot the mixer knows.
    nlohmann::json BuildSlotValues(const std::vector<std::string>& slotIds) const;
    nlohmann::json BuildMetronomeState();
    void SendTunerUpdate(const MultiPresetMixer::TunerResult& result);
    void SendSignalPathTestResult(const SignalPathTest::Result& result);

    std::filesystem::path FactoryPresetsFolder() const;

    // Riff library messages.
    bool TryHandleRiffQueryMessage(const nlohmann::json& message, const std::string& type);
    void HandleGetRiffLibraryRequest();
    void HandleSetRiffLibraryPathRequest(const nlohmann::json& message);
    // The "capture" member of "riffLibraryState".
    nlohmann::json BuildRiffCaptureSummary();

    // Riff capture messages. The audio block only raises notices; PublishRiffCaptureNotices turns
    // them into messages on the message thread (the tick, and every capture handler first).
    bool TryHandleRiffAudioMessage(const nlohmann::json& message, const std::string& type);
    void HandleArmRiffCaptureRequest(const nlohmann::json& message);
    void HandleStartRiffCaptureRequest(const nlohmann::json& message);
    void HandleStopRiffCaptureRequest(const nlohmann::json& message);
    void BeginRiffCapture(const nlohmann::json& message, bool arm);
    // What a stop leaves for after the controller mutex: its reply, and the dropped buffers, freed there.
    struct RiffCaptureStop {
        std::optional<std::string> canceledTakeId;
        std::optional<std::int32_t> stoppedBars;
        RiffCaptureState dropped;
    };
    // Ends or cancels whatever capture is held. With the controller mutex held.
    RiffCaptureStop StopRiffCapture(bool canceled);
    void PublishRiffCaptureNotices();
    // "riffCaptureStopped" of the held take with its peaks; the buffers are read without the mutex,
    // so only while no capture runs.
    nlohmann::json BuildRiffCaptureStoppedMessage(std::int32_t bars) const;

    // Riff takes: the held take from a dropped WAV, a stored take or a trim, and its save.
    bool TryHandleRiffLibraryMessage(const nlohmann::json& message, const std::string& type);
    void HandleImportRiffWavRequest(const nlohmann::json& message);
    void HandleTrimCapturedRiffRequest(const nlohmann::json& message);
    void HandleLoadRiffTakeForEditRequest(const nlohmann::json& message);
    void HandleSaveRiffTakeRequest(const nlohmann::json& message);
    // Riff previews: a stored or the held take through the demo preview, with a guidance click.
    void HandlePreviewRiffTakeRequest(const nlohmann::json& message);
    void HandlePreviewCapturedRiffRequest(const nlohmann::json& message);
    // Starts the preview; a refused one leaves no guidance click running.
    void StartRiffPreview(const nlohmann::json& request, bool guidanceConfigured);
    // Riff library edits: each saves the index and answers with "riffLibraryState".
    void HandleDeleteRiffRequest(const nlohmann::json& message);
    void HandleSetRiffFavoriteRequest(const nlohmann::json& message);
    void HandleMarkRiffUsedRequest(const nlohmann::json& message);
    // Makes the take the held one, dropping what was held (freed after the mutex), and answers
    // with "riffCaptureStopped" from `source`.
    void HoldRiffTake(RiffCaptureState take, const char* source, const std::string& originalTakeId);
    void SendHeldRiffTake(const char* source, const std::string& originalTakeId);

    void ProcessBlockInternal(ChannelPair input, ChannelPair output, int numSamples);
    void RenderMetronomeClick(ChannelPair& output, int numSamples);
    // The samples read aside for the kit with this id; null when none are held.
    std::shared_ptr<const MetronomeClickSamples> KitSamples(const std::string& kitId) const;
    // Audio thread: stores the latest analysis for the tick; drops it when the tick holds the lock.
    void OnTunerResult(const MultiPresetMixer::TunerResult& result);

    IPluginHost& host;
    MultiPresetMixer mixer;
    std::mutex controllerMutex;
    ResourceLibraryIndex resourceLibraryIndex;
    nlohmann::json blendList = nlohmann::json::array();
    // Factory preset archives: legacy id to archive preset id, the archive preset ids, the ids
    // that count as factory presets in the preset list, aliases of preset ids.
    std::unordered_map<std::string, std::string> factoryPresetIdMap;
    std::unordered_set<std::string> factoryArchivePresetIds;
    std::unordered_set<std::string> factoryMappedPresetIds;
    std::unordered_map<std::string, std::string> presetIdAliases;
    std::unordered_set<std::string> factoryBlendIds;
    CompositeEffectLibrary compositeLibrary;
    std::filesystem::path userDataFolder;
    std::filesystem::path userPresetFolder;
    std::map<std::string, Preset> factoryArchivePresets;
    std::optional<Preset> currentPreset;
    std::string currentPresetText;
    std::string activePresetId;
    std::string activeSceneId;
    std::map<std::string, std::string> slotPresetTexts;
    bool stateDirty = true;
    nlohmann::json appSettings = nlohmann::json::object();
    nlohmann::json uiSettings = nlohmann::json::object();
    nlohmann::json uiViewState = nlohmann::json::object();
    std::array<double, kHostParameterCount> hostParameters{};
    SignalPathTest signalPathTest;

    bool tunerResultPending = false;
    MultiPresetMixer::TunerResult latestTunerResult;
    std::mutex tunerMutex;

    // Metronome: the audio thread reads tempo, switch, level and pan without the controller mutex.
    std::atomic<double> metronomeBpm{120.0};
    std::atomic<bool> metronomeEnabled{false};
    std::atomic<double> metronomeVolumeDb{-12.0};
    std::atomic<double> metronomePan{0.0};
    std::string metronomeClickType = "click";
    std::string metronomeBeatPattern;
    std::atomic<bool> clickResetRequested{false};
    std::vector<MetronomeClickKit> metronomeClickKits;
    // Replaced only under controllerMutex, which the audio block holds while it reads.
    std::shared_ptr<const MetronomeClickSamples> clickSamples;
    MetronomeClick clickGenerator;
    // Message thread: every kit's samples at kitSamplesRate, in kit order, read outside the mutex.
    std::vector<std::shared_ptr<const MetronomeClickSamples>> kitSamples;
    double kitSamplesRate = 0.0;

    // Capture click: changed under controllerMutex, by ConfigureCaptureClick and ResetGuidanceClick
    // or by the audio block itself.
    bool captureClickActive = false;
    bool guidanceClick = false;
    double captureTempo = 120.0;
    std::int32_t captureBeatsPerBar = 4;
    double captureBeatFactor = 1.0; // quarter notes per beat
    std::string capturePattern;
    // Kept through a reset, which may run on the audio thread; replaced on the message thread.
    std::shared_ptr<const MetronomeClickSamples> captureClickSamples;

    bool previewWasPlaying = false;
    AudioBlockSteps* blockSteps = nullptr;
    std::mutex riffMutex;
    nlohmann::json riffLibraryIndex = nlohmann::json::object();

    // Riff capture: changed by handlers and advanced by the audio block, both under controllerMutex.
    RiffCaptureState riffCapture;

    bool signalLevelsEnabled = true;
    int performanceTickCounter = 0;
    int levelTickCounter = 0;
    bool uiReady = false;
    std::optional<MessageGroup> lastDispatchedGroup;

    // Last, so that it goes first: it refers to the mixer, the mutex and the test above.
    std::unique_ptr<DemoPreviewService> demoPreview;
};

} // namespace guitarfx
