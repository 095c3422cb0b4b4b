/*
 * Stands between JUCE and the controller: audio blocks, saved state and lifecycle calls are handed
 * to the controller, while the controller's requests for dialogs, page messages and host facts
 * become JUCE calls. Text for the page goes through one replaceable sender behind a mutex; text
 * from another thread first crosses the message queue, by way of a shared cell that the destructor
 * empties. File dialogs share one chooser slot and one serial number, so a newer dialog silences
 * the one it replaces. The resource root is located before the controller is built, and the
 * controller is initialized once the whole adapter exists.
 */
#include "source/PluginProcessorAdapter.h"

#include <system_error>

#include "source/ApplicationFolder.h"
#include "source/FileDialogFilters.h"
#include "source/OutsideLinks.h"
#include "source/PluginEditor.h"
#include "source/ResourceRoot.h"
#include "source/StandaloneHolder.h"
#include "source/StartupLog.h"

namespace guitarfx {

namespace {

// Carries one text from another thread to the page, in posting order, on the message thread.
class PostToUiMessage final : public juce::CallbackMessage {
public:
    // Takes the shared cell rather than the adapter's address, because the adapter may be deleted
    // while the message is still queued. The queue holds the message by reference count, so nobody
    // deletes it by hand.
    PostToUiMessage(std::shared_ptr<std::atomic<PluginProcessorAdapter*>> target, juce::String text)
        : target(std::move(target)), text(std::move(text)) {}

    // Load and use need no lock as long as the adapter is destroyed on the message thread: this
    // runs there too, so the destructor cannot come in between.
    void messageCallback() override {
        if (auto* adapter = target->load()) {
            adapter->InvokeUiCallback(text);
        }
    }

private:
    std::shared_ptr<std::atomic<PluginProcessorAdapter*>> target;
    juce::String text;
};

// Carries no adapter pointer, since the function it calls takes none; late delivery therefore
// needs no check like the one for page texts.
class ShowAudioSettingsMessage final : public juce::CallbackMessage {
public:
    void messageCallback() override { ShowStandaloneAudioSettings(); }
};

std::filesystem::path ToPath(const juce::File& file) {
    return std::filesystem::path(file.getFullPathName().toStdString());
}

} // namespace

// The size alone sets the length, so zero bytes inside the data are kept and no terminator is
// needed: 5 bytes give a text of 5 characters.
std::optional<std::string> StateTextFromBytes(const void* data, int sizeInBytes) {
    if (data == nullptr || sizeInBytes <= 0) {
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(sizeInBytes));
}

// The controller gets a reference to an adapter still under construction. Its start-up work waits
// for the body, when the dialog members declared after it exist as well.
PluginProcessorAdapter::PluginProcessorAdapter()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      postTarget(std::make_shared<std::atomic<PluginProcessorAdapter*>>(this)),
      resourceRoot(LocateResourceRoot()),
      controller(*this) {
    controller.Initialize();
}

PluginProcessorAdapter::~PluginProcessorAdapter() {
    // Must come before the members are destroyed: a text still queued, or posted by the controller
    // while it shuts down, then finds null and is dropped.
    postTarget->store(nullptr);
}

const juce::String PluginProcessorAdapter::getName() const {
    return "Tollhaven Guitar";
}

void PluginProcessorAdapter::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) {
    controller.PrepareToPlay(sampleRate, maximumExpectedSamplesPerBlock);
}

void PluginProcessorAdapter::releaseResources() {
    controller.ReleaseResources();
}

// Works in place on at most two channels. When the controller returns false the block is silenced,
// so unprocessed input does not reach the output.
void PluginProcessorAdapter::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
    juce::ScopedNoDenormals noDenormals;
    const int numSamples = buffer.getNumSamples();
    // Without this return, asking for channel 0 below would be out of range.
    if (buffer.getNumChannels() == 0) {
        return;
    }
    const int ins = getTotalNumInputChannels();
    const int outs = getTotalNumOutputChannels();
    // Output channels without a matching input hold leftover data. With 1 input and 2 outputs,
    // channel 1 is cleared here; input then has a null second pointer while output has both.
    for (int channel = ins; channel < outs && channel < buffer.getNumChannels(); ++channel) {
        buffer.clear(channel, 0, numSamples);
    }

    // In place: the input and output pairs point into the same buffer.
    const bool stereoIn = ins >= 2 && buffer.getNumChannels() >= 2;
    const bool stereoOut = outs >= 2 && buffer.getNumChannels() >= 2;
    // A null second pointer tells the controller that this side is mono. Both bus and buffer must
    // have two channels, as the buffer may be narrower than the bus.
    ChannelPair input{buffer.getWritePointer(0), stereoIn ? buffer.getWritePointer(1) : nullptr};
    ChannelPair output{buffer.getWritePointer(0), stereoOut ? buffer.getWritePointer(1) : nullptr};

    if (!controller.ProcessBlock(input, output, numSamples) && !buffer.hasBeenCleared()) {
        buffer.clear();
    }
}

