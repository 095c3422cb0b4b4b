#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "controller/IPluginHost.h"
#include "controller/PluginController.h"

namespace guitarfx {

// What one file dialog shows and how it behaves (juce::FileBrowserComponent flags).
struct FileDialogRequest {
    juce::String title;
    juce::File initialFile;
    juce::String filter;
    int flags = 0;
};

// The processor state handed back by the host as text; nothing for a null pointer, a size of 0 or
// below, or an empty text.
std::optional<std::string> StateTextFromBytes(const void* data, int sizeInBytes);

// The application's one audio processor. JUCE's standalone wrapper creates it and hands it the
// device's blocks; it owns the controller and is at the same time the controller's host.
//
// Threads: processBlock runs on the audio thread and takes no lock; PostMessageToUi and
// ShowAudioSettings accept any thread; everything else runs on the message thread.
class PluginProcessorAdapter : public juce::AudioProcessor, public IPluginHost {
public:
    PluginProcessorAdapter();
    ~PluginProcessorAdapter() override;

    // juce::AudioProcessor
    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // IPluginHost
    void PostMessageToUi(const std::string& json) override;
    void BrowseFileAsync(BrowseFileType type, const std::string& title,
                         std::function<void(const BrowseFileResult&)> callback) override;
    void SaveFileAsync(BrowseFileType type, const std::string& title, const std::string& suggestedName,
                       std::function<void(const BrowseFileResult&)> callback) override;
    bool CallOnMessageThread(std::function<void()> function) override;
    std::filesystem::path GetUserDataDirectory() override;
    std::filesystem::path GetResourceRoot() override;
    double GetSampleRate() override;
    int GetBlockSize() override;
    void ShowAudioSettings() override;
    void NotifyStateChanged() override;
    void SetLatencySamples(int samples) override;
    double GetHostBpm() override;
    bool IsHostPlaying() override;
    bool IsStandalone() override;
    void LogStartupLine(const std::string& line) override;

    // The page bridge. Message thread.
    void HandleUiMessage(const juce::String& text);
    // An empty sender clears it; texts are dropped while there is none.
    void SetUiMessageSender(std::function<void(const juce::String&)> sender);
    void InvokeUiCallback(const juce::String& text);

    PluginController& GetController() { return controller; }

protected:
    // Shows the dialog and, when it completes, calls `onResult` once with the chosen file (the
    // empty file when cancelled). Replacing activeFileChooser dismisses a dialog still open.
    virtual void LaunchFileDialog(const FileDialogRequest& request, std::function<void(const juce::File&)> onResult);

private:
    void StartFileDialog(const FileDialogRequest& request, std::function<void(const juce::File&)> onResult);

    // Messages posted from other threads reach the adapter through this: the destructor clears
    // it, so a message delivered after the adapter is gone drops its text.
    const std::shared_ptr<std::atomic<PluginProcessorAdapter*>> postTarget;

    // Declared before the controller so that they outlive it: the controller's destructor may
    // still post (a calibration task finishing) and its dialog callbacks must not outlive it.
    std::mutex uiSenderMutex;
    std::function<void(const juce::String&)> uiSender;
    std::filesystem::path resourceRoot;
    PluginController controller;
    std::unique_ptr<juce::FileChooser> activeFileChooser;
    // Counts launched dialogs: only the newest one's completion is delivered.
    std::uint64_t fileDialogSerial = 0;
};

} // namespace guitarfx
