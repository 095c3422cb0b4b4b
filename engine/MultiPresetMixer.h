#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/EffectProcessor.h"
#include "engine/GlobalChainConfig.h"
#include "engine/GraphDefinition.h"
#include "engine/LevelStats.h"
#include "engine/MixerDiagnostics.h"
#include "engine/MixerWorkerPool.h"
#include "engine/Preset.h"
#include "engine/SignalGraph.h"
#include "engine/SlotPathChooser.h"
#include "engine/Tuner.h"

namespace guitarfx {

class ResourceLibraryIndex;

// A global chain configuration the mixer refused: the text names the side and its bound or defect.
class GlobalChainError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Neural-model and cabinet types the mixer addresses by their exact registry keys.
inline constexpr const char* kNamAmpTypeKey = "2eb53b40-6139-4696-8820-387ac56ffa91";
inline constexpr const char* kOptimizedNamAmpTypeKey = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";
inline constexpr const char* kNamBlendTypeKey = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";
inline constexpr const char* kIrCabTypeKey = "94fa2577-e904-43b8-968b-9c569c511160";

// The audio engine: every block passes input selection, automatic input level, the global pre
// chain, each audible preset slot, the panned and weighted sum of the slots, the global post
// chain, master gain, automatic output level, the meters and the limiter.
//
// Threads: Process and SetTempo run on the audio thread. Everything that builds, replaces or frees
// what Process uses (Prepare, Reset, adding and removing slots, node resources, the global-chain
// configuration and stage setters) runs on the message thread while the owner holds the audio
// thread off. The scalar settings (master gain, limiter, levels, input selection, slot mix, pan,
// mute and solo, node enable and parameters) are atomic and may change while a block runs; they
// count from the next block.
//
// Switching what plays without a gap: a Lineup (the new slots, and new chains when their
// configuration changes) is built on the message thread while the audio thread plays on, and the
// owner holds the audio thread off only for SwapIn, which exchanges pointers. The replaced lineup
// then fades out over kSwitchFadeSeconds while the new one fades in, the gains summing to one, and
// is handed back to the message thread to be freed there (ReleaseFinishedFade). A switch during a
// fade lets every lineup that is still heard fade on from the level it has.
class MultiPresetMixer {
public:
    struct PresetSlot {
        PresetSlot(std::string id, std::string displayName)
            : presetId(std::move(id)), name(std::move(displayName)) {}

        std::string presetId;
        std::string name;
        std::atomic<double> mix{1.0};
        std::atomic<bool> mute{false};
        std::atomic<bool> solo{false};
        std::atomic<double> pan{0.0};
        SignalGraph graph;
        std::vector<float> outputLeft;
        std::vector<float> outputRight;
        // The audio thread's per-block view: mute and solo as read, and the pre chain output it runs on.
        bool audibleInBlock = false;
        float* inputLeft = nullptr;
        float* inputRight = nullptr;
    };

    // What plays: the preset slots and the chains around them. Built aside and installed whole by
    // SwapIn; afterwards it holds what the swap took out of play, for its owner to free once the
    // audio thread is let in again.
    struct Lineup {
        std::vector<std::unique_ptr<PresetSlot>> slots;
        // A configuration to install with the slots (BuildGlobalChains), and the chains built for
        // it; a null chain leaves the running one in place.
        std::optional<GlobalChainConfig> chainConfig;
        std::unique_ptr<SignalGraph> preChain;
        std::unique_ptr<SignalGraph> postChain;
        // Sides of chainConfig that could not be built, each with why, and the default chain that
        // plays in place of each such side.
        std::vector<std::string> chainFallbacks;
        std::optional<GraphDefinition> preChainFallback;
        std::optional<GraphDefinition> postChainFallback;
    };

    // What BuildGlobalChains does with a side that cannot be built: plays its default chain in its
    // place, keeping the configuration as given (a stored configuration must never keep the program
    // from playing, nor be lost while it cannot be built), or refuses the whole configuration (a
    // change the page asks for).
    enum class ChainFailure { FallBack, Refuse };

    // Length of the cross-fade between the lineup a switch replaces and the one it brings.
    static constexpr double kSwitchFadeSeconds = 0.015;
    // Lineups that may fade out at once: switches closer than kSwitchFadeSeconds / 4 apart drop
    // the oldest, by then the quietest, of them.
    static constexpr int kMaxLeavingLineups = 4;

