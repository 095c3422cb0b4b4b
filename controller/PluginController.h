#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <exception>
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
#include "controller/IPluginHost.h"
#include "controller/MessageGroups.h"
#include "engine/AudioHoldMutex.h"
#include "engine/CompositeEffectLibrary.h"
#include "engine/EffectProcessor.h"
#include "engine/MultiPresetMixer.h"
#include "engine/Preset.h"
#include "engine/ResourceLibraryIndex.h"
#include "engine/SignalPathTest.h"
#include "library/DemoPreviewService.h"
#include "library/ExportArchives.h"
#include "library/RemoteResourcePreview.h"
#include "library/ResourceData.h"
#include "practice/MetronomeClick.h"
#include "practice/MetronomeClickKits.h"
#include "practice/RiffCapture.h"
#include "practice/RiffCaptureSettings.h"
#include "storage/NamCalibrationQueue.h"

namespace guitarfx {

class StagedFile;

// The hub between host, page, engine and storage. One per run, owned by the host's audio
// processor and built with a reference to its host side.
//
// Threads: everything runs on the message thread except ProcessBlock (audio thread). Every change
// that rebuilds, replaces or frees what the audio block uses is made under controllerMutex; the
// block only tries that mutex and yields silence when it is busy. Scalars the block reads without
// the mutex are atomics.
class PluginController : private NamCalibrationQueue::Owner {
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

    // One page message (JSON text). What a handler lets escape ends that message with one "error"
    // reply naming its type and the reason.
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
    // Posted at once where the page can hear it (after "uiReady", or in reply to a page message);
    // raised before that (start-up, a host state, a tick), held and sent at "uiReady".
    void SendError(const std::string& message, const std::string& detail);
    void SendState();
    void SendCompositeLibrary();
    void SendEffectCatalog();
    void SendPresetList();
    void SendCompositePresetList();
    void SendSignalLevelDiagnostics();
    void SendDspPerformance();
    void SendAppInfo();

    // Installs a block step that sees the dry input beside the riff capture. Message thread; null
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
    // The value set, or for a parameter of a chain side that plays its default, what plays.
    // Message thread.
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
    // The lock the audio block only tries: its holds are what can silence a block.
    AudioHoldMutex& GetControllerMutex() { return controllerMutex; }
    bool IsMetronomeClickResetRequested() const { return clickResetRequested.load(std::memory_order_acquire); }

    // Start-up loaders, in the order Initialize calls them.
    void LoadAppSettings();
    // The one way a change of the settings is kept: a writer changes appSettings, then saves them
    // here. Settings the next start could not read back are refused whole: the last kept settings
    // come back and the page gets "Setting not saved" with the reason (Refused). Settings that
    // could not be written live on for the session (NotWritten: the folder was reported at
    // start-up), unless `mustBeWritten`: then they go back too and the caller tells the page.
    enum class AppSettingsSave { Saved, NotWritten, Refused };
    AppSettingsSave SaveAppSettings(bool mustBeWritten = false);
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
    // The preset of "lastPresetId" and "lastSceneId"; one that cannot be found, read or built
    // gives way to the configured default preset, and the page is told which and why.
    void RestoreLastSession();
    // A stored preset that cannot be built: logged and told to the page; what played stays.
    void ReportRefusedRestore(const std::exception& error);
    // A start's apply of a stored preset: the remembered scene, else the first scene that can be
    // built (logged and told to the page once a run). Throws, changing nothing, when none can.
    void ApplyRestoredPreset(const Preset& preset, const std::string& sceneId);
    // The host state's preset replaced the last session's: what that pass found is no longer true
    // and its notices still held for the page are dropped.
    void ForgetLastSessionNotices();

    // Presets. The factory-archive import registers the presets it keeps in memory and the ids
    // that count as factory presets.
    void AddFactoryArchivePreset(const std::string& id, const Preset& preset);
    void AddMappedFactoryPresetId(const std::string& id);
    void ApplyPreset(const Preset& preset);
    // Frees the preset a finished switch faded out (the tick's job).
    void ReleaseFinishedSwitch();
    bool LoadConfiguredDefaultPreset();
    std::optional<std::string> FindPresetIdByTitle(const std::string& title) const;
    std::optional<Preset> LoadPresetById(const std::string& id) const;
    // Whether a user or factory preset file of the id is there, read or not.
    bool HasPresetFile(const std::string& id) const;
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

