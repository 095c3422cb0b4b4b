// One host state per input, as a host hands back what it kept of the last session (a file of an
// older version, a damaged one, any text): SetState with the text, then GetState; that output
// restored again with SetState and written again with GetState. Nothing may escape SetState or
// GetState, each GetState is a JSON object, and what a state restored from GetState's own output
// writes is that output again: a restart plays what played at the close.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/HeadlessPluginHost.h"
#include "controller/PluginController.h"
#include "fuzz/targets/ControllerSandbox.h"
#include "fuzz/targets/FuzzSupport.h"
#include "nam/RegisterAllEffects.h"
#include "platform/JsonNesting.h"

using namespace guitarfx;

namespace {

// A host state of a real session is a few hundred kilobytes at most; the cap bounds one run's time.
constexpr std::size_t kMaxStateBytes = 256 * 1024;

struct Session {
    std::filesystem::path sandbox;
    HeadlessPluginHost host;
    PluginController* controller = nullptr;
};

// The host and its folder live as long as the process.
Session& SharedSession() {
    static Session* session = [] {
        const std::filesystem::path folder = fuzz::MakeControllerSandbox("guitarfx-fuzz-host-state");
        RegisterAllEffects();
        auto* created = new Session();
        created->sandbox = folder;
        created->host.SetUserDataDirectory(folder / "Tollhaven Guitar");
        created->host.SetResourceRoot(folder / "resource-root");
        created->host.sampleRate = fuzz::kSampleRate;
        created->host.blockSize = fuzz::kBlockSize;
        return created;
    }();
    return *session;
}

// Each input is a start of its own, in the application's order: a new controller, Initialize, the
// state, then the device opens. So one input never depends on what an earlier one left.
struct Start {
    explicit Start(Session& session) : session(session), controller(session.host) {
        session.controller = &controller;
        controller.Initialize();
    }
    ~Start() { session.controller = nullptr; }
    Session& session;
    PluginController controller;
};

// The settings a state brings may move the riff library anywhere: kept inside the sandbox.
std::string KeepInside(const Session& session, const std::string& text) {
    if (IsTextNestedDeeperThan(text, kMaxJsonNesting))
        return text;
    nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    if (!state.is_object())
        return text;
    bool moved = false;
    for (const char* member : {"appSettings", "settings"}) {
        if (const auto settings = state.find(member); settings != state.end())
            moved = fuzz::KeepRiffLibraryInsideSettings(session.sandbox, *settings) || moved;
    }
    return moved ? state.dump() : text;
}

void Restore(Session& session, const std::string& text) {
    try {
        session.controller->SetState(text);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "SetState threw: %s\n", error.what());
        std::abort();
    } catch (...) {
        std::fprintf(stderr, "SetState threw something that is not an exception\n");
        std::abort();
    }
    // What a restore queued for the message thread runs too.
    session.host.PumpMessageThread();
    session.host.ClearPostedTexts();
}

// One timer tick and one audio block of what the restore left playing.
void Play(Session& session) {
    session.controller->ProcessTimerTick();
    fuzz::TestBlock block;
    session.controller->ProcessBlock(block.input, block.output, fuzz::kBlockSize);
    for (int i = 0; i < fuzz::kBlockSize; ++i)
        GUITARFX_FUZZ_CHECK(std::isfinite(block.outLeft[i]) && std::isfinite(block.outRight[i]));
    session.host.ClearPostedTexts();
}

std::string Write(Session& session) {
    std::string text;
    try {
        text = session.controller->GetState();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "GetState threw: %s\n", error.what());
        std::abort();
    }
    GUITARFX_FUZZ_CHECK(nlohmann::json::parse(text, nullptr, false).is_object());
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SharedSession();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxStateBytes)
        return -1;
    Session& session = SharedSession();
    const Start start(session);
    Restore(session, KeepInside(session, std::string(reinterpret_cast<const char*>(data), size)));
    session.controller->PrepareToPlay(fuzz::kSampleRate, fuzz::kBlockSize);
    Play(session);
    const std::string first = Write(session);
    Restore(session, first);
    Play(session);
    const std::string second = Write(session);
    GUITARFX_FUZZ_CHECK(second == first);
    return 0;
}