    // One job of a parallel block: one slot's graph run on the pre chain's output.
    struct SlotJob {
        PresetSlot* slot = nullptr;
        std::int32_t numSamples = 0;
    };

    using TunerResult = guitarfx::TunerResult;

    struct PresetSlotInfo {
        std::string presetId;
        std::string name;
        double mix = 1.0;
        bool mute = false;
        bool solo = false;
        double pan = 0.0;
    };

    MultiPresetMixer();
    ~MultiPresetMixer();
    MultiPresetMixer(const MultiPresetMixer&) = delete;
    MultiPresetMixer& operator=(const MultiPresetMixer&) = delete;

    // Never refuses: a stored chain that cannot be built at the new rate plays its default in its
    // place and stays stored (HasChainFallbacks). The chains are built before anything else changes.
    void Prepare(double newSampleRate, int newBlockSize);
    void Reset();
    // The input pair and any channel may be null; input and output may be the same buffers. A
    // block longer than the prepared block size is processed in chunks of that size.
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples);
    void SetTempo(double bpm);

    // Throws as BuildSlotGraph, adding nothing.
    bool AddActivePreset(const Preset& preset, const std::string& presetId, const std::string& name);
    // Appends a slot made by BuildSlot; false, leaving the slot with the caller, when its id is taken.
    bool AddSlot(std::unique_ptr<PresetSlot>& slot);
    // Returns the removed slot (null when none has the id), so that the owner may free it after
    // letting the audio thread in again.
    std::unique_ptr<PresetSlot> RemoveActivePreset(const std::string& presetId);

    // A slot for the preset's working graph, built and prepared as AddActivePreset would build it:
    // files read, models loaded, effects prepared. Message thread; touches nothing Process uses, so
    // the owner need not hold the audio thread off. Throws as BuildSlotGraph.
    std::unique_ptr<PresetSlot> BuildSlot(const Preset& preset, const std::string& presetId,
                                          const std::string& name) const;
    // Puts the configuration into the lineup, normalised as SetGlobalChainConfig does, and builds
    // a chain for each side whose graph differs from the stored one; an unchanged side keeps
    // running with its state, also when it plays its default (only Refuse tries it again). Each
    // side is checked first (graph defects, composite bounds), also while unprepared. A side that
    // cannot be built is handled as `onFailure` says: Refuse throws GlobalChainError and leaves the
    // lineup's chains unset. Message thread, without holding the audio thread off.
    void BuildGlobalChains(const GlobalChainConfig& config, Lineup& lineup,
                           ChainFailure onFailure = ChainFailure::FallBack) const;
    // Installs only the lineup's configuration and chains (the slots play on); the replaced chains
    // come back in the lineup for the caller to free. Moves pointers only. With the audio thread
    // held off.
    void SwapInChains(Lineup& lineup);
    // Makes the lineup play: its slots replace all slots, its chains (where built) the running
    // ones, its configuration the stored one. Only moves pointers: no allocation, no file, no
    // preparation (unless the rate or block size changed since the lineup was built). While
    // prepared, the replaced slots and chains fade out as the new ones fade in; lineups still
    // fading out from earlier switches fade on. The lineup is left holding what the swap dropped
    // for the caller to free: a lineup whose fade had finished, or, with kMaxLeavingLineups
    // fading already, the oldest of them. With the audio thread held off.
    void SwapIn(Lineup& lineup);
    // Whether a finished fade left a lineup for ReleaseFinishedFade. Any thread.
    bool HasFinishedFade() const;
    // Moves one lineup a finished fade left into `released`, for the owner to free; false when
    // none is left. Message thread, without holding the audio thread off: the audio thread hands
    // a lineup over when its fade ends and never touches it again.
    bool ReleaseFinishedFade(Lineup& released);
    // Whether any replaced lineup is still fading out. Any thread.
    bool IsFading() const;
    // A slot's graph as AddActivePreset builds it (prepared when the mixer is), made aside from the
    // slots, so the owner need not hold the audio thread off meanwhile. A graph that could not run
    // is refused before anything is built: GraphDefectError names its defect, CompositeBoundError
    // the bound its composites pass.
    SignalGraph BuildSlotGraph(const GraphDefinition& definition) const;
    // Swaps the graph with the slot's own, which comes back in `graph` for the caller to free after
    // it lets the audio thread in again. The slot keeps its place, mix, pan, mute and solo. False
    // (nothing swapped) for a slot id that is not active.
    bool ReplacePresetGraph(const std::string& presetId, SignalGraph& graph);
    void SetPresetMix(const std::string& presetId, double mix);
    void SetPresetPan(const std::string& presetId, double pan);
    void SetPresetMute(const std::string& presetId, bool mute);
    void SetPresetSolo(const std::string& presetId, bool solo);
    void SetPresetNodeEnabled(const std::string& presetId, const std::string& nodeId, bool enabled);
    void SetPresetNodeParameter(const std::string& presetId, const std::string& nodeId, const std::string& key,
                                double value);
    void LoadPresetNodeResource(const std::string& presetId, const std::string& nodeId,
                                const ResourceBinding& binding);
    std::vector<std::string> GetActivePresetIds() const;
    std::optional<PresetSlotInfo> GetPresetSlotInfo(const std::string& presetId) const;
    PresetSlot* FindSlot(const std::string& presetId);
    const PresetSlot* FindSlot(const std::string& presetId) const;
    // Pre chain + post chain + the slowest slot.
    int GetLatencySamples() const;

