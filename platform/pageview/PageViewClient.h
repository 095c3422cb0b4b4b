#pragma once

#include "platform/pageview/Framing.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace guitarfx::pageview {

// A text the page sent: an emitted event or a call of a native function.
struct PageMessage {
    enum class Kind { Event, NativeCall };
    Kind kind = Kind::Event;
    std::string name;
    // Event: the payload (a string as it stands, any other value as JSON text).
    // Native call: the first argument the same way; hasArgument is false without one.
    bool hasArgument = false;
    std::string text;
};

// Parses the JSON text the page shim posts; nullopt when it is not one.
std::optional<PageMessage> ParsePageMessage(std::string_view json);

struct PageResource {
    int status = 200;
    std::string mimeType;
    std::string body;
};

// Starts the page-view helper and talks to it over one socket pair (the helper's stdin and
// stdout). Callbacks run on the client's reader thread; requests carry an id and are answered
// with the Answer* methods from any thread, so a caller may hop to its own thread first.
class PageViewClient {
public:
    struct Options {
        std::filesystem::path helperPath;
        std::filesystem::path dataFolder;
        unsigned long plugSocketId = 0;  // 0: a plain top-level window
        std::vector<std::string> environment;  // "NAME=value" added to (or replacing in) ours
    };
    struct Callbacks {
        std::function<void()> onReady;
        std::function<void(const PageMessage&)> onPageMessage;
        // path with query, e.g. "/index.html?x=1"; answer with AnswerResource
        std::function<void(std::uint32_t id, const std::string& path)> onResourceRequest;
        // answer with AnswerNavigation; unanswered navigations stay pending
        std::function<void(std::uint32_t id, const std::string& url)> onNavigationRequest;
        std::function<void(const std::string& url)> onNewWindow;
        // the helper's stream ended (it quit or died)
        std::function<void()> onClosed;
    };

    PageViewClient() = default;
    ~PageViewClient();
    PageViewClient(const PageViewClient&) = delete;
    PageViewClient& operator=(const PageViewClient&) = delete;

    // False when the helper could not be started.
    bool Start(const Options& options, Callbacks callbacks);
    bool Running() const;

    bool Navigate(const std::string& url);
    bool EvaluateScript(const std::string& script);
    // Hands one message text to window.IPlugReceiveData in the page.
    bool PostToPage(const std::string& messageText);
    // nullopt answers "not found".
    bool AnswerResource(std::uint32_t id, const std::optional<PageResource>& resource);
    bool AnswerNavigation(std::uint32_t id, bool allow);

    // Closes the stream, waits up to `grace` for the helper to quit, kills it after that.
    // Joins the reader thread, so never call it from a callback.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    // How the last helper ended ("exited with code 1", "was ended by signal 9 (Killed)"), once
    // Stop has collected it; empty before.
    const std::string& HowItEnded() const { return howItEnded; }

private:
    bool Send(FrameType type, std::string_view payload);
    void ReadLoop();

    Callbacks callbacks;
    int fd = -1;
    pid_t pid = -1;
    std::mutex writeMutex;
    std::thread reader;
    std::string howItEnded;
};

// "exited with code N" or "was ended by signal N (name)" for a wait status.
std::string DescribeExitStatus(int status);

// Makes a fresh data folder for this launch under root (named by the time in milliseconds) and
// removes the folders earlier launches left there. Returns the new folder, or nullopt on failure.
// The process holds a lock file in its newest folder for as long as it runs (until its next
// call), so an instance running beside it never has its folder removed.
std::optional<std::filesystem::path> MakeLaunchDataFolder(const std::filesystem::path& root);

} // namespace guitarfx::pageview
