/*
 * Turns the page's messages for the tuner and the input options into calls on the mixer, and
 * answers with the state the page should show. TryHandleAudioOptionMessage picks the handler by
 * type and returns false for a type that is not its own, so the caller can try the next group.
 * Automatic levels go through the app settings first and reach the mixer only if the settings were
 * not refused; the input mode goes to the mixer directly.
 */
#include "controller/PluginController.h"

#include <cmath>

#include "engine/JsonRead.h"
#include "engine/Numeric.h"

// The mixer's input options (mono mode, input channel, automatic levels) and the tuner.

namespace guitarfx {

using nlohmann::json;

namespace {

// The first of the two spellings the message has, or nothing.
const json* FindEither(const json& message, const char* first, const char* second) {
    // The first spelling wins when both are present. A field holding null still counts as found,
    // so the caller's conversion has to deal with it.
    if (const auto found = message.find(first); found != message.end())
        return &*found;
    if (const auto found = message.find(second); found != message.end())
        return &*found;
    return nullptr;
}

// 0 left, 1 right: a floating number counts toward zero, anything beyond the two the nearer one.
std::int32_t InputChannelOf(const json& value) {
    // Cut first, then clamped: 0.9 becomes 0, 1.9 becomes 1, -3 becomes 0 and 7 becomes 1.
    return static_cast<std::int32_t>(ClampToRange(std::trunc(detail::RequireNumber(value)), 0.0, 1.0));
}

} // namespace

bool PluginController::TryHandleAudioOptionMessage(const json& message, const std::string& type) {
    if (type == "tuner") {
        HandleTunerRequest(message);
    } else if (type == "setTunerEnabled") {
        // This form sends no reply, unlike start and stop in the tuner message.
        SetTunerEnabled(message.value("enabled", false));
    } else if (type == "setTunerReference") {
        mixer.SetTunerReferenceFrequency(detail::ReadDouble(message, "frequency", 440.0));
    } else if (type == "setInputMode") {
        HandleSetInputModeRequest(message);
    } else if (type == "setAmpCabState") {
        // Only echoed: the page keeps this state itself.
        const bool ampEnabled = message.value("ampEnabled", true);
        const bool cabEnabled = message.value("cabEnabled", true);
        SendUiMessage(
            json{{"type", "ampCabStateChanged"}, {"ampEnabled", ampEnabled}, {"cabEnabled", cabEnabled}}.dump());
    } else if (type == "setAutoLevel") {
        HandleSetAutoLevelRequest(message);
    } else {
        return false;
    }
    return true;
}

void PluginController::SetTunerEnabled(bool enabled) {
    // The page repeats "start" while the tuner runs; only a change needs the audio block held off.
    if (mixer.IsTunerEnabled() == enabled)
        return;
    std::lock_guard lock(controllerMutex);
    mixer.SetTunerEnabled(enabled);
}

void PluginController::SendTunerState(const char* type) {
    // Read back from the mixer, so the page gets the values in force rather than the ones it asked
    // for.
    SendUiMessage(json{{"type", type},
                       {"referenceFrequency", mixer.GetTunerReferenceFrequency()},
                       {"liveMode", mixer.tunerLiveMode.load()}}
                      .dump());
}

void PluginController::HandleTunerRequest(const json& message) {
    const std::string action = message.value("action", std::string());
    if (action == "start") {
        // A start without this field keeps the live mode as it was; the same goes for the
        // reference below.
        if (const auto liveMode = message.find("liveMode"); liveMode != message.end())
            mixer.tunerLiveMode.store(liveMode->get<bool>());
        SetTunerEnabled(true);
        if (message.contains("referenceFrequency"))
            mixer.SetTunerReferenceFrequency(detail::ReadDouble(message, "referenceFrequency", 440.0));
        SendTunerState("tunerStarted");
    } else if (action == "stop") {
        SetTunerEnabled(false);
        SendUiMessage(json{{"type", "tunerStopped"}}.dump());
    } else if (action == "setLiveMode") {
        const bool liveMode = message.value("liveMode", true);
        mixer.tunerLiveMode.store(liveMode);
        SendUiMessage(json{{"type", "tunerLiveModeChanged"}, {"liveMode", liveMode}}.dump());
    } else if (action == "setReference") {
        mixer.SetTunerReferenceFrequency(detail::ReadDouble(message, "referenceFrequency", 440.0));
        SendUiMessage(
            json{{"type", "tunerReferenceChanged"}, {"referenceFrequency", mixer.GetTunerReferenceFrequency()}}.dump());
    } else if (message.contains("enabled")) {
        // Reached only when the action is none of the above. A message without an enabled field
        // either is dropped with no reply.
        const bool enabled = message.at("enabled").get<bool>();
        SetTunerEnabled(enabled);
        SendTunerState(enabled ? "tunerStarted" : "tunerStopped");
    }
}

void PluginController::HandleSetInputModeRequest(const json& message) {
    // Both fields are optional: a missing one leaves the mixer's value alone, and the answer
    // carries both as they now stand.
    if (const json* mono = FindEither(message, "monoMode", "mono"))
        mixer.SetMonoMode(mono->get<bool>());
    if (const json* channel = FindEither(message, "inputChannel", "channel"))
        mixer.SetInputChannel(InputChannelOf(*channel));
    KeepGlobalChainInCurrentPreset();
    SendUiMessage(json{{"type", "inputModeChanged"},
                       {"monoMode", mixer.monoMode.load()},
                       {"inputChannel", mixer.inputChannel.load()}}
                      .dump());
}

void PluginController::HandleSetAutoLevelRequest(const json& message) {
    const json* input = FindEither(message, "autoInput", "input");
    const json* output = FindEither(message, "autoOutput", "output");
    // A side the message leaves out takes the mixer's current state, so settings and answer are
    // complete. With only autoInput true in the message and output levelling off, true and false
    // are stored.
    const bool autoInput = input != nullptr ? input->get<bool>() : mixer.autoLevelInput.load();
    const bool autoOutput = output != nullptr ? output->get<bool>() : mixer.autoLevelOutput.load();
    appSettings["autoLevelInput"] = autoInput;
    appSettings["autoLevelOutput"] = autoOutput;
    // A refusal has already put the old settings back, so the mixer must stay unchanged too. A
    // failed write does not stop the change.
    if (SaveAppSettings() == AppSettingsSave::Refused)
        return;
    if (input != nullptr)
        mixer.SetAutoLevelInput(autoInput);
    if (output != nullptr)
        mixer.SetAutoLevelOutput(autoOutput);
    KeepGlobalChainInCurrentPreset();
    SendUiMessage(json{{"type", "autoLevelChanged"}, {"autoInput", autoInput}, {"autoOutput", autoOutput}}.dump());
}

} // namespace guitarfx