    // Only the first neural-model node the signal reaches in each slot runs with calibration.
    void SetInterfaceCalibration(bool enabled, double referenceDbu);
    // Not remembered: a slot added later starts at 0 dB.
    void SetInputTrimDb(double db);
    void SetOutputTrimDb(double db);
    // Host-parameter shortcuts: the first node of the addressed type in every slot.
    void SetNamInputGain(double value);
    void SetNamTone(double value);
    void SetIrQuality(double value);
    void SetSignalLevelsEnabled(bool enabled);

    // Worker pool. Prepare starts MixerWorkerPool::DefaultWorkerCount() workers; StartWorkers sets
    // any other count (at most 7). Message thread, while no Process runs.
    void StartWorkers(int count);
    void StopWorkers();
    int GetWorkerCount() const { return workerPool.WorkerCount(); }
    // Whether the workers took the real-time class of the thread that runs Process (Linux).
    bool WorkersFollowRealTimeCaller() const { return workerPool.WorkersFollowRealTimeCaller(); }

    // How a block with two or more audible slots runs them when workers exist: Automatic spreads
    // them over the pool only while that saves time (SlotPathChooser); Parallel always, Serial
    // never. The output is the same bits on either path. Any thread; counts from the next block.
    enum class SlotScheduling { Automatic, Parallel, Serial };
    void SetSlotScheduling(SlotScheduling scheduling) { slotScheduling.store(scheduling, std::memory_order_relaxed); }
    SlotScheduling GetSlotScheduling() const { return slotScheduling.load(std::memory_order_relaxed); }
    // The savings per block at which Automatic takes and leaves the pool (SlotPathChooser's
    // defaults unless set). Message thread, while no Process runs.
    void SetParallelSavingThresholds(double enterUs, double leaveUs) { pathChooser = SlotPathChooser(enterUs, leaveUs); }
    // Whether the last block spread its slots over the pool.
    bool IsParallelPathActive() const { return parallelPathActive.load(std::memory_order_relaxed); }

    // Tuner. SetTunerEnabled and SetTunerCallback change what Process uses: message thread, while no
    // Process runs. The callback is called on the audio thread and must be short.
    void SetTunerEnabled(bool enabled);
    bool IsTunerEnabled() const { return tuner.IsEnabled(); }
    void SetTunerCallback(std::function<void(const TunerResult&)> callback);
    void SetTunerReferenceFrequency(double hz);
    double GetTunerReferenceFrequency() const { return tuner.GetReferenceFrequency(); }
    double DetectPitch(const double* window, int count);
    TunerResult MakeTunerResult(double frequency) const { return tuner.MakeTunerResult(frequency); }

    // Diagnostics, built on request on the message thread; the slots must not change meanwhile.
    SignalLevelSnapshot GetSignalLevels() const;
    PerformanceStats GetPerformanceStats() const;