    // Resource library: the one index, loaded at start-up and written whole after every stored change.
    // Upserts the entry and saves the whole index file; false, with the entry in memory as it was
    // before, when the file cannot be written or would not be read back, and false with nothing
    // stored for a type IsUsableResourceType refuses; `why` then says why. Every import and edit
    // stores through it. `file`, the entry's new bytes written aside, is moved in once the index is
    // stored; left alone otherwise, so the entry's file keeps the bytes the stored entry had.
    bool StoreResourceEntry(const ResourceLibraryEntry& entry, std::string* why = nullptr, StagedFile* file = nullptr);
    // Writes the whole index as it is in memory (after Update/Remove of several entries).
    bool SaveResourceLibrary(std::string* why = nullptr);
    // The file a node's binding names: the library entry's, else the binding's own existing file.
    std::optional<std::filesystem::path> ResolveResourcePath(const ResourceBinding& binding) const;
    const ResourceLibraryIndex& GetResourceLibraryIndex() const { return resourceLibraryIndex; }
    std::filesystem::path ResourceLibraryIndexFile() const;

    // Model-level calibration: the queue of measurements, for the tick, shutdown and tests.
    const NamCalibrationQueue& GetNamCalibrationQueue() const { return namCalibrationQueue; }

    // The scene being edited, and copying its graph into the preset's working graph.
    std::string GetActiveSceneId() const;
    void SyncActiveSceneGraph();

    // Signal-path editing: the graph every node and topology edit targets (the composite being
    // edited, else the active scene's graph of the current preset) and what the edits share.
    GraphDefinition* GetActiveGraph();
    void EnsureDefaultSignalPath();
    // Binds the file to the first node of exactly this type in the current preset and, with
    // `apply`, plays it; false when there is none, or when the preset with it is refused (then the
    // preset is as it was and the page has heard why).
    [[nodiscard]] bool SetResourceOnNodesOfType(const std::string& effectType, const std::string& resourceType,
                                                const std::filesystem::path& path, bool apply);
    // "updateNodeResource".
    void HandleUpdateNodeResourceRequest(const nlohmann::json& message);
    static constexpr const char* kUpdateResourceFailed = "Update resource failed";
    // The node edit behind it, which the library handlers also run with requests they build: false
    // when it was refused, everything put back and the page answered `failure`. A preview whose
    // slot it gave another binding is over, and that choice stands.
    [[nodiscard]] bool UpdateNodeResource(const nlohmann::json& message,
                                          const std::string& failure = kUpdateResourceFailed);
    // The same edit without ending a preview of the node: the preview's own binding.
    [[nodiscard]] bool EditNodeResource(const nlohmann::json& message, const std::string& failure);
    // The same with the binding already read from the message.
    [[nodiscard]] bool EditNodeResource(const nlohmann::json& message, ResourceBinding binding,
                                        const std::string& failure);
    static std::string MakeUniqueNodeId(const GraphDefinition& graph, const std::string& base);
    static bool IsGraphAcyclic(const GraphDefinition& graph);
    const std::string& GetCurrentPresetText() const { return currentPresetText; }

    // Composite edit mode: a copy of one composite definition that the edits change until it is
    // saved or dropped.
    const std::optional<CompositeEffectDefinition>& GetCompositeEditState() const { return compositeEditState; }
    const CompositeEffectLibrary& GetCompositeLibrary() const { return compositeLibrary; }
    void SendCompositeEditState();

