#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "controller/IPluginHost.h"

namespace guitarfx {

// A host without a window or an audio device: the driver tool and the tests run the controller
// in it. Posted texts go to a sink and are kept; message-thread calls and dialog completions wait
// in a queue until the owner pumps it; dialogs answer with results scripted beforehand.
class HeadlessPluginHost : public IPluginHost {
public:
    struct DialogRequest {
        bool save = false;
        BrowseFileType type = BrowseFileType::Any;
        std::string title;
        std::string suggestedName;
    };

    HeadlessPluginHost() = default;

    // IPluginHost
    void PostMessageToUi(const std::string& json) override;
    void BrowseFileAsync(BrowseFileType type, const std::string& title,
                         std::function<void(const BrowseFileResult&)> callback) override;
    void SaveFileAsync(BrowseFileType type, const std::string& title, const std::string& suggestedName,
                       std::function<void(const BrowseFileResult&)> callback) override;
    bool CallOnMessageThread(std::function<void()> function) override;
    std::filesystem::path GetUserDataDirectory() override;
    std::filesystem::path GetResourceRoot() override;
    double GetSampleRate() override { return sampleRate.load(); }
    int GetBlockSize() override { return blockSize.load(); }
    void ShowAudioSettings() override { ++audioSettingsShown; }
    void NotifyStateChanged() override;
    void SetLatencySamples(int samples) override;
    double GetHostBpm() override { return hostBpm.load(); }
    bool IsHostPlaying() override { return hostPlaying.load(); }
    bool IsStandalone() override { return standalone.load(); }
    // Written to standard error and kept.
    void LogStartupLine(const std::string& line) override;

    // Runs the queued message-thread calls, including calls they queue, until none is left.
    // Returns how many ran.
    int PumpMessageThread();
    std::size_t PendingMessageThreadCalls() const;

    // The next dialog completes with this result; without one a dialog reports no file.
    void ScriptDialogResult(BrowseFileResult result);
    std::vector<DialogRequest> DialogRequests() const;

    std::vector<std::string> StartupLines() const;

    // Every posted text, in order of posting.
    std::vector<std::string> PostedTexts() const;
    void ClearPostedTexts();
    // Called for each posted text, on the posting thread. Set before the controller runs.
    void SetPostSink(std::function<void(const std::string&)> sink);

    // Runs inside every NotifyStateChanged, on the caller's thread.
    void SetStateChangedHook(std::function<void()> hook);
    // Runs inside every SetLatencySamples, on the caller's thread.
    void SetLatencyHook(std::function<void()> hook);

    // Until set, GetUserDataDirectory answers the application folder (GetApplicationDataFolder).
    void SetUserDataDirectory(std::filesystem::path folder);
    void SetResourceRoot(std::filesystem::path folder);

    std::atomic<double> sampleRate{44100.0};
    std::atomic<int> blockSize{512};
    std::atomic<double> hostBpm{120.0};
    std::atomic<bool> hostPlaying{false};
    std::atomic<bool> standalone{true};
    std::atomic<int> stateChangeNotices{0};
    std::atomic<int> latencyNotices{0};
    std::atomic<int> lastLatencySamples{0};
    std::atomic<int> audioSettingsShown{0};

private:
    void CompleteDialog(DialogRequest request, std::function<void(const BrowseFileResult&)> callback);

    mutable std::mutex mutex;
    std::vector<std::string> posted;
    std::vector<std::string> startupLines;
    std::function<void(const std::string&)> postSink;
    std::function<void()> stateChangedHook;
    std::function<void()> latencyHook;
    std::deque<std::function<void()>> messageQueue;
    std::deque<BrowseFileResult> scriptedResults;
    std::vector<DialogRequest> dialogRequests;
    // A newer dialog dismisses an open one: only the completion of the latest request runs.
    std::uint64_t dialogGeneration = 0;
    std::filesystem::path userDataDirectory;
    std::filesystem::path resourceRoot;
};

} // namespace guitarfx