double PluginProcessorAdapter::getTailLengthSeconds() const {
    return 0.0;
}

bool PluginProcessorAdapter::acceptsMidi() const {
    return false;
}

bool PluginProcessorAdapter::producesMidi() const {
    return false;
}

bool PluginProcessorAdapter::isMidiEffect() const {
    return false;
}

// The caller takes ownership of the editor, which keeps a reference to this adapter and so must be
// deleted first.
juce::AudioProcessorEditor* PluginProcessorAdapter::createEditor() {
    return new PluginEditor(*this);
}

bool PluginProcessorAdapter::hasEditor() const {
    return true;
}

// One fixed, unnamed program: switching and renaming do nothing, and sounds are kept by the
// controller instead.
int PluginProcessorAdapter::getNumPrograms() {
    return 1;
}

int PluginProcessorAdapter::getCurrentProgram() {
    return 0;
}

void PluginProcessorAdapter::setCurrentProgram(int) {}

const juce::String PluginProcessorAdapter::getProgramName(int) {
    return {};
}

void PluginProcessorAdapter::changeProgramName(int, const juce::String&) {}

void PluginProcessorAdapter::getStateInformation(juce::MemoryBlock& destData) {
    const std::string state = controller.GetState();
    // False makes the stream replace what the block held rather than append to it; the stream's
    // destructor then trims the block to the bytes written.
    juce::MemoryOutputStream stream(destData, false);
    stream.write(state.data(), state.size());
}

void PluginProcessorAdapter::setStateInformation(const void* data, int sizeInBytes) {
    // Missing or empty data leaves the controller's present state untouched.
    if (auto text = StateTextFromBytes(data, sizeInBytes)) {
        controller.SetState(*text);
    }
}

// Accepts mono to mono and stereo to stereo. Mono in with stereo out is refused, and so is a
// disabled output.
bool PluginProcessorAdapter::isBusesLayoutSupported(const BusesLayout& layouts) const {
    const auto& output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo()) {
        return false;
    }
    return layouts.getMainInputChannelSet() == output;
}

// On the message thread the sender is called before this returns, so such a text can overtake one
// that another thread posted earlier. Order holds among posted texts.
void PluginProcessorAdapter::PostMessageToUi(const std::string& json) {
    auto text = juce::String::fromUTF8(json.data(), static_cast<int>(json.size()));
    if (juce::MessageManager::existsAndIsCurrentThread()) {
        InvokeUiCallback(text);
        return;
    }
    (new PostToUiMessage(postTarget, std::move(text)))->post();
}

// The callback gets success only for an existing path that is not a folder; a cancelled dialog
// reports failure with an empty path. It is not called at all if another dialog replaces this one.
void PluginProcessorAdapter::BrowseFileAsync(BrowseFileType type, const std::string& title,
                                             std::function<void(const BrowseFileResult&)> callback) {
    FileDialogRequest request;
    request.title = juce::String::fromUTF8(title.c_str());
    request.filter = GetOpenDialogFilter(type);
    request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    StartFileDialog(request, [callback = std::move(callback)](const juce::File& chosen) {
        BrowseFileResult result;
        const auto path = chosen.getFullPathName();
        if (path.isNotEmpty()) {
            // The error-code overloads keep a file system failure from throwing inside a dialog
            // callback; it counts as no file chosen.
            std::error_code error;
            const auto file = ToPath(chosen);
            if (std::filesystem::exists(file, error) && !std::filesystem::is_directory(file, error)) {
                result.success = true;
                result.path = file;
            }
        }
        if (callback) {
            callback(result);
        }
    });
}

void PluginProcessorAdapter::SaveFileAsync(BrowseFileType type, const std::string& title,
                                           const std::string& suggestedName,
                                           std::function<void(const BrowseFileResult&)> callback) {
    FileDialogRequest request;
    request.title = juce::String::fromUTF8(title.c_str());
    request.initialFile = juce::File(juce::String::fromUTF8(suggestedName.c_str()));
    request.filter = GetSaveDialogFilter(type, suggestedName);
    // Exports would otherwise replace a user's file without a word.
    request.flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
                    juce::FileBrowserComponent::warnAboutOverwriting;
    StartFileDialog(request, [callback = std::move(callback)](const juce::File& chosen) {
        BrowseFileResult result;
        // Unlike opening, saving does not require the file to exist, so any non-empty choice
        // succeeds.
        if (chosen != juce::File()) {
            result.success = true;
            result.path = ToPath(chosen);
        }
        if (callback) {
            callback(result);
        }
    });
}

