/*
 * Records what the controller asks of its host and replays the answers under the owner's control.
 * Dialog requests and message-thread calls become closures in one queue, which run in order only
 * when PumpMessageThread is called. One mutex guards the lists, hooks, folders and queue, while
 * the counters are atomics outside it. The mutex is not recursive, so hooks, sinks and queued
 * functions are called after it is released and may call back into the host.
 */
#include "controller/HeadlessPluginHost.h"

#include <iostream>

#include "storage/AppPaths.h"

namespace guitarfx {

void HeadlessPluginHost::PostMessageToUi(const std::string& json) {
    // Copied under the lock and called after it, so the sink may post again or read PostedTexts
    // without deadlock. The text is already recorded by then.
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(mutex);
        posted.push_back(json);
        sink = postSink;
    }
    if (sink)
        sink(json);
}

void HeadlessPluginHost::BrowseFileAsync(BrowseFileType type, const std::string& title,
                                         std::function<void(const BrowseFileResult&)> callback) {
    CompleteDialog({false, type, title, {}}, std::move(callback));
}

void HeadlessPluginHost::SaveFileAsync(BrowseFileType type, const std::string& title,
                                       const std::string& suggestedName,
                                       std::function<void(const BrowseFileResult&)> callback) {
    CompleteDialog({true, type, title, suggestedName}, std::move(callback));
}

// The scripted result is taken when the dialog is requested, not when it completes, so a dialog
// that is later superseded still uses up its result.
void HeadlessPluginHost::CompleteDialog(DialogRequest request,
                                        std::function<void(const BrowseFileResult&)> callback) {
    std::lock_guard lock(mutex);
    dialogRequests.push_back(std::move(request));
    BrowseFileResult result;
    if (!scriptedResults.empty()) {
        result = scriptedResults.front();
        scriptedResults.pop_front();
    }
    // Two requests before a pump get generations 1 and 2: the first completion finds 1 != 2 and
    // returns without calling back, the second delivers its result.
    const std::uint64_t generation = ++dialogGeneration;
    messageQueue.push_back([this, generation, result, callback = std::move(callback)] {
        {
            std::lock_guard completionLock(mutex);
            if (generation != dialogGeneration)
                return;
        }
        if (callback)
            callback(result);
    });
}

bool HeadlessPluginHost::CallOnMessageThread(std::function<void()> function) {
    std::lock_guard lock(mutex);
    // An empty function is accepted too: the pump skips the call but still counts it.
    messageQueue.push_back(std::move(function));
    return true;
}

std::filesystem::path HeadlessPluginHost::GetUserDataDirectory() {
    std::lock_guard lock(mutex);
    // Unset: the application folder the desktop program uses, never the current folder.
    return userDataDirectory.empty() ? GetApplicationDataFolder() : userDataDirectory;
}

std::filesystem::path HeadlessPluginHost::GetResourceRoot() {
    std::lock_guard lock(mutex);
    return resourceRoot;
}

void HeadlessPluginHost::NotifyStateChanged() {
    // Counted before the hook runs, so the hook already sees the new total.
    ++stateChangeNotices;
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex);
        hook = stateChangedHook;
    }
    if (hook)
        hook();
}

void HeadlessPluginHost::SetStateChangedHook(std::function<void()> hook) {
    std::lock_guard lock(mutex);
    stateChangedHook = std::move(hook);
}

void HeadlessPluginHost::SetLatencySamples(int samples) {
    // Stored before the count and the hook, so a hook that reads lastLatencySamples finds the
    // value just reported.
    lastLatencySamples.store(samples);
    ++latencyNotices;
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex);
        hook = latencyHook;
    }
    if (hook)
        hook();
}

void HeadlessPluginHost::SetLatencyHook(std::function<void()> hook) {
    std::lock_guard lock(mutex);
    latencyHook = std::move(hook);
}

int HeadlessPluginHost::PumpMessageThread() {
    int ran = 0;
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex);
            if (messageQueue.empty())
                return ran;
            // Taken off the queue before it runs, with the lock held only for that, so the
            // function can queue more work. If it throws, it is already gone and the later entries
            // stay queued. A function that always queues another keeps the pump from returning.
            next = std::move(messageQueue.front());
            messageQueue.pop_front();
        }
        if (next)
            next();
        ++ran;
    }
}

std::size_t HeadlessPluginHost::PendingMessageThreadCalls() const {
    std::lock_guard lock(mutex);
    return messageQueue.size();
}

void HeadlessPluginHost::ScriptDialogResult(BrowseFileResult result) {
    std::lock_guard lock(mutex);
    // Results are used first in, first out, by open and save dialogs alike.
    scriptedResults.push_back(std::move(result));
}

std::vector<HeadlessPluginHost::DialogRequest> HeadlessPluginHost::DialogRequests() const {
    std::lock_guard lock(mutex);
    return dialogRequests;
}

std::vector<std::string> HeadlessPluginHost::PostedTexts() const {
    std::lock_guard lock(mutex);
    return posted;
}

void HeadlessPluginHost::LogStartupLine(const std::string& line) {
    // Printed before the lock is taken, so lines from several threads can be kept in another order
    // than they were printed.
    std::cerr << line << std::endl;
    std::lock_guard lock(mutex);
    startupLines.push_back(line);
}

std::vector<std::string> HeadlessPluginHost::StartupLines() const {
    std::lock_guard lock(mutex);
    return startupLines;
}

void HeadlessPluginHost::ClearPostedTexts() {
    std::lock_guard lock(mutex);
    posted.clear();
}

void HeadlessPluginHost::SetPostSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(mutex);
    // A post that has already copied the previous sink still calls that one.
    postSink = std::move(sink);
}

void HeadlessPluginHost::SetUserDataDirectory(std::filesystem::path folder) {
    std::lock_guard lock(mutex);
    userDataDirectory = std::move(folder);
}

void HeadlessPluginHost::SetResourceRoot(std::filesystem::path folder) {
    std::lock_guard lock(mutex);
    resourceRoot = std::move(folder);
}

} // namespace guitarfx