    // Host parameters, global chain and mixer slots.
    const MultiPresetMixer& GetMixer() const { return mixer; }
    // The mixer slot that plays the current preset: the one the last apply or restore made (the
    // preset's own id, or "p1" for a preset without one), or the one the current preset was added
    // to while none played it. Edits of the current preset's nodes go there; the page's active
    // preset id can name something else (a load under the page's own id, a save under a new id).
    // Empty when no slot plays it (its slot was removed).
    std::string GetCurrentPresetSlotId() const;
    // One node parameter of a running slot, live. A key the node has not had yet would be added to
    // what the running graph keeps, so that happens only while the audio block is held off.
    void SetSlotNodeParameter(const std::string& slotId, const std::string& nodeId, const std::string& key,
                              double value);
    // The same without holding the audio block off: false, with nothing set, for a key the node
    // has not had yet (true, with nothing set, when no slot has the id).
    bool SetKnownSlotNodeParameter(const std::string& slotId, const std::string& nodeId, const std::string& key,
                                   double value);
    // Adds a slot under the controller mutex; false (nothing changed) for an empty or active slot id,
    // and for a graph that cannot be built (reported to the page).
    // With `why`, a graph that cannot be built is said there instead of to the page.
    bool AddPresetToMixer(const Preset& preset, const std::string& slotId, const std::string& name,
                          std::string* why = nullptr);
    // Resolves the id (legacy id, current preset, user file, factory file, archive preset) and adds
    // it; false, with an "error" sent, when nothing was added.
    bool AddActivePresetById(const std::string& presetId);
    // The id a slot added by this id plays (an alias followed); empty, with why, for an archive
    // preset while archive loading is off.
    std::string ResolveSlotPresetId(const std::string& presetId, std::string& why) const;
    // The preset a slot of this id plays when added by id (aliases, user, factory and archive
    // presets), with the id it resolved to; none, with why, when it cannot be had.
    std::optional<Preset> FindSlotPreset(const std::string& presetId, std::string& resolved, std::string& why) const;
    // From now on the slot of this id plays the current preset.
    void MakeCurrentPresetSlot(const std::string& slotId);
    // Tells the page, once until a slot plays it again, that an edit of the current preset is not
    // heard because no slot plays it.
    void ReportUnheardEdit();
    void HandleRemoveActivePresetRequest(const std::string& slotId);
    // A legacy factory preset id and the id it became.
    void AddFactoryPresetIdMapping(const std::string& legacyId, const std::string& presetId);
    void SendGlobalChain();
    // Whether the host parameter was set since start or restored as set; only those are re-applied
    // by a restore.
    bool IsHostParameterSet(int index) const;

    // Resource previews: the node a page resource is tried on, and what it had before.
    const RemoteResourcePreview& GetRemoteResourcePreview() const { return remoteResourcePreview; }
    // The preview ends: its node, where the preview still holds, gets back what it had (the page is
    // answered `failure` and false when that edit is refused: the preview then goes on), copies that
    // name its file elsewhere get that too, and its file is deleted. Every move away from where the
    // preview began (another preset, scene or composite edit mode) ends it first.
    [[nodiscard]] bool EndResourcePreview(const std::string& failure, const std::optional<std::string>& logLine);
    // Effect layouts: the user's layout files and the library sent to the page.
    // Writes the layout file of the id through a temporary file; false (logged) when it failed.
    bool WriteLayoutFile(const std::string& layoutId, const nlohmann::json& layout);
    bool TryHandleLayoutMessage(const nlohmann::json& message, const std::string& type);
    void HandleSaveEffectLayoutRequest(const nlohmann::json& message);
    void HandleDeleteLayoutRequest(const nlohmann::json& message);
    void CopyReferencedLayoutImages(const std::string& layoutId, const nlohmann::json& imageIds);
    // Layout images: one the user picks, copied and returned as a data URL, or one the page sends.
    // The members of "browseLayoutImage" that its dialog's completion needs.
    struct PendingLayoutImageChoice {
        std::string purpose;
        int layerIndex = 0;
        std::string paramKey;
        std::string layoutId;
    };
    void HandleBrowseLayoutImageRequest(const nlohmann::json& message);
    void OnLayoutImageChosen(const PendingLayoutImageChoice& choice, const BrowseFileResult& result);
    void SaveLayoutImage(const nlohmann::json& message);

    // Riff library: the folder, its index document (guarded by riffMutex) and its identifiers.
    std::filesystem::path GetRiffLibraryRoot() const;
    std::filesystem::path GetRiffLibraryIndexPath() const;
    // Writes a copy with take paths made relative into the folder the in-memory index was read
    // from, never another; false when nothing was written. Callers hold riffMutex.
    bool SaveRiffLibraryIndex(const nlohmann::json& index);
    static std::string MakeRiffId();
    static std::string MakeTakeId();
    // A copy of the first stored take with this id, with its riff's "title". Takes riffMutex.
    std::optional<nlohmann::json> FindRiffTake(const std::string& takeId);
    // Reloads the index from disk and sends it with the capture state as "riffLibraryState".
    void SendRiffLibraryState();

private:
    // ApplyPreset without its calibration requests and state notice: the preset plays and is the
    // current one.
    void InstallPreset(const Preset& preset);
    // Gives the calibrated amps of a preset about to be built (and their twins in the scene it
    // plays) the levels cached for their models.
    void ApplyCachedCalibrations(Preset& preset, const std::string& sceneId) const;
    // Asks the calibration queue for every calibrated amp of the current preset that has a model.
    void QueuePresetCalibrations();