void PluginProcessorAdapter::StartFileDialog(const FileDialogRequest& request,
                                             std::function<void(const juce::File&)> onResult) {
    // Raised before launching, because launching destroys the old chooser and a completion
    // arriving then must already look outdated. If dialog 1 is open and dialog 2 starts, the
    // serial is 2 and the first completion, holding 1, is ignored.
    const auto serial = ++fileDialogSerial;
    LaunchFileDialog(request, [this, serial, onResult = std::move(onResult)](const juce::File& chosen) {
        if (serial != fileDialogSerial) {
            return; // replaced by a newer dialog, or already completed
        }
        // Both steps come before onResult because it may open another dialog; done afterwards,
        // they would invalidate that dialog's serial and destroy its chooser. The chosen file is a
        // separate value, so it survives the reset.
        ++fileDialogSerial;
        activeFileChooser.reset();
        onResult(chosen);
    });
}

void PluginProcessorAdapter::LaunchFileDialog(const FileDialogRequest& request,
                                              std::function<void(const juce::File&)> onResult) {
    // The chooser that was there is destroyed here, which dismisses its dialog.
    activeFileChooser = std::make_unique<juce::FileChooser>(request.title, request.initialFile, request.filter, true);
    activeFileChooser->launchAsync(request.flags, [onResult = std::move(onResult)](const juce::FileChooser& chooser) {
        onResult(chooser.getResult());
    });
}

// Always queues, even when called on the message thread, so the function never runs inside this
// call. False means it could not be queued.
bool PluginProcessorAdapter::CallOnMessageThread(std::function<void()> function) {
    return juce::MessageManager::callAsync(std::move(function));
}

std::filesystem::path PluginProcessorAdapter::GetUserDataDirectory() {
    return GetApplicationFolder();
}

std::filesystem::path PluginProcessorAdapter::GetResourceRoot() {
    return resourceRoot;
}

double PluginProcessorAdapter::GetSampleRate() {
    return getSampleRate();
}

int PluginProcessorAdapter::GetBlockSize() {
    return getBlockSize();
}

void PluginProcessorAdapter::ShowAudioSettings() {
    if (!IsStandalone()) {
        return;
    }
    if (juce::MessageManager::existsAndIsCurrentThread()) {
        ShowStandaloneAudioSettings();
    } else {
        (new ShowAudioSettingsMessage())->post();
    }
}

void PluginProcessorAdapter::NotifyStateChanged() {
    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true));
}

// The value is stored before the host is told, so a host that asks at once reads the new latency.
void PluginProcessorAdapter::SetLatencySamples(int samples) {
    setLatencySamples(samples);
    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withLatencyChanged(true));
}

// Any missing link, whether play head, position or tempo, leads to 120, so callers always have a
// tempo to work with.
double PluginProcessorAdapter::GetHostBpm() {
    if (auto* playHead = getPlayHead()) {
        if (const auto position = playHead->getPosition()) {
            if (const auto bpm = position->getBpm()) {
                return *bpm;
            }
        }
    }
    return 120.0;
}

bool PluginProcessorAdapter::IsHostPlaying() {
    if (auto* playHead = getPlayHead()) {
        if (const auto position = playHead->getPosition()) {
            return position->getIsPlaying();
        }
    }
    return false;
}

bool PluginProcessorAdapter::IsStandalone() {
    return wrapperType == wrapperType_Standalone;
}

void PluginProcessorAdapter::LogStartupLine(const std::string& line) {
    WriteStartupLog(juce::String::fromUTF8(line.c_str()));
}

// Link requests are dealt with here and do not reach the controller. Everything else, including
// text that is not valid JSON, is passed on unchanged for the controller to judge.
void PluginProcessorAdapter::HandleUiMessage(const juce::String& text) {
    const auto parsed = juce::JSON::parse(text);
    if (parsed.isObject() && parsed.getProperty("type", {}).toString() == "openUrl") {
        // Only a text can be a link; anything else is refused like any other bad URL.
        const auto url = parsed.getProperty("url", {});
        OpenOutsideUrl(url.isString() ? url.toString().toStdString() : std::string());
        return;
    }
    controller.HandleMessage(text.toStdString());
}

void PluginProcessorAdapter::SetUiMessageSender(std::function<void(const juce::String&)> sender) {
    std::lock_guard lock(uiSenderMutex);
    uiSender = std::move(sender);
}

void PluginProcessorAdapter::InvokeUiCallback(const juce::String& text) {
    std::function<void(const juce::String&)> sender;
    {
        std::lock_guard lock(uiSenderMutex);
        // Copying keeps the function alive for the call even if another one is installed
        // meanwhile.
        sender = uiSender;
    }
    // Called without the lock, so a sender may itself replace the sender.
    if (sender) {
        sender(text);
    }
}

} // namespace guitarfx

// JUCE's wrapper links to this function by name, so it must stay outside the namespace. The
// wrapper owns the result.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() {
    return new guitarfx::PluginProcessorAdapter();
}
