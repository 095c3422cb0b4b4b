/*
 * Turns controller state, results and notices into JSON text for the page. The timer tick collects
 * what other code left behind, such as a dirty flag or a pending tuner result, and sends it.
 * SendState sends a full snapshot built by BuildStateMessage, followed by the libraries that go
 * with it. Notices take their own path: RaiseNotice posts at once or holds them, and
 * SendHeldNotices later empties that list through PostNotice, which also keeps a keyed notice from
 * being said twice.
 */
#include "controller/PluginController.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

#include "engine/PathText.h"
#include "engine/PresetJson.h"
#include "library/ResourceLibraryFile.h"
#include "storage/SessionLog.h"

namespace guitarfx {
namespace {

using nlohmann::json;

// One step of the tick: a failure (such as a name that is not UTF-8 refusing to be written) is
// logged and the tick goes on; it must not escape into the host's message loop.
template <typename Step>
void RunTickStep(const char* name, Step&& step) {
    try {
        step();
    } catch (const std::exception& error) {
        std::cerr << "[Plugin] Timer step failed (" << name << "): " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "[Plugin] Timer step failed (" << name << ")" << std::endl;
    }
}

} // namespace

// The steps run in a fixed order, each in its own RunTickStep, so one that throws costs its own
// work for this tick and the later ones still run.
void PluginController::ProcessTimerTick() {
    RunTickStep("switch", [this] { ReleaseFinishedSwitch(); });
    RunTickStep("chain fallbacks", [this] { PublishPreparedChainFallbacks(); });
    RunTickStep("state", [this] {
        if (stateDirty) {
            // Cleared before sending, so a change that marks the state dirty during SendState is
            // kept for the next tick. It also means a state that cannot be written is tried once
            // per change instead of failing at every tick.
            stateDirty = false;
            SendState();
        }
    });
    // Starts a queued measurement, collects a finished one and starts the next.
    RunTickStep("calibration", [this] { ProcessNamCalibrationTick(); });
    RunTickStep("riff capture", [this] { PublishRiffCaptureNotices(); });
    RunTickStep("signal-path test", [this] {
        if (const std::optional<SignalPathTest::Result> result = signalPathTest.TakeResult())
            SendSignalPathTestResult(*result);
    });
    RunTickStep("tuner", [this] {
        std::optional<MultiPresetMixer::TunerResult> copy;
        {
            // Held just long enough to copy the result and take the pending mark; the JSON is
            // built and posted after the lock is released.
            std::lock_guard lock(tunerMutex);
            if (tunerResultPending) {
                copy = latestTunerResult;
                tunerResultPending = false;
            }
        }
        if (copy)
            SendTunerUpdate(*copy);
    });
    RunTickStep("performance", [this] {
        // The counter is raised before the test, so 1 to 29 pass by and the 30th tick sends and
        // starts again from 0.
        if (++performanceTickCounter > 29) {
            performanceTickCounter = 0;
            SendDspPerformance();
        }
    });
    RunTickStep("levels", [this] {
        // The count moves only while levels are enabled, because the test stops at the flag. When
        // enabled, every sixth tick sends.
        if (signalLevelsEnabled && ++levelTickCounter > 5) {
            levelTickCounter = 0;
            SendSignalLevelDiagnostics();
        }
    });
    RunTickStep("demo preview", [this] { demoPreview->PollCompletion(); });
}

void PluginController::SendUiMessage(const std::string& text) {
    host.PostMessageToUi(text);
}

void PluginController::SendError(const std::string& message, const std::string& detail) {
    // The pass records whether the error arose while the last session was being restored;
    // ForgetLastSessionNotices uses that mark to drop such errors while they are still held.
    RaiseNotice({.message = message,
                 .detail = detail,
                 .pass = restoringLastSession ? NoticePass::LastSession : NoticePass::Run});
}

// Before "uiReady" no page listens (the editor may not even exist): what is posted then is lost.
// A page message proves its page is there, so its replies go out at once.
void PluginController::RaiseNotice(PageNotice notice) {
    // This only looks the key up. PostNotice records it when the notice really goes out; recording
    // it here would make PostNotice refuse a held notice as already said.
    if (!notice.onceKey.empty() && saidOnceKeys.count(notice.onceKey) != 0)
        return;
    if (uiReady || handlingPageMessage) {
        PostNotice(notice);
        return;
    }
    // A fallback met again at every Prepare before the page is there is held once.
    constexpr std::size_t kMaxHeldNotices = 256;
    if (std::find(heldNotices.begin(), heldNotices.end(), notice) != heldNotices.end())
        return;
    // Tested after the duplicate search, so with a full list a repeat of a held notice is dropped
    // without a log line, and a new one is logged and lost.
    if (heldNotices.size() >= kMaxHeldNotices) {
        std::cerr << "[Plugin] Too many notices before the page was ready; dropped: " << EscapeLogText(notice.message)
                  << std::endl;
        return;
    }
    heldNotices.push_back(std::move(notice));
}

void PluginController::PostNotice(const PageNotice& notice) {
    // The insert fails for a key that is already there, so two held notices with one key but
    // different texts give one message. An empty key is not recorded, and such notices may repeat.
    if (!notice.onceKey.empty() && !saidOnceKeys.insert(notice.onceKey).second)
        return;
    // A detail may quote a system error that names a path in its native bytes.
    json error = {{"type", "error"}, {"message", ToValidUtf8(notice.message)}};
    if (!notice.detail.empty())
        error["detail"] = ToValidUtf8(notice.detail);
    SendUiMessage(error.dump());
}

void PluginController::SendHeldNotices() {
    // The exchange empties the member first and the loop walks the old list, so a notice held
    // while posting cannot disturb the iteration.
    for (const PageNotice& notice : std::exchange(heldNotices, {}))
        PostNotice(notice);
}

// Affects only notices still held; those already posted stay on the page.
void PluginController::ForgetLastSessionNotices() {
    std::erase_if(heldNotices, [](const PageNotice& notice) { return notice.pass == NoticePass::LastSession; });
}

void PluginController::SendState() {
    // Unlike RaiseNotice, this waits for "uiReady" even while a page message is being handled.
    if (!uiReady)
        return;
    SendUiMessage(BuildStateMessage().dump());
    SendCompositeLibrary();
    SendEffectCatalog();
    ReportLatency();
}

json PluginController::BuildStateMessage() {
    json state = {{"type", "state"}};
    if (currentPreset) {
        SyncActiveSceneGraph();
        // The serialized text is parsed back so that the preset nests as an object in the state,
        // not as a quoted string.
        state["preset"] = json::parse(SerializePreset(*currentPreset));
        state["activePresetId"] = activePresetId;
        state["activeSceneId"] = GetActiveSceneId();
    }
    state["appSettings"] = appSettings;
    state["uiSettings"] = uiSettings;
    state["uiViewState"] = uiViewState;
    json chain;
    to_json(chain, mixer.GetGlobalChainConfig());
    state["globalSignalChain"] = std::move(chain);
    state["resourceLibrary"] = BuildResourceLibraryState(resourceLibraryIndex);

    const std::vector<std::string> slotIds = mixer.GetActivePresetIds();
    state["activePresetIds"] = slotIds;
    json presetGraphs = json::object();
    const std::string currentSlot = GetCurrentPresetSlotId();
    for (const std::string& slotId : slotIds) {
        // The current preset's slot plays the current preset, edits included.
        if (currentPreset && slotId == currentSlot) {
            presetGraphs[slotId] = state["preset"];
        } else if (const auto text = slotPresetTexts.find(slotId); text != slotPresetTexts.end()) {
            // Parsing without exceptions gives a discarded value for bad text. That slot is then
            // missing from "presetGraphs" but still listed in "activePresetIds".
            json graph = json::parse(text->second, nullptr, false);
            if (!graph.is_discarded())
                presetGraphs[slotId] = std::move(graph);
        }
    }
    state["mixer"] = {{"masterGain", mixer.masterGain.load()},
                      {"limiterEnabled", mixer.limiterEnabled.load()},
                      {"activePresetIds", slotIds},
                      {"presets", BuildSlotValues(slotIds)},
                      {"presetGraphs", std::move(presetGraphs)}};
    state["metronome"] = BuildMetronomeState();
    state["environment"] = {
        {"standalone", host.IsStandalone()}, {"version", kAppVersion}, {"os", kAppOs}, {"cpu", kAppCpu}};
    state["blendLibrary"] = blendList;
    {
        // The riff index is read under its own lock, which ends with this block.
        std::lock_guard lock(riffMutex);
        state["riffLibrary"] = riffLibraryIndex;
    }
    return state;
}

json PluginController::BuildMetronomeState() {
    const bool standalone = host.IsStandalone();
    json clickTypes = json::array();
    for (const MetronomeClickKit& kit : metronomeClickKits)
        clickTypes.push_back({{"id", kit.id}, {"label", kit.label}});
    return {{"bpm", GetMetronomeTempo()},
            {"enabled", metronomeEnabled.load()},
            {"editable", standalone},
            {"source", standalone ? "app" : "host"},
            {"volumeDb", metronomeVolumeDb.load()},
            {"pan", metronomePan.load()},
            {"clickType", metronomeClickType},
            {"clickTypes", std::move(clickTypes)}};
}


void PluginController::SendTunerUpdate(const MultiPresetMixer::TunerResult& result) {
    const json update = {{"type", "tunerUpdate"},          {"noteName", result.noteName},
                         {"octave", result.octave},        {"frequency", result.frequency},
                         {"centOffset", result.centOffset}, {"confidence", result.confidence},
                         {"detected", result.detected}};
    SendUiMessage(update.dump());
}

void PluginController::SendSignalPathTestResult(const SignalPathTest::Result& result) {
    // The two output levels go out as one array, left first.
    const json message = {{"type", "signalPathTestResult"},
                          {"sampleRate", result.sampleRate},
                          {"frequency", result.frequency},
                          {"duration", result.duration},
                          {"elapsed", result.elapsed},
                          {"inputRMS", result.inputRms},
                          {"outputRMS", {result.outputRmsLeft, result.outputRmsRight}},
                          {"passed", result.passed}};
    SendUiMessage(message.dump());
}

} // namespace guitarfx