    // Message groups, in dispatch order; each answers true when the type is its own.
    bool TryHandleQueryMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleSettingsMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleParameterMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandlePresetMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleSignalPathMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleAudioMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleLibraryMessage(const nlohmann::json& message, const std::string& type);

    void HandleUiReadyRequest();
    // Start-up: notes (and logs once) when the settings folder cannot take a file, so that the
    // page is told at its first "uiReady" instead of every change being lost without a word.
    void CheckSettingsFolderWritable();
    void HandleRequestStateRequest();
    void HandleSetSettingRequest(const nlohmann::json& message);
    // A change of the settings that is not taken: the last kept settings come back and the page is
    // told why.
    void RefuseAppSettingsChange(const std::string& refusal);
    void HandleUiSettingsChangedRequest(const nlohmann::json& message);
    void HandleUiViewStateChangedRequest(const nlohmann::json& message);
    void HandleSetSignalDiagnosticsEnabledRequest(const nlohmann::json& message);
    void HandleRunSignalPathTestRequest(const nlohmann::json& message);
    void HandleSetMetronomeRequest(const nlohmann::json& message);
    void HandlePreviewDemoAudioRequest(const nlohmann::json& message);
    void HandleStopDemoAudioRequest();
    void HandleLoadPresetRequest(const nlohmann::json& message);
    void HandleSavePresetRequest(const nlohmann::json& message);
    // Stores the active preset id and scene as "lastPresetId" and "lastSceneId".
    void RememberLastSession();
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
    // The same with each slot's preset document, but for the current preset's slot.
    nlohmann::json BuildSlotDocuments(const std::vector<std::string>& slotIds) const;
    nlohmann::json BuildMetronomeState();
    void SendTunerUpdate(const MultiPresetMixer::TunerResult& result);

    // Host parameters, global chain, mixer slots, audio options, host state.
    // Caller holds controllerMutex.
    void ApplyHostParameter(int index, double value);
    // The host parameters that land in the global chain (gate, doubler, transpose, EQ).
    static bool IsGlobalChainHostParameter(int index);
    void HandleSetParameterRequest(const nlohmann::json& message);
    void HandleSetGlobalChainParamRequest(const nlohmann::json& message);
    void HandleSetGlobalChainRequest(const nlohmann::json& message);
    // Builds the configuration's chains before the mutex and swaps them in under it. A side that
    // cannot be built falls back to its default (reported) or, with Refuse, throws GlobalChainError
    // and nothing changes.
    void InstallGlobalChain(const GlobalChainConfig& config, MultiPresetMixer::ChainFailure onFailure);
    // After a change of the mixer's global chain: the current preset's own chain, when it carries
    // one, becomes the mixer's stored configuration.
    void KeepGlobalChainInCurrentPreset();
    // Stored chain sides that play their default instead: each reason logged once a run and told
    // to the page, or kept for it until it is ready.
    void ReportChainFallbacks(const std::vector<std::string>& reasons);
    void PublishPreparedChainFallbacks();
    // Each family answers true when the type is its own.
    bool TryHandleHostParameterMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleMixerSlotMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleSlotNodeMessage(const nlohmann::json& message, const std::string& type);
    bool TryHandleAudioOptionMessage(const nlohmann::json& message, const std::string& type);
    void HandleAddActivePresetRequest(const nlohmann::json& message);
    void HandleTunerRequest(const nlohmann::json& message);
    void HandleSetInputModeRequest(const nlohmann::json& message);
    void HandleSetAutoLevelRequest(const nlohmann::json& message);
    // Switching the tuner on resizes the ring the audio block writes: under the controller mutex.
    void SetTunerEnabled(bool enabled);
    void SendTunerState(const char* type);
    void RestoreState(const nlohmann::json& state);
    // `presetRestored`: the state's own preset was restored just before (and is the current one).
    void RestoreMixerState(const nlohmann::json& mixerState, bool presetRestored);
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

