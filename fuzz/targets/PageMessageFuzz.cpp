// One page message per input, as the page posts it: HandleMessage on the text, then the timer tick,
// the host's message-thread queue and one audio block. Malformed messages are dropped quietly, so
// nothing may crash or escape as an exception. An object without a string "type" is also handed
// on under one of the handled types, so payload fuzzing reaches the handlers without the fuzzer
// having to find a type name first.
//
// Three tokens, each a whole JSON string, reach what a 64 KB input cannot spell out: "@nest:N"
// becomes N nested arrays (up to 300,000, a message of 600 KB), "@fifo" and "@socket" the path of a
// FIFO nobody writes to and of a socket, both in the sandbox. Paths like "/dev/zero" are written
// as they are.
//
// Everything the controller writes stays in the sandbox folder: a riff library path that would
// leave it is taken inside. The mixer set-up messages find a preset playing and a set-up saved.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "controller/HeadlessPluginHost.h"
#include "controller/PluginController.h"
#include "fuzz/targets/ControllerSandbox.h"
#include "fuzz/targets/FuzzSupport.h"
#include "nam/RegisterAllEffects.h"
#include "platform/JsonNesting.h"
#include "storage/AppSettings.h"

using namespace guitarfx;

namespace {

// Real page messages are well below this; a cap keeps one run's time bounded.
constexpr std::size_t kMaxMessageBytes = 64 * 1024;
constexpr std::size_t kMaxNesting = 300000;

// The types whose handlers do something with the payload.
constexpr const char* kHandledTypes[] = {
    "uiReady",           "requestState",        "getEffectCatalog",           "getPresetList",
    "getAppInfo",        "getSignalDiagnostics", "getPerformanceStats",        "setSetting",
    "uiSettingsChanged", "uiViewStateChanged",  "uiVisibility",               "setSignalDiagnosticsEnabled",
    "runSignalPathTest", "requestCompositeLibrary", "getCompositePresetList",
    "updateSignalPathNodeParam", "updateSignalPathNodeBypass", "updateNodeResource", "addSignalPathNode",
    "splitSignalPathEdge", "reorderSignalPathNode", "importRemoteResource", "saveLocalLibraryResource",
    "updateLibraryResource", "requestResourceData", "previewRemoteResource", "cleanupResourceLibrary",
    "importToneSharingPack", "deleteImportedToneSharingPack",
};

struct Session {
    std::filesystem::path sandbox;
    HeadlessPluginHost host;
    PluginController* controller = nullptr;
    std::filesystem::path fifo;
    std::filesystem::path socket;
};

// A socket file that stays after its socket is closed: opening it fails, reading it must too.
void MakeSocketFile(const std::filesystem::path& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(descriptor);
}

// The tokens of the header comment, replaced in place.
std::string ExpandTokens(const Session& session, std::string text) {
    const auto replaceAll = [&text](const std::string& token, const std::string& replacement) {
        for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + replacement.size()))
            text.replace(at, token.size(), replacement);
    };
    replaceAll("\"@fifo\"", nlohmann::json(session.fifo.string()).dump());
    replaceAll("\"@socket\"", nlohmann::json(session.socket.string()).dump());
    const std::string nest = "\"@nest:";
    for (std::size_t at = text.find(nest); at != std::string::npos; at = text.find(nest, at)) {
        std::size_t end = at + nest.size();
        std::size_t depth = 0;
        while (end < text.size() && end - at - nest.size() < 7 && text[end] >= '0' && text[end] <= '9')
            depth = depth * 10 + static_cast<std::size_t>(text[end++] - '0');
        if (end >= text.size() || text[end] != '"') {
            at = end;
            continue;
        }
        depth = std::min(depth, kMaxNesting);
        text.replace(at, end + 1 - at, std::string(depth, '[') + std::string(depth, ']'));
        at += 2 * depth;
    }
    return text;
}

// Built once and never destroyed: the controller's worker threads outlive every input. Every file
// the handlers write lies in a folder of this process: the user-data root comes from APPDATA, the
// application folder from the host, the riff library from settings kept inside (KeepInside).
Session& SharedSession() {
    static Session* session = [] {
        const std::filesystem::path folder = fuzz::MakeControllerSandbox("guitarfx-fuzz-page");
        RegisterAllEffects();
        auto* created = new Session();
        created->sandbox = folder;
        created->host.SetUserDataDirectory(folder / "Tollhaven Guitar");
        created->host.SetResourceRoot(folder / "resource-root");
        created->fifo = folder / "fifo.nam";
        ::mkfifo(created->fifo.c_str(), 0600);
        created->socket = folder / "socket.wav";
        MakeSocketFile(created->socket);
        created->host.sampleRate = fuzz::kSampleRate;
        created->host.blockSize = fuzz::kBlockSize;
        created->controller = new PluginController(created->host);
        created->controller->Initialize();
        created->controller->PrepareToPlay(fuzz::kSampleRate, fuzz::kBlockSize);
        return created;
    }();
    return *session;
}

// What the audio side runs with follows the stored settings, whatever message changed them.
void CheckSettingsApplied(PluginController& controller) {
    const nlohmann::json& settings = controller.GetAppSettings();
    const MultiPresetMixer& mixer = controller.GetMixer();
    GUITARFX_FUZZ_CHECK(mixer.IsSignalLevelsEnabled() == ReadSignalDiagnosticsEnabled(settings));
    const InterfaceCalibrationSettings calibration = ReadInterfaceCalibrationSettings(settings);
    GUITARFX_FUZZ_CHECK(mixer.IsInterfaceCalibrationEnabled() == calibration.enabled);
    GUITARFX_FUZZ_CHECK(mixer.GetInterfaceCalibrationReferenceDbu() == calibration.referenceDbu);
}

