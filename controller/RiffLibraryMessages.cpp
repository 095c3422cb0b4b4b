/*
 * Answers the UI messages that read, move and edit the stored riff library, and builds the state
 * message that reports it. A change is made in the in-memory index under riffMutex, written to the
 * index file and then reported by SendRiffLibraryState, which reads the file again.
 * riffLibraryIndexRoot remembers the folder that index came from, so an edit calls
 * FollowRiffLibraryPath first to keep index and folder together. The capture summary uses
 * controllerMutex instead, and the two mutexes are not held at the same time here.
 */
#include "controller/PluginController.h"

#include <exception>
#include <optional>

#include "engine/PathText.h"
#include "practice/RiffLibraryIndex.h"
#include "practice/WaveformPeaks.h"
#include "storage/UtcTimestamp.h"
#include "storage/Uuid.h"

namespace guitarfx {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* const kRiffIndexNotSaved = "Failed to save the riff library index";

} // namespace

// Derived from the settings on each call, unlike riffLibraryIndexRoot. The guitarfx:: prefix is
// needed to reach the free function, because the plain name would find this member, which takes no
// argument.
fs::path PluginController::GetRiffLibraryRoot() const {
    return guitarfx::GetRiffLibraryRoot(appSettings);
}

fs::path PluginController::GetRiffLibraryIndexPath() const {
    return guitarfx::GetRiffLibraryIndexPath(GetRiffLibraryRoot());
}

// Returns what the file holds and leaves riffLibraryIndex and its root as they are;
// ReloadRiffLibraryIndex is the one that replaces them.
json PluginController::LoadRiffLibraryIndex() {
    return LoadRiffLibraryIndexFile(GetRiffLibraryRoot());
}

// Writes to the folder the index was loaded from, not to the one the settings name now, so a path
// change in between cannot put one library's content into another's folder. Before the first load
// the root is empty, and the result is false with nothing written.
bool PluginController::SaveRiffLibraryIndex(const json& index) {
    if (riffLibraryIndexRoot.empty())
        return false;
    return SaveRiffLibraryIndexFile(riffLibraryIndexRoot, index);
}

// Root and index are replaced together because later saves go to the remembered root. Callers hold
// riffMutex. Changes not yet saved are lost, which is how a failed delete is undone.
void PluginController::ReloadRiffLibraryIndex() {
    riffLibraryIndexRoot = GetRiffLibraryRoot();
    riffLibraryIndex = LoadRiffLibraryIndexFile(riffLibraryIndexRoot);
}

// Reads the file only on first use or when the settings name another folder. If the index came
// from folder A and the settings now give B, B is loaded first, so the edit that follows is
// applied to and saved in B.
void PluginController::FollowRiffLibraryPath() {
    if (riffLibraryIndexRoot.empty() || riffLibraryIndexRoot != GetRiffLibraryRoot())
        ReloadRiffLibraryIndex();
}

std::string PluginController::MakeRiffId() {
    return "riff-" + GenerateUuid();
}

std::string PluginController::MakeTakeId() {
    return "take-" + GenerateUuid();
}

// Searches the held index without following a changed path. The result is the caller's own copy,
// usable after riffMutex is released.
std::optional<json> PluginController::FindRiffTake(const std::string& takeId) {
    std::lock_guard lock(riffMutex);
    return FindRiffTakeInIndex(riffLibraryIndex, takeId);
}

// True means the type was handled here, even if the request was then turned down with an error;
// false tells the caller that the type belongs elsewhere.
bool PluginController::TryHandleRiffQueryMessage(const json& message, const std::string& type) {
    if (type == "getRiffLibrary")
        HandleGetRiffLibraryRequest();
    else if (type == "setRiffLibraryPath")
        HandleSetRiffLibraryPathRequest(message);
    else
        return false;
    return true;
}

bool PluginController::TryHandleRiffLibraryMessage(const json& message, const std::string& type) {
    if (type == "saveRiffTake")
        HandleSaveRiffTakeRequest(message);
    else if (type == "loadRiffTakeForEdit")
        HandleLoadRiffTakeForEditRequest(message);
    else if (type == "deleteRiff")
        HandleDeleteRiffRequest(message);
    else if (type == "setRiffFavorite")
        HandleSetRiffFavoriteRequest(message);
    else if (type == "markRiffUsed")
        HandleMarkRiffUsedRequest(message);
    else
        return false;
    return true;
}

void PluginController::HandleGetRiffLibraryRequest() {
    SendRiffLibraryState();
}

// The folder must exist before the setting is stored, and the setting must be saved before the
// index moves. A failure in these steps becomes an error message, but "path" is read outside the
// try, so a member of the wrong type throws to the caller.
void PluginController::HandleSetRiffLibraryPathRequest(const json& message) {
    const std::string pathText = message.value("path", std::string());
    if (pathText.empty()) {
        SendError("Riff Library", "Path is required");
        return;
    }
    try {
        const fs::path root = ResolveRiffLibraryPath(pathText);
        fs::create_directories(root);
        // The setting keeps the text as it was sent, not the resolved path, since
        // GetRiffLibraryRoot works out the folder from the settings again.
        appSettings["riffLibrary.path"] = pathText;
        // Unless saved, the library stays where the stored settings say it is, with the index read
        // from there.
        switch (SaveAppSettings(true)) {
        case AppSettingsSave::Refused:
            return;
        case AppSettingsSave::NotWritten:
            throw std::runtime_error("Failed to save settings");
        case AppSettingsSave::Saved:
            break;
        }
        {
            std::lock_guard lock(riffMutex);
            // An index already in the new folder is taken over; its "path" names the new folder.
            ReloadRiffLibraryIndex();
            SaveRiffLibraryIndex(riffLibraryIndex);
        }
        SendRiffLibraryState();
    } catch (const std::exception& error) {
        SendError("Riff Library", error.what());
    }
}