    // Global chain. The stage setters change the stored configuration and the running chain
    // together (and the default playing in place of a side that cannot be built); a stage is found
    // by its default id, else by its effect type.
    // Builds and installs the configuration (BuildGlobalChains and SwapInChains); a side that cannot
    // be built throws GlobalChainError and nothing changes. With the audio thread held off.
    void SetGlobalChainConfig(const GlobalChainConfig& config);
    // Why a Prepare played a default chain in the place of a stored one that could not be built;
    // each reason is handed out once. Message thread.
    bool HasChainFallbacks() const { return chainFallbacksPending.load(std::memory_order_acquire); }
    std::vector<std::string> TakeChainFallbacks();
    void SetInputGainDb(double db);
    void SetOutputGainDb(double db);
    void SetGlobalGateEnabled(bool enabled);
    void SetGlobalGateThreshold(double db);
    void SetGlobalGateAttack(double ms);
    void SetGlobalGateHold(double ms);
    void SetGlobalGateRelease(double ms);
    void SetGlobalTransposeEnabled(bool enabled);
    void SetGlobalTransposeSemitones(int semitones);
    void SetGlobalTranspose(int semitones);
    void SetGlobalEqEnabled(bool enabled);
    void SetGlobalEqBandGain(int band, double db);
    void SetGlobalEqBandFrequency(int band, double hz);
    void SetGlobalEqBandQ(int band, double q);
    void SetGlobalDoublerEnabled(bool enabled);
    void SetGlobalDoublerTime(double ms);
    void SetGlobalDoublerMix(double mix);
    void SetGlobalDoublerDetune(double cents);
    // The configuration as stored: a side that could not be built stays in it as it was given.
    const GlobalChainConfig& GetGlobalChainConfig() const { return globalChain; }
    // The default chain that plays in place of a stored side that could not be built; null while
    // the stored side plays.
    const GraphDefinition* GetPreChainFallback() const { return preChainFallback ? &*preChainFallback : nullptr; }
    const GraphDefinition* GetPostChainFallback() const { return postChainFallback ? &*postChainFallback : nullptr; }

    // Options the page sets one at a time. Each goes into the stored configuration as well as the
    // running value, so that re-applying the stored configuration (every preset apply does) keeps
    // it. Message thread.
    // Linear, not limited; kept in the configuration in dB. Re-applying that configuration (every
    // preset apply does) plays the gain as it was set, zero and negative gains included.
    void SetMasterGain(double gain);
    void SetLimiterEnabled(bool enabled);
    void SetMonoMode(bool enabled);
    void SetInputChannel(std::int32_t channel);
    void SetAutoLevelInput(bool enabled);
    void SetAutoLevelOutput(bool enabled);

    const SignalGraph& GetPreChain() const { return *preChain; }
    const SignalGraph& GetPostChain() const { return *postChain; }
    bool IsPrepared() const { return prepared; }
    double GetSampleRate() const { return sampleRate; }
    int GetBlockSize() const { return blockSize; }
    bool IsInterfaceCalibrationEnabled() const { return interfaceCalibrationEnabled; }
    double GetInterfaceCalibrationReferenceDbu() const { return interfaceCalibrationReferenceDbu; }
    bool IsSignalLevelsEnabled() const { return signalLevelsEnabled.load(std::memory_order_relaxed); }
    float GetAutoLevelInputGain() const { return autoLevelInputGain.load(std::memory_order_relaxed); }
    float GetAutoLevelOutputGain() const { return autoLevelOutputGain.load(std::memory_order_relaxed); }
    // Meters of the last metered block; members may come from two different blocks.
    LevelStats GetRawInputLevels() const { return rawInputLevels.Load(); }
    LevelStats GetInputLevels() const { return inputLevels.Load(); }
    LevelStats GetOutputLevels() const { return outputLevels.Load(); }

    // Public settings the owner writes directly (the global chain configuration writes them too).
    const ResourceLibraryIndex* resourceIndex = nullptr; // not owned; copied into every graph built
    std::atomic<double> masterGain{1.0};
    std::atomic<bool> limiterEnabled{false};
    std::atomic<bool> autoLevelInput{false};
    std::atomic<bool> autoLevelOutput{false};
    std::atomic<bool> monoMode{false};
    std::atomic<std::int32_t> inputChannel{0}; // 0 left, 1 right, anything else the average
    std::atomic<bool> tunerLiveMode{true};     // off: the output is silent while the tuner runs

private:
    enum class ChainSide { Pre, Post };

