#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace guitarfx {

// Kind of a file dialog; it sets the dialog's filter.
enum class BrowseFileType : int {
    NamModel = 0,
    ImpulseResponse = 1,
    Json = 2,
    Image = 3,
    Audio = 4,
    PresetArchive = 5,
    Any = 6,
};

// Outcome of one file dialog, delivered once to the caller's callback on the message thread.
struct BrowseFileResult {
    bool success = false;
    std::filesystem::path path; // empty unless success
};

// The controller's only way to its host.
//
// Threads: PostMessageToUi and ShowAudioSettings may be called from any thread; the read-only
// audio queries (GetSampleRate, GetBlockSize, GetHostBpm, IsHostPlaying, IsStandalone) also from
// the audio thread; everything else only on the message thread.
class IPluginHost {
public:
    virtual ~IPluginHost() = default;

    // JSON text of one page message.
    virtual void PostMessageToUi(const std::string& json) = 0;
    // A new dialog replaces an open one, whose callback then never runs.
    virtual void BrowseFileAsync(BrowseFileType type, const std::string& title,
                                 std::function<void(const BrowseFileResult&)> callback) = 0;
    virtual void SaveFileAsync(BrowseFileType type, const std::string& title, const std::string& suggestedName,
                               std::function<void(const BrowseFileResult&)> callback) = 0;
    // The function always runs later, also when called on the message thread. True when queued.
    virtual bool CallOnMessageThread(std::function<void()> function) = 0;
    virtual std::filesystem::path GetUserDataDirectory() = 0;
    virtual std::filesystem::path GetResourceRoot() = 0;
    virtual double GetSampleRate() = 0;
    virtual int GetBlockSize() = 0;
    virtual void ShowAudioSettings() = 0;
    virtual void NotifyStateChanged() = 0;
    virtual void SetLatencySamples(int samples) = 0;
    virtual double GetHostBpm() = 0;
    virtual bool IsHostPlaying() = 0;
    virtual bool IsStandalone() = 0;
    // One line for the start-up log: what the session could not use as it was stored.
    virtual void LogStartupLine(const std::string& line) = 0;
};

} // namespace guitarfx