    // Model-level calibration: what the queue asks of its owner (message thread only), on the stored
    // nodes of the current preset and the live nodes of its mixer slot.
    void PrepareNodeForCalibration(const std::string& nodeId, const std::string& modelHash) override;
    void ApplyCalibrationToNode(const std::string& nodeId, const std::string& modelHash,
                                const NamCalibrationLevels& levels) override;
    void PostCalibrationMessage(const std::string& text) override;
    void AppendCalibrationLog(const std::string& line) override;
    double GetCalibrationSampleRate() override;
    int GetCalibrationBlockSize() override;
    // The current preset's node with this id in its working graph and in its active scene's graph.
    std::vector<GraphNode*> FindStoredCalibrationNodes(const std::string& nodeId);
    // Serialises the current preset again (its text and its slot's) and marks the state dirty.
    void StoreCurrentPresetText();
    // The calibration step of the tick: the queue's turn, then the levels waiting for running nodes.
    void ProcessNamCalibrationTick();
    struct PendingLiveCalibration {
        std::string slotId;
        std::string nodeId;
        std::vector<std::pair<std::string, double>> params;
    };
    std::vector<PendingLiveCalibration> pendingLiveCalibrations;

    // "rerunNamCalibration" {"nodeId"}: measures the current preset's node again, ignoring the cache.
    void HandleRerunNamCalibrationRequest(const nlohmann::json& message);

    // Session log: one line, never failing the operation that writes it.
    void LogSessionLine(const std::string& line);

    // Saved mixer set-ups: save, load and remove answer with their own message or an error.
    void HandleSaveCompositePresetRequest(const nlohmann::json& message);
    void HandleLoadCompositePresetRequest(const nlohmann::json& message);
    void HandleRemoveCompositePresetRequest(const nlohmann::json& message);
    // "composite-presets" in the host's user-data directory.
    std::filesystem::path MixerSetupFolder();

    // Node edits, topology edits, model and impulse-response loading, composite definitions.
    struct ResourceFileCommand;
    static const ResourceFileCommand kModelFileCommand;
    static const ResourceFileCommand kIrFileCommand;
    void HandleUpdateSignalPathNodeParamRequest(const nlohmann::json& message);
    void HandleUpdateSignalPathNodeBypassRequest(const nlohmann::json& message);
    void HandleBrowseNodeResourceRequest(const nlohmann::json& message);
    void OnNodeResourceChosen(const BrowseFileResult& result, const std::string& nodeId,
                              const std::string& resourceType, int resourceIndex,
                              const std::string& exposedResourceId);
    // Records the chosen file in the resource library and binds it to the request's node.
    void SaveChosenNodeResourceToLibrary(const nlohmann::json& request);
    void HandleAddSignalPathNodeRequest(const nlohmann::json& message);
    void HandleSplitSignalPathEdgeRequest(const nlohmann::json& message);
    void HandleCollapseSignalPathSplitRequest(const nlohmann::json& message);
    void HandleReplaceSignalPathNodeRequest(const nlohmann::json& message);
    void HandleReorderSignalPathNodeRequest(const nlohmann::json& message);
    void HandleDeleteSignalPathNodeRequest(const nlohmann::json& message);
    // What a signal-path edit may change, taken before it: a refused edit puts it back whole.
    struct GraphEditSnapshot {
        std::optional<Preset> preset;
        std::string sceneId;
        std::optional<CompositeEffectDefinition> composite;
    };
    GraphEditSnapshot TakeGraphEditSnapshot() const;
    // Puts the snapshot back and answers `failure` with the reason.
    void RefuseGraphEdit(GraphEditSnapshot& before, const std::string& failure, const std::string& reason);
    // The edited current preset rebuilt and played; when it cannot be built, everything goes back
    // to `before`, the page is answered `failure`, and false.
    [[nodiscard]] bool ReapplyEditedPreset(GraphEditSnapshot& before, const std::string& failure);
    // The end of every wiring edit: the edited graph measured against the composite bounds, then
    // the running preset rebuilt and "state" sent, or, while a composite is edited, only its edit
    // state. An edit past a bound or that cannot be built is undone and refused with `failure`:
    // false. Either way the page has had its answer, so a handler that ends with it drops the result.
    [[nodiscard]] bool CommitGraphEdit(GraphEditSnapshot before, const std::string& failure);
    std::string MakeEffectNodeId(const GraphDefinition& graph, const std::string& effectType);
    void RefreshCurrentPresetText();
    void HandleLoadModelRequest(const nlohmann::json& message);
    void HandleLoadIRRequest(const nlohmann::json& message);
    void HandleBrowseModelRequest();
    void HandleBrowseIRRequest();
    void LoadResourceFileIntoPreset(const nlohmann::json& message, const ResourceFileCommand& command);
    void BrowseResourceFile(const ResourceFileCommand& command);
    // A dialog completion runs outside the dispatch: whatever it throws ends there.
    void RunDialogCompletion(const std::function<void()>& completion);
    void HandleSaveCompositeDefinitionRequest(const nlohmann::json& message);
    void HandleDeleteCompositeDefinitionRequest(const nlohmann::json& message);
    void HandleEnterCompositeEditModeRequest(const nlohmann::json& message);
    void HandleExitCompositeEditModeRequest(const nlohmann::json& message);
    // Rebuilds every running slot that uses the composite, so a saved definition is heard at once;
    // the slots keep their place and settings and their own (possibly live-edited) graphs.
    void RebuildSlotsUsingComposite(const std::string& compositeId);