// The index is stored without the riff before its files are deleted, so a failed save does not
// leave a listed riff whose audio is gone.
void PluginController::HandleDeleteRiffRequest(const json& message) {
    const std::string riffId = message.value("riffId", std::string());
    if (riffId.empty())
        return;
    std::optional<std::vector<fs::path>> takeFiles;
    json remaining;
    const fs::path root = GetRiffLibraryRoot();
    {
        std::lock_guard lock(riffMutex);
        FollowRiffLibraryPath();
        takeFiles = RemoveRiffFromIndex(riffLibraryIndex, riffId);
        // No value ends the request without a reply; a list, even an empty one, goes on to the
        // save.
        if (!takeFiles)
            return;
        if (!SaveRiffLibraryIndex(riffLibraryIndex)) {
            // The riff is still stored, so are its takes.
            ReloadRiffLibraryIndex();
            // The emptied optional carries the failure out of the locked block, so the replies are
            // sent after riffMutex is released; SendRiffLibraryState takes it itself.
            takeFiles.reset();
        }
        // Copied under the lock so that the slower file deletion can run without it.
        remaining = riffLibraryIndex;
    }
    if (!takeFiles) {
        SendError("Riff Library", kRiffIndexNotSaved);
        SendRiffLibraryState();
        return;
    }
    for (const fs::path& file : DeleteRiffTakeFiles(root, riffId, *takeFiles, remaining))
        LogSessionLine("Riff take file left in place (not a file of the riff's own take folder): " + PathToUtf8(file));
    SendRiffLibraryState();
}

// A missing "favorite" counts as false. An empty id, or one the index update turns down, ends
// without a reply.
void PluginController::HandleSetRiffFavoriteRequest(const json& message) {
    const std::string riffId = message.value("riffId", std::string());
    const bool favorite = message.value("favorite", false);
    if (riffId.empty())
        return;
    bool saved = false;
    {
        std::lock_guard lock(riffMutex);
        FollowRiffLibraryPath();
        if (!SetRiffFavoriteInIndex(riffLibraryIndex, riffId, favorite, FormatUtcTimestamp()))
            return;
        saved = SaveRiffLibraryIndex(riffLibraryIndex);
    }
    // The state that follows is read back from the file: after a failed save, without the change.
    if (!saved)
        SendError("Riff Library", kRiffIndexNotSaved);
    SendRiffLibraryState();
}

void PluginController::HandleMarkRiffUsedRequest(const json& message) {
    const std::string riffId = message.value("riffId", std::string());
    const bool used = message.value("used", false);
    const std::string songTitle = message.value("songTitle", std::string());
    if (riffId.empty())
        return;
    bool saved = false;
    {
        std::lock_guard lock(riffMutex);
        FollowRiffLibraryPath();
        if (!MarkRiffUsedInIndex(riffLibraryIndex, riffId, used, songTitle, FormatUtcTimestamp()))
            return;
        saved = SaveRiffLibraryIndex(riffLibraryIndex);
    }
    // The state that follows is read back from the file: after a failed save, without the change.
    if (!saved)
        SendError("Riff Library", kRiffIndexNotSaved);
    SendRiffLibraryState();
}

// Takes riffMutex and then controllerMutex, one after the other, so callers release both first.
// Reloading also drops unsaved changes from memory.
void PluginController::SendRiffLibraryState() {
    json library;
    {
        std::lock_guard lock(riffMutex);
        ReloadRiffLibraryIndex();
        library = riffLibraryIndex;
    }
    const json state = {{"type", "riffLibraryState"}, {"library", std::move(library)}, {"capture", BuildRiffCaptureSummary()}};
    SendUiMessage(state.dump());
}

// Must run on the thread that changes finished takes. "capturedSamples" is the length of the left
// channel: one second at 48000 Hz gives 48000, not 96000 for the two channels.
json PluginController::BuildRiffCaptureSummary() {
    json summary;
    bool running = false;
    std::vector<float> runningPeaks;
    {
        std::lock_guard lock(controllerMutex);
        const RiffCaptureState& capture = riffCapture;
        // An armed capture counts as running even while "active" is still sent as false, so its
        // buffers are left alone too.
        running = capture.active || capture.armed;
        summary = {{"active", capture.active},
                   {"complete", capture.complete},
                   {"takeId", capture.takeId},
                   {"bars", capture.settings.bars},
                   {"tempoBpm", capture.settings.tempoBpm},
                   {"timeSigNum", capture.settings.timeSigNum},
                   {"timeSigDen", capture.settings.timeSigDen},
                   {"capturedSamples", static_cast<std::uint64_t>(capture.left.size())},
                   {"sampleRate", capture.sampleRate},
                   {"hasAudio", !capture.left.empty() && !capture.right.empty()}};
        if (running)
            runningPeaks = capture.peaks;
    }
    // While the audio thread fills the buffers they are not read here: the running peaks stand
    // for them. Otherwise only this thread changes them, so they are scanned without the mutex.
    summary["waveformPeaks"] = running ? json(runningPeaks)
                                       : BuildWaveformPeaks(riffCapture.left, riffCapture.right,
                                                            RiffCaptureState::kPeakCount);
    return summary;
}

} // namespace guitarfx