// Delivers the message as the page does and returns what was posted back.
std::vector<std::string> DeliverAndCollect(Session& session, const std::string& text) {
    session.controller->HandleMessage(text);
    CheckSettingsApplied(*session.controller);
    session.controller->ProcessTimerTick();
    session.host.PumpMessageThread();
    fuzz::TestBlock block;
    session.controller->ProcessBlock(block.input, block.output, fuzz::kBlockSize);
    // No message may turn the output into NaN or infinity: the host would pass it to the device.
    for (int i = 0; i < fuzz::kBlockSize; ++i)
        GUITARFX_FUZZ_CHECK(std::isfinite(block.outLeft[i]) && std::isfinite(block.outRight[i]));
    // What goes back to the page is a typed JSON object, whatever came in.
    std::vector<std::string> replies = session.host.PostedTexts();
    for (const std::string& posted : replies) {
        const auto reply = nlohmann::json::parse(posted, nullptr, false);
        GUITARFX_FUZZ_CHECK(reply.is_object());
        GUITARFX_FUZZ_CHECK(reply.contains("type") && reply["type"].is_string());
    }
    // Posted texts are kept by the host; drop them so memory stays flat over a long run.
    session.host.ClearPostedTexts();
    return replies;
}

void Deliver(Session& session, const std::string& text) { static_cast<void>(DeliverAndCollect(session, text)); }

// The two messages that move the riff library, whose folder the controller creates wherever they
// say: a path outside the sandbox is taken inside. Whether the message changed.
bool KeepInside(const Session& session, nlohmann::json& message) {
    const nlohmann::json type = message.value("type", nlohmann::json());
    if (type == "setRiffLibraryPath") {
        const auto path = message.find("path");
        return path != message.end() && fuzz::KeepRiffLibraryInside(session.sandbox, *path);
    }
    if (type == "setSetting" && message.value("key", nlohmann::json()) == "riffLibrary.path") {
        const auto value = message.find("value");
        return value != message.end() && fuzz::KeepRiffLibraryInside(session.sandbox, *value);
    }
    return false;
}

// The mixer set-up messages act on what the mixer plays and on set-ups saved before, which one
// message per input could not arrange: before one of them the mixer gets a stored preset to play
// when it has none, and a load or remove finds the set-up "fuzz-setup" saved.
void PrepareMixerSetup(Session& session, const nlohmann::json& message) {
    const nlohmann::json type = message.value("type", nlohmann::json());
    if (type != "saveCompositePreset" && type != "loadCompositePreset" && type != "removeCompositePreset")
        return;
    // Stored too, so a set-up load finds the preset its slot names.
    if (session.controller->GetMixer().GetActivePresetIds().empty()) {
        Deliver(session, R"({"type": "loadPreset", "preset": {"id": "fuzz-rig", "name": "Fuzz rig",
            "graph": {"nodes": [{"id": "__input__", "type": "input"}, {"id": "__output__", "type": "output"}],
                      "edges": [{"from": "__input__", "to": "__output__"}]}}})");
        Deliver(session, R"({"type": "savePreset", "name": "Fuzz rig", "presetId": "fuzz-rig"})");
    }
    if (type != "saveCompositePreset")
        Deliver(session, R"({"type": "saveCompositePreset", "id": "fuzz-setup", "name": "Fuzz set-up"})");
}

// A set-up saved under a fuzzed id is removed again, so the set-up folder does not grow with every
// input (and the list each save sends stays short).
void ForgetMixerSetup(Session& session, const std::vector<std::string>& replies) {
    for (const std::string& text : replies) {
        const auto reply = nlohmann::json::parse(text, nullptr, false);
        if (reply.is_object() && reply.value("type", "") == "compositePresetSaved" && reply.contains("id"))
            Deliver(session, nlohmann::json{{"type", "removeCompositePreset"}, {"id", reply["id"]}}.dump());
    }
}

// A setting stored under a fuzzed key is removed again, so the settings file does not grow with
// every input.
void ForgetSetting(Session& session, const nlohmann::json& message) {
    const auto key = message.find("key");
    if (key == message.end() || !key->is_string() || key->get_ref<const std::string&>().empty())
        return;
    session.controller->HandleMessage(
        nlohmann::json{{"type", "setSetting"}, {"key", *key}, {"value", nullptr}}.dump());
    CheckSettingsApplied(*session.controller);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SharedSession();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxMessageBytes)
        return -1;
    Session& session = SharedSession();
    const std::string text = ExpandTokens(session, std::string(reinterpret_cast<const char*>(data), size));

    // A message nested too deep is dropped by the controller before it is parsed; parsing it here
    // would take the run's time, and writing it again would recurse.
    if (IsTextNestedDeeperThan(text, kMaxJsonNesting)) {
        Deliver(session, text);
        return 0;
    }
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        Deliver(session, text);
        return 0;
    }
    // The controller parses the text as here, so the message it gets is the same whichever it is sent.
    const bool moved = KeepInside(session, message);
    PrepareMixerSetup(session, message);
    ForgetMixerSetup(session, DeliverAndCollect(session, moved ? message.dump() : text));
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) {
        message["type"] = kHandledTypes[size % std::size(kHandledTypes)];
        KeepInside(session, message);
        Deliver(session, message.dump());
    }
    if (message.value("type", nlohmann::json()) == "setSetting")
        ForgetSetting(session, message);
    return 0;
}