    // Resource library requests: imports, record edits, resource data, previews, clean-up, tone-sharing packs.
    void HandleImportRemoteResourceRequest(const nlohmann::json& message);
    void HandleSaveLocalLibraryResourceRequest(const nlohmann::json& message);
    void HandleUpdateLibraryResourceRequest(const nlohmann::json& message);
    void HandleBrowseLibraryResourcePathRequest(const nlohmann::json& message);
    void OnLibraryResourcePathChosen(const BrowseFileResult& result, nlohmann::json request,
                                     const std::string& resourceType, const std::string& resourceId);
    // Records a local file or the page's bytes and stores the record; nothing, with the reason, on failure.
    std::optional<ResourceLibraryEntry> ImportLocalResource(const nlohmann::json& request, std::string& error);
    void ReportResourceImportFailure(const std::string& message, const std::string& detail);
    void SendResourceImported(const ResourceLibraryEntry& entry);
    void HandleRequestResourceDataRequest(const nlohmann::json& message);
    void HandlePreviewRemoteResourceRequest(const nlohmann::json& message);
    void HandleCancelPreviewResourceRequest();
    // Where a preview of this node slot would begin now.
    PreviewPlace PreviewPlaceHere(const std::string& nodeId, int resourceIndex) const;
    // Whether a preview is going on and its preset, scene or composite is the one edited.
    bool IsAtPreviewPlace() const;
    // The previewed node, while at the preview's place.
    GraphNode* FindPreviewedNode();
    // After an explicit choice or a topology edit: a preview whose node no longer binds its file
    // (another file or resource was chosen, the node was replaced or removed) is over, and the
    // choice stands.
    void SettleResourcePreview();
    // Forgets the preview and deletes its file once nothing that plays binds it; copies that still
    // name it take the binding it replaced.
    void FinishResourcePreview(const std::optional<std::string>& logLine);
    // Why a preview on this node slot would be refused, checked before anything changes: an index
    // out of range, a node that is not there, a gap once an earlier preview gave its slot back.
    std::optional<std::string> FindPreviewRefusal(const std::string& nodeId, std::int32_t resourceIndex);
    // A document the page sends names no preview's file (RemoteResourcePreview::PutBackEverywhere);
    // the page hears of bindings left out.
    void TakePreviewFilesOut(Preset& document, RunningPreviewFile running = RunningPreviewFile::PutBack);
    void TakePreviewFilesOut(CompositeEffectDefinition& document);
    void ReportPreviewFilesLeftOut(const std::vector<std::filesystem::path>& files);
    // A binding the page sends that names a preview's file gets what that preview replaced; where it
    // replaced nothing, or no preview of this run wrote the file, the page is answered `failure`
    // and false.
    [[nodiscard]] bool TakePreviewFileOut(ResourceBinding& binding, const std::string& failure);
    void HandleCleanupResourceLibraryRequest(const nlohmann::json& message);
    void HandleImportToneSharingPackRequest(const nlohmann::json& message);
    void HandleDeleteImportedToneSharingPackRequest(const nlohmann::json& message);
    // The end of a change to a node's bindings: the preset re-applied (or the composite's edit state
    // sent) and a neural amp's calibration queued. A preset that cannot be built goes back to
    // `before`, the page is answered `failure`, and false.
    [[nodiscard]] bool CommitNodeResourceEdit(GraphEditSnapshot before, const std::string& nodeId,
                                              const GraphNode& node, const std::string& failure);