    // One block of at most blockSize samples.
    void ProcessBlock(const ChannelPair* input, ChannelPair* output, int n);
    using SlotList = std::vector<std::unique_ptr<PresetSlot>>;

    // Runs one slot's graph on its block input into the slot's own buffers. Slots share nothing
    // but their input, so any thread may run any slot, one thread per slot at a time.
    static void ProcessSlot(PresetSlot& slot, int n);
    // Reads mute and solo for the block and gives each slot its input; returns the audible count.
    static int MarkAudibleSlots(SlotList& list, float* left, float* right);
    static void ProcessAudibleSlots(SlotList& list, int n);
    // The parallel path: the first 16 audible slots become jobs shared with the workers; any
    // further one runs here before the hand-out. Slots are summed in slot order afterwards, as on
    // the serial path, so both paths give the same bits.
    // Returns the microseconds from the hand-out until the last job finished.
    double ProcessSlotsInParallel(int n);
    bool WantsParallelPath(SlotScheduling scheduling) const;
    void RecordSlotCosts(bool parallel, double parallelWallUs);
    static void RunSlotJob(void* context, int index);
    void FeedTuner(const ChannelPair& pair, int n);
    // gains: one per sample (the fade), or null for none.
    static void AddSlotToOutput(const PresetSlot& slot, ChannelPair* output, const float* gains, int n);
    static void AddSlotsToOutput(const SlotList& list, ChannelPair* output, const float* gains, int n);
    // Runs a post chain on the output, in place through the post-chain buffers.
    void RunPostChain(SignalGraph& chain, ChannelPair* output, int n);
    // The lineups still fading out, newest first; returns their count.
    int FadingNewestFirst(std::array<int, kMaxLeavingLineups>& order) const;
    // Runs the pre chains the fading lineups brought, and gives each lineup's slots the pre chain
    // output it played with.
    void RunLeavingPreChains(const std::array<int, kMaxLeavingLineups>& order, int count, const ChannelPair& input,
                             const ChannelPair& runningPre, int n);
    // Sums every lineup into the output, weighted by the fade, through the post chain it played with.
    void MixFadingLineups(const std::array<int, kMaxLeavingLineups>& order, int count, ChannelPair* output, int n);
    // Every lineup still fading out is done with: Process no longer touches them.
    void EndFades();
    void ApplyInterfaceCalibration(SignalGraph& graph) const;
    // Gives the graph the definition as every graph of the mixer gets it: resources resolved through
    // the library, metering as set, and, with `prepare`, built and warmed up at the rate and block
    // size given (resources loaded at that rate).
    void BuildGraph(SignalGraph& graph, const GraphDefinition& definition, bool prepare, double rate,
                    int block) const;
    // One side of a configuration, checked and, when `build`, built for the rate and block size. A
    // side that cannot be built is refused (GlobalChainError) or, falling back, played by
    // `fallback` (its default chain unless it holds one already) with the reason added to
    // `fallbacks`; a side that builds empties `fallback`.
    std::unique_ptr<SignalGraph> BuildChain(ChainSide side, const GraphDefinition& stored,
                                            std::optional<GraphDefinition>& fallback, bool build, double rate,
                                            int block, ChainFailure onFailure,
                                            std::vector<std::string>& fallbacks) const;
    std::unique_ptr<SignalGraph> BuildCheckedChain(const GraphDefinition& definition, bool build, double rate,
                                                   int block) const;
    // Both chains of the stored configuration, built for the rate and block size, falling back.
    Lineup BuildStoredChains(double rate, int block) const;
    // The lineup's configuration becomes the stored one and sets the scalar options.
    void TakeChainConfig(Lineup& lineup);
    // Chains built at another rate or block size than the mixer's are prepared again.
    void PrepareChainsForSwap(Lineup& lineup) const;
    // The chain levels of the stored configuration, in the running pre chain and master gain.
    void ApplyChainLevels();
    void SetFirstNodeParameter(const char* type, const std::string& key, double value);

