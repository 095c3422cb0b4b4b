/*
 * Drives the plugin's processor adapter the way a host does, through audio blocks, state bytes,
 * bus layouts, latency and transport, and also through the messages it exchanges with its UI. The
 * block tests hook an AudioBlockSteps probe into the controller, so that a test can look on or act
 * in the middle of processBlock. Work handed to the message thread waits until the test pumps the
 * loop, so checks made before and after a pump tell immediate calls from queued ones. Folders and
 * programs come from a temporary folder and from environment variables set for one test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_plugin_client/utility/juce_CreatePluginFilter.h>

#include "controller/AudioBlockSteps.h"
#include "source/ApplicationFolder.h"
#include "source/StartupLog.h"
#include "source/WindowState.h"
#include "storage/AppPaths.h"
#include "tests/source/ShellFixture.h"
#include "tests/support/FileText.h"
#include "tests/support/RecordingProgram.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::ProbeAdapter;
using testing::ScopedEnvironment;
using testing::ShellTest;

// Sees the block's input before anything else of the controller runs.
class InputProbe : public AudioBlockSteps {
public:
    // Runs inside processBlock, on the thread that called it, and may be left empty. The tests'
    // lambdas capture locals by reference, so the probe is unhooked before those locals go.
    std::function<void(const ChannelPair&, int)> onCapture;

    void CaptureRiff(const ChannelPair& input, int numSamples) override {
        if (onCapture) {
            onCapture(input, numSamples);
        }
    }
};

// Tells notices apart by the flags in ChangeDetails, so a single call that sets both flags counts
// in both totals.
class CountingListener : public juce::AudioProcessorListener {
public:
    int latencyNotices = 0;
    int stateNotices = 0;

    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override {
        latencyNotices += details.latencyChanged ? 1 : 0;
        stateNotices += details.nonParameterStateChanged ? 1 : 0;
    }
};

class FixedPlayHead : public juce::AudioPlayHead {
public:
    juce::Optional<PositionInfo> getPosition() const override {
        PositionInfo info;
        // Differs from the 120 the adapter reports without a play head, so a test can tell a real
        // answer from the default.
        info.setBpm(97.5);
        info.setIsPlaying(true);
        return info;
    }
};

class PluginProcessorAdapterTest : public ShellTest {};

TEST_F(PluginProcessorAdapterTest, MonoInputStereoOutputBlock) {
    ProbeAdapter adapter;
    // The adapter by itself refuses mono in with stereo out, as the BusLayouts test shows; this
    // switch lets the block test use that layout.
    adapter.acceptAnyLayout = true;
    adapter.setPlayConfigDetails(1, 2, 48000.0, 64);
    ASSERT_EQ(adapter.getTotalNumInputChannels(), 1);
    ASSERT_EQ(adapter.getTotalNumOutputChannels(), 2);
    adapter.prepareToPlay(48000.0, 64);

    // JUCE processes in place: the buffer has as many channels as the larger side, so channel 1
    // belongs to the output alone and arrives with whatever was in it. The 7.0 is far above the
    // 0.25 input and easy to recognise.
    juce::AudioBuffer<float> buffer(2, 64);
    for (int i = 0; i < 64; ++i) {
        buffer.setSample(0, i, 0.25f);
        buffer.setSample(1, i, 7.0f); // stale output data from the device
    }

    InputProbe probe;
    bool sawBlock = false;
    bool rightWasNull = false;
    float channelOneAtCapture = -1.0f;
    // At this moment the block is still under way: the input must point straight into channel 0,
    // the right side must be null rather than the stale channel, and channel 1 must already be
    // cleared. The start value of -1 cannot be mistaken for a cleared channel's magnitude of 0.
    probe.onCapture = [&](const ChannelPair& input, int numSamples) {
        sawBlock = true;
        rightWasNull = input.right == nullptr;
        EXPECT_EQ(input.left, buffer.getReadPointer(0));
        EXPECT_EQ(numSamples, 64);
        channelOneAtCapture = buffer.getMagnitude(1, 0, 64);
    };
    adapter.GetController().SetAudioBlockSteps(&probe);

    juce::MidiBuffer midi;
    adapter.processBlock(buffer, midi);
    // The probe is declared after the adapter and so destroyed before it; unhooking keeps the
    // controller from holding a pointer to a dead object.
    adapter.GetController().SetAudioBlockSteps(nullptr);

    ASSERT_TRUE(sawBlock);
    EXPECT_TRUE(rightWasNull);
    EXPECT_EQ(channelOneAtCapture, 0.0f);
    // The output pair has both channels: nothing of the stale value is left in the right one.
    EXPECT_LT(buffer.getMagnitude(1, 0, 64), 7.0f);
}

TEST_F(PluginProcessorAdapterTest, BusyControllerGivesSilence) {
    ProbeAdapter adapter;
    adapter.prepareToPlay(48000.0, 32);

    // Filled with 0.5 so that the zeros expected at the end can only have been written by the
    // refused block.
    juce::AudioBuffer<float> busy(2, 32);
    for (int channel = 0; channel < 2; ++channel) {
        for (int i = 0; i < 32; ++i) {
            busy.setSample(channel, i, 0.5f);
        }
    }

    // While one block holds the controller, a block from another thread finds it busy.
    InputProbe probe;
    // The second block starts and ends inside the first one's capture step, so the controller is
    // sure to be held. The join also proves that processBlock does not wait: if it did, the first
    // block would wait for the thread and the thread for the first block, and the test would hang.
    probe.onCapture = [&](const ChannelPair&, int) {
        std::thread other([&] {
            juce::MidiBuffer midi;
            adapter.processBlock(busy, midi);
        });
        other.join();
    };
    adapter.GetController().SetAudioBlockSteps(&probe);

    juce::AudioBuffer<float> first(2, 32);
    first.clear();
    juce::MidiBuffer midi;
    adapter.processBlock(first, midi);
    adapter.GetController().SetAudioBlockSteps(nullptr);

    for (int channel = 0; channel < 2; ++channel) {
        for (int i = 0; i < 32; ++i) {
            ASSERT_EQ(busy.getSample(channel, i), 0.0f) << channel << ":" << i;
        }
    }
}

TEST_F(PluginProcessorAdapterTest, StateBytesAreTheControllersText) {
    ProbeAdapter adapter;
    const std::string text = adapter.GetController().GetState();

    juce::MemoryBlock block;
    // These 25 bytes are 24 characters and their terminating zero. getStateInformation has to
    // replace them; if it appended, the size would come out 25 too large.
    block.append("old content that must go", 25);
    adapter.getStateInformation(block);
    ASSERT_EQ(block.getSize(), text.size()); // no terminating zero
    EXPECT_EQ(std::memcmp(block.getData(), text.data(), text.size()), 0);

    // Round trip: the controller takes its own text back, and reading it again must give the same
    // bytes. The cast is there because JUCE passes the size as an int.
    adapter.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    juce::MemoryBlock again;
    adapter.getStateInformation(again);
    EXPECT_EQ(again, block);
}

TEST_F(PluginProcessorAdapterTest, StateTextFromHostBytes) {
    // Eight bytes with a zero at index 5 and no terminator. Code that treated them as a C string
    // would stop after five characters.
    const char bytes[] = {'{', '"', 'a', '"', ':', '\0', '1', '}'};
    // The size is a signed int, so a negative one can be passed in. Null data, size zero and a
    // negative size all give no text at all, not an empty string.
    EXPECT_FALSE(StateTextFromBytes(nullptr, 8));
    EXPECT_FALSE(StateTextFromBytes(bytes, 0));
    EXPECT_FALSE(StateTextFromBytes(bytes, -3));
    const auto text = StateTextFromBytes(bytes, 8);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string(bytes, 8)); // every byte, an embedded zero included
}

TEST_F(PluginProcessorAdapterTest, BusLayouts) {
    ProbeAdapter adapter;
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto quad = juce::AudioChannelSet::quadraphonic();
    struct Case {
        juce::AudioChannelSet in;
        juce::AudioChannelSet out;
        bool supported;
    };
    // Input and output must match, and only mono and stereo are accepted: quad is refused even
    // when both sides agree.
    const Case cases[] = {
        {stereo, stereo, true}, {mono, mono, true},  {mono, stereo, false},
        {stereo, mono, false},  {quad, quad, false}, {stereo, quad, false},
    };
    for (const auto& c : cases) {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(adapter.isBusesLayoutSupported(layout), c.supported)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST_F(PluginProcessorAdapterTest, ProcessorBasics) {
    ProbeAdapter adapter;
    EXPECT_EQ(adapter.getName(), "Tollhaven Guitar");
    EXPECT_EQ(adapter.getTotalNumInputChannels(), 2);
    EXPECT_EQ(adapter.getTotalNumOutputChannels(), 2);
    EXPECT_FALSE(adapter.acceptsMidi());
    EXPECT_FALSE(adapter.producesMidi());
    EXPECT_TRUE(adapter.hasEditor());
    EXPECT_EQ(adapter.getNumPrograms(), 1);
    // There is one fixed program: choosing another index or renaming it has no effect, so the
    // current program stays 0 and its name empty.
    adapter.setCurrentProgram(3);
    adapter.changeProgramName(0, "x");
    EXPECT_EQ(adapter.getCurrentProgram(), 0);
    EXPECT_TRUE(adapter.getProgramName(0).isEmpty());
}

TEST_F(PluginProcessorAdapterTest, FoldersAndResourceRoot) {
    const fs::path page = temp / "shared" / "assets";
    fs::create_directories(page / "ui");
    std::ofstream(page / "ui" / "index.html") << "<!doctype html>";
    // The variable names the parent folder while the page lies in its assets folder, so the
    // adapter has to answer with shared/assets, not with shared.
    testing::ScopedEnvironment root("TOLLHAVEN_RESOURCE_ROOT", (temp / "shared").c_str());

    ProbeAdapter adapter;
    EXPECT_EQ(adapter.GetUserDataDirectory(), temp / "Tollhaven Guitar");
    EXPECT_EQ(adapter.GetResourceRoot(), page);
}

// The shell's own files (start-up log, window state, properties) and the controller's share one
// folder: with APPDATA set, nothing goes to the configuration folder of the home.
TEST_F(PluginProcessorAdapterTest, WithAppDataNothingGoesToTheConfigFolder) {
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", (temp / "config").c_str());
    testing::ScopedEnvironment home("HOME", (temp / "home").c_str());
    testing::ScopedEnvironment appData("APPDATA", (temp / "appdata").c_str());
    const fs::path folder = temp / "appdata" / "Tollhaven Guitar";
    {
        // The inner scope destroys the adapter before the checks, so files written during its
        // destruction are covered too.
        ProbeAdapter adapter;
        EXPECT_EQ(adapter.GetUserDataDirectory(), folder);
        WriteStartupLog("one line");
    }
    EXPECT_EQ(GetApplicationFolder(), folder);
    EXPECT_EQ(GetStartupLogFile(), folder / "logs" / "tollhaven-startup.log");
    EXPECT_TRUE(fs::exists(GetStartupLogFile()));
    // Three steps up from the window state file: its own subfolder, then the application folder,
    // then the user data root. The file therefore lies one level below the application folder.
    EXPECT_EQ(GetWindowStatePath(GetApplicationFolder()).parent_path().parent_path().parent_path(), GetUserDataRoot());
    // The test itself creates neither folder, so if one exists, something has written to the wrong
    // place.
    EXPECT_FALSE(fs::exists(temp / "config"));
    EXPECT_FALSE(fs::exists(temp / "home"));
}

TEST_F(PluginProcessorAdapterTest, LatencyAndStateNotices) {
    ProbeAdapter adapter;
    CountingListener listener;
    adapter.addListener(&listener);

    // JUCE informs listeners only when the number differs, whereas the adapter sends its notice
    // every time. That makes one notice for this call and two for the next, three in all.
    adapter.SetLatencySamples(adapter.getLatencySamples());
    EXPECT_EQ(listener.latencyNotices, 1); // unchanged: our own notice only

    adapter.SetLatencySamples(adapter.getLatencySamples() + 128);
    EXPECT_EQ(listener.latencyNotices, 3); // JUCE's for the change, then ours

    // The state notice must carry only its own flag; with the latency flag set as well,
    // latencyNotices would rise to 4.
    adapter.NotifyStateChanged();
    EXPECT_EQ(listener.stateNotices, 1);
    EXPECT_EQ(listener.latencyNotices, 3);
    // The listener is destroyed before the adapter, which must not keep a pointer to it.
    adapter.removeListener(&listener);
}

TEST_F(PluginProcessorAdapterTest, TransportAndWrapperQueries) {
    ProbeAdapter adapter;
    // With no play head set, the adapter falls back to 120 beats per minute and a stopped
    // transport.
    EXPECT_EQ(adapter.GetHostBpm(), 120.0);
    EXPECT_FALSE(adapter.IsHostPlaying());
    EXPECT_FALSE(adapter.IsStandalone());
    adapter.ShowAudioSettings(); // not standalone: nothing

    FixedPlayHead playHead;
    adapter.setPlayHead(&playHead);
    EXPECT_EQ(adapter.GetHostBpm(), 97.5);
    EXPECT_TRUE(adapter.IsHostPlaying());
    adapter.setPlayHead(nullptr);

    // Stores the two numbers without preparing playback, which is enough for the queries below.
    adapter.setRateAndBufferSizeDetails(44100.0, 512);
    EXPECT_EQ(adapter.GetSampleRate(), 44100.0);
    EXPECT_EQ(adapter.GetBlockSize(), 512);
}

TEST_F(PluginProcessorAdapterTest, StandaloneWrapperWithoutHolder) {
    // As JUCE's standalone wrapper creates it.
    const auto previous = juce::PluginHostType::jucePlugInClientCurrentWrapperType;
    auto processor = juce::createPluginFilterOfType(juce::AudioProcessor::wrapperType_Standalone);
    // createPluginFilterOfType leaves JUCE's process-wide wrapper type at standalone. Putting the
    // old value back keeps later tests in this process from seeing it.
    juce::PluginHostType::jucePlugInClientCurrentWrapperType = previous;

    auto* adapter = dynamic_cast<PluginProcessorAdapter*>(processor.get());
    ASSERT_NE(adapter, nullptr);
    EXPECT_TRUE(adapter->IsStandalone());
    EXPECT_EQ(adapter->GetHostBpm(), 120.0);
    EXPECT_FALSE(adapter->IsHostPlaying());
    // No wrapper window exists: from either thread this finds nothing to open.
    adapter->ShowAudioSettings();
    // The call off the message thread may leave work queued there. Pump runs that work while the
    // adapter still exists.
    std::thread([&] { adapter->ShowAudioSettings(); }).join();
    Pump();

    // Destroyed through the host interface, the whole adapter goes.
    processor.release();
    // The released pointer gets a single owner again, so the object is deleted exactly once.
    // Deleting it through IPluginHost relies on that interface having a virtual destructor.
    std::unique_ptr<IPluginHost> host(adapter);
}

TEST_F(PluginProcessorAdapterTest, PostedTextsReachTheSenderOnTheMessageThreadInOrder) {
    ProbeAdapter adapter;
    std::vector<std::string> received;
    bool allOnMessageThread = true;
    // The vector and the flag have no lock: they are touched only on the message thread, which is
    // what this test establishes. The flag keeps its first false, so one delivery on a wrong
    // thread is enough to fail.
    adapter.SetUiMessageSender([&](const juce::String& text) {
        allOnMessageThread = allOnMessageThread && juce::MessageManager::existsAndIsCurrentThread();
        received.push_back(text.toStdString());
    });

    // The test body runs on the message thread, where a post calls the sender directly instead of
    // queueing.
    adapter.PostMessageToUi("{\"type\":\"direct\"}");
    ASSERT_EQ(received.size(), 1u); // delivered before the call returned
    EXPECT_EQ(received[0], "{\"type\":\"direct\"}");

    constexpr int kCount = 200;
    std::thread audio([&] {
        for (int i = 0; i < kCount; ++i) {
            // The number shows the order, and the two-byte UTF-8 characters show that the way
            // through juce::String keeps every byte.
            adapter.PostMessageToUi("{\"n\":" + std::to_string(i) + ",\"text\":\"gr\xC3\xBC\xC3\x9F\"}");
        }
    });
    audio.join();
    EXPECT_EQ(received.size(), 1u); // nothing ran off the message thread

    // One direct text and 200 queued ones make 201; received[0] is the direct one, hence the index
    // i + 1 below.
    ASSERT_TRUE(PumpUntil([&] { return received.size() == kCount + 1; }));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(received[i + 1], "{\"n\":" + std::to_string(i) + ",\"text\":\"gr\xC3\xBC\xC3\x9F\"}");
    }
    EXPECT_TRUE(allOnMessageThread);

    // Without a sender the text is dropped.
    adapter.SetUiMessageSender({});
    // The sender is empty now, so this direct call has nobody to deliver to and the count stays at
    // 201.
    adapter.PostMessageToUi("{\"type\":\"lost\"}");
    EXPECT_EQ(received.size(), kCount + 1u);
}

TEST_F(PluginProcessorAdapterTest, SenderMayReplaceItself) {
    ProbeAdapter adapter;
    int calls = 0;
    // The sender empties the adapter's stored sender while it is itself running. The adapter must
    // therefore keep the running callable alive until it returns; otherwise its captures would
    // vanish under it. The second text finds no sender, so calls stays 1.
    adapter.SetUiMessageSender([&](const juce::String&) {
        ++calls;
        adapter.SetUiMessageSender({});
    });
    adapter.InvokeUiCallback("one");
    adapter.InvokeUiCallback("two");
    EXPECT_EQ(calls, 1);
}

TEST_F(PluginProcessorAdapterTest, TextPostedBeforeTheAdapterIsGoneIsDropped) {
    auto adapter = std::make_unique<ProbeAdapter>();
    // Shared with the sender, so the counter stays valid whichever of the two goes first.
    auto delivered = std::make_shared<int>(0);
    adapter->SetUiMessageSender([delivered](const juce::String&) { ++*delivered; });
    // Posted from another thread so that it is queued, and joined so that it is in the queue
    // before the adapter is destroyed.
    std::thread([&] { adapter->PostMessageToUi("{\"type\":\"late\"}"); }).join();
    adapter.reset();

    // The queued text comes up only now. It must notice that its adapter has gone and leave the
    // sender alone.
    Pump();
    EXPECT_EQ(*delivered, 0);
}

TEST_F(PluginProcessorAdapterTest, CallOnMessageThreadRunsLater) {
    ProbeAdapter adapter;
    int runs = 0;
    // Unlike PostMessageToUi, this queues even when called on the message thread, so runs is still
    // 0 right after it. True means the call was accepted, not that it has run.
    EXPECT_TRUE(adapter.CallOnMessageThread([&] { ++runs; }));
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(PumpUntil([&] { return runs == 1; }));
}

TEST_F(PluginProcessorAdapterTest, OpenUrlHandsOnlyWebLinksToTheBrowserWithoutAShell) {
    testing::RecordingProgram xdgOpen(temp / "bin", "xdg-open");
    ScopedEnvironment path("PATH", ((temp / "bin").string() + ":/usr/bin:/bin").c_str());
    ProbeAdapter adapter;

    // If the link went through a shell, the $(...) part would run touch and create the marker
    // file, with $IFS expanding to the blank between command and path. Passed as a plain argument
    // it stays text.
    const std::string url = "https://example.invalid/a$(touch$IFS" + (temp / "marker").string() + ")";
    // The var made from this pointer below takes a counted reference and frees the object.
    auto* message = new juce::DynamicObject();
    message->setProperty("type", "openUrl");
    message->setProperty("url", juce::String(url));
    adapter.HandleUiMessage(juce::JSON::toString(juce::var(message)));
    // Three refusals for three reasons: a scheme in capitals, a scheme that is not for the web,
    // and a url that is a number instead of text.
    for (const char* refused : {R"({"type":"openUrl","url":"HTTPS://example.invalid/"})",
                                R"({"type":"openUrl","url":"file:///etc/passwd"})", R"({"type":"openUrl","url":5})"}) {
        adapter.HandleUiMessage(refused);
    }
    ASSERT_TRUE(xdgOpen.WaitForRuns(1));
    // WaitForRuns can return as soon as the first run is seen. The pause gives a wrongly opened
    // link time to show up as a second run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto runs = xdgOpen.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs.front().arguments, std::vector<std::string>{url});
    EXPECT_FALSE(fs::exists(temp / "marker"));

    // One line for each refused link in the start-up log, none for the opened one.
    const std::string log = testing::ReadFileText(GetStartupLogFile());
    std::size_t refusals = 0;
    // Each search starts one character past the last hit, so every occurrence counts once.
    for (auto at = log.find("[PluginEditor] refused outside URL: "); at != std::string::npos;
         at = log.find("[PluginEditor] refused outside URL: ", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 3u) << log;
}

} // namespace
} // namespace guitarfx