    IPluginHost& host;
    MultiPresetMixer mixer;
    AudioHoldMutex controllerMutex;
    ResourceLibraryIndex resourceLibraryIndex;
    // Model-level calibration; after the index it resolves bindings with, so it is destroyed first,
    // waiting for a running measurement (which touches nothing of the controller).
    NamCalibrationQueue namCalibrationQueue;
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
    // The settings as last saved or taken: what a refused change goes back to.
    nlohmann::json keptAppSettings = nlohmann::json::object();
    nlohmann::json uiSettings = nlohmann::json::object();
    nlohmann::json uiViewState = nlohmann::json::object();
    std::array<double, kHostParameterCount> hostParameters{};
    // Host parameters, global chain and mixer slots.
    std::bitset<kHostParameterCount> hostParametersSet;
    // The slot that plays the current preset; empty, or naming no slot, when none does.
    std::string currentPresetSlotId;
    bool reportedUnheardEdit = false;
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
    // The plain line about the built-in click is said once per run.
    bool reportedBuiltInClick = false;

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
    // The folder riffLibraryIndex was read from; empty until the first read. Guarded by riffMutex.
    std::filesystem::path riffLibraryIndexRoot;
    // Reads the index of the folder the settings name into memory. Callers hold riffMutex.
    void ReloadRiffLibraryIndex();
    // Reads it again when the settings name another folder than the one in memory, so an edit
    // never lands in one library's riffs and is saved as another's. Callers hold riffMutex.
    void FollowRiffLibraryPath();

    // Riff capture: changed by handlers and advanced by the audio block, both under controllerMutex.
    RiffCaptureState riffCapture;
    // Raised by the audio block with the capture's notices, so that the tick takes the mutex only
    // when there is something to publish.
    std::atomic<bool> riffNoticesRaised{false};

    bool signalLevelsEnabled = true;
    int performanceTickCounter = 0;
    int levelTickCounter = 0;
    bool uiReady = false;
    // Notices for the page. One with a once key is said at most once a run; one raised by the
    // last-session pass is dropped when a host state replaces what that pass restored.
    enum class NoticePass { Run, LastSession };
    struct PageNotice {
        std::string message;
        std::string detail;
        std::string onceKey;
        NoticePass pass = NoticePass::Run;
        bool operator==(const PageNotice&) const = default;
    };
    void RaiseNotice(PageNotice notice);
    void PostNotice(const PageNotice& notice);
    // At "uiReady": everything held, in the order it was raised.
    void SendHeldNotices();
    std::vector<PageNotice> heldNotices;
    std::unordered_set<std::string> saidOnceKeys;
    // Set while RestoreLastSession runs: what it raises belongs to that pass.
    bool restoringLastSession = false;
    // Set while a page message is handled: its replies reach the page that sent it.
    bool handlingPageMessage = false;
    // Every chain fallback logged this run (ReportChainFallbacks).
    std::unordered_set<std::string> reportedChainFallbacks;
    // Every scene a start passed over this run, logged once (ApplyRestoredPreset).
    std::unordered_set<std::string> reportedSceneFallbacks;
    std::optional<MessageGroup> lastDispatchedGroup;

    // Export archives: the page's bytes written where the user's save dialog points.
    void HandleExportArchiveRequest(ExportArchiveKind kind, const nlohmann::json& message);
    void OnExportArchivePathChosen(ExportArchiveKind kind, const std::string& data, const BrowseFileResult& result);

    // Signal-path editing: the composite being edited, and the clock reading the last new node id used.
    std::optional<CompositeEffectDefinition> compositeEditState;
    std::uint64_t lastNodeIdTicks = 0;

    // Resource previews: the current one, inactive until the page sends one.
    RemoteResourcePreview remoteResourcePreview;

    // Last, so that it goes first: it refers to the mixer, the mutex and the test above.
    std::unique_ptr<DemoPreviewService> demoPreview;
};

} // namespace guitarfx