    GraphDefinition& StoredChain(ChainSide side);
    const GraphDefinition& StoredChain(ChainSide side) const;
    std::optional<GraphDefinition>& FallbackChain(ChainSide side);
    const std::optional<GraphDefinition>& FallbackChain(ChainSide side) const;
    SignalGraph& RunningChain(ChainSide side);
    GraphNode* FindStage(ChainSide side, const char* id, const char* type);
    // A stage in the stored chain and in the graph that plays (the same node unless the side plays
    // its default); either may be null.
    struct StageNodes {
        GraphNode* stored = nullptr;
        GraphNode* playing = nullptr;
    };
    StageNodes FindStages(ChainSide side, const char* id, const char* type);
    void SetStageEnabled(ChainSide side, const char* id, const char* type, bool enabled);
    void SetStageParameter(ChainSide side, const char* id, const char* type, const std::string& key, double value);
    void SetGateParameter(const char* key, const char* otherKey, double value);
    double MasterGainFor(double outputGainDb) const;

    SlotList slots;
    double sampleRate = 44100.0;
    int blockSize = 512;
    bool prepared = false;
    bool interfaceCalibrationEnabled = true;
    double interfaceCalibrationReferenceDbu = 12.0;
    std::atomic<float> autoLevelInputGain{1.0f};
    std::atomic<float> autoLevelOutputGain{1.0f};
    std::vector<float> inputWorkLeft;
    std::vector<float> inputWorkRight;
    std::vector<float> preOutputLeft;
    std::vector<float> preOutputRight;
    std::vector<float> postOutputLeft;
    std::vector<float> postOutputRight;
    GlobalChainConfig globalChain;
    // The default chain playing in place of each stored side that could not be built.
    std::optional<GraphDefinition> preChainFallback;
    std::optional<GraphDefinition> postChainFallback;
    // The last master gain set, linear, and the output gain in dB it was stored as.
    struct LinearGain {
        double gain = 1.0;
        double storedDb = 0.0;
    } linearMasterGain;
    std::unique_ptr<SignalGraph> preChain = std::make_unique<SignalGraph>();
    std::unique_ptr<SignalGraph> postChain = std::make_unique<SignalGraph>();
    std::vector<std::string> chainFallbacks;
    std::atomic<bool> chainFallbacksPending{false};

    // A lineup a switch replaced, fading out from its share of the output at that switch. A null
    // chain: it played through the one of the lineup that replaced it. The state goes Free ->
    // Fading (SwapIn, audio thread held off) -> Finished (the audio thread, at the fade's end; it
    // never touches the lineup again) -> Free (ReleaseFinishedFade, message thread).
    enum class LeavingState { Free, Fading, Finished };
    struct Leaving {
        SlotList slots;
        std::unique_ptr<SignalGraph> preChain;
        std::unique_ptr<SignalGraph> postChain;
        std::atomic<LeavingState> state{LeavingState::Free};
        std::uint64_t switchNumber = 0; // orders the lineups by age
        float startGain = 0.0f;
        int position = 0; // samples of its fade done
        // Sized by Prepare: its own pre chain's output and one block of its gains.
        std::vector<float> preLeft;
        std::vector<float> preRight;
        std::vector<float> gains;
    };
    std::array<Leaving, kMaxLeavingLineups> leaving;
    std::uint64_t switchCount = 0;
    int fadeLength = 0; // samples, set by Prepare
    // Sized by Prepare: the falling half of the fade, 0.5 + 0.5 cos(pi * i / fadeLength) for
    // i = 0 .. fadeLength; one block of the playing lineup's gains; the sum of a post-chain group.
    std::vector<float> fadeCurve;
    std::vector<float> fadeInGains;
    std::vector<float> groupSumLeft;
    std::vector<float> groupSumRight;
    std::atomic<bool> signalLevelsEnabled{true};
    AtomicLevelStats rawInputLevels;
    AtomicLevelStats inputLevels;
    AtomicLevelStats outputLevels;
    std::atomic<std::int32_t> nonFiniteInputBlocks{0};

    Tuner tuner;
    std::array<SlotJob, MixerWorkerPool::kMaxJobs> jobs{};
    std::atomic<SlotScheduling> slotScheduling{SlotScheduling::Automatic};
    std::atomic<bool> parallelPathActive{false};
    SlotPathChooser pathChooser; // audio thread; reset while no Process runs
    // Last, so that its workers are stopped before anything they use goes away.
    MixerWorkerPool workerPool;
};

} // namespace guitarfx
