// The application as a user runs it: a private X server and a JACK server with the dummy driver,
// the program with a fixture page, a close through the window's close button, and the files it
// leaves behind.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <juce_core/juce_core.h>

#include "effects/utility/GainEffect.h"
#include "engine/CompositeEffectDefinition.h"
#include "engine/GraphDefinition.h"
#include "tests/source/XDisplayProbe.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/PrivateSharedMemoryFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/XvfbServer.h"

namespace guitarfx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::ChildProcess;
using testing::ReadFileText;
using testing::WriteFileText;
using testing::RunProgram;
using testing::TempFolder;

#ifdef GUITARFX_APPLICATION
const char* const kApplication = GUITARFX_APPLICATION;
#else
const char* const kApplication = nullptr;
#endif
#ifdef GUITARFX_BINARY_DIR
const char* const kBinaryDir = GUITARFX_BINARY_DIR;
#else
const char* const kBinaryDir = ".";
#endif
const char* const kJackd = "/usr/bin/jackd";
const char* const kJackWait = "/usr/bin/jack_wait";
const char* const kJackLsp = "/usr/bin/jack_lsp";

// Everything the application is waited for gets at most this long: generous, since with every core
// busy and a second copy of the suite running a start-up was seen to take well over 90 s.
constexpr auto kWait = 240s;

// The page: announces itself, and writes what it received into the settings through page
// messages, so the test can read from outside that it arrived.
const char* const kFixturePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tollhaven Guitar fixture page</title></head>
<body style="background:#17202b;color:#e6edf3;font-family:sans-serif;padding:32px">
<h1>Tollhaven Guitar</h1>
<p>End-to-end fixture page.</p>
<p id="status">waiting for state</p>
<script>
const send = (message) => window.IPlugSendMsg(message);
let stateSeen = false;
window.IPlugReceiveData = (text) => {
  const message = JSON.parse(text);
  if (message.type === 'state' && !stateSeen) {
    stateSeen = true;
    document.getElementById('status').textContent = 'state received';
    send({type: 'uiViewStateChanged', viewState: {fixture: 'kept in filterState'}});
    send({type: 'setSetting', key: 'fixture.state',
          value: {standalone: message.environment.standalone, hasMixer: typeof message.mixer === 'object'}});
    send({type: 'runSignalPathTest', frequency: 440, duration: 0.5});
  } else if (message.type === 'signalPathTestResult') {
    document.getElementById('status').textContent = 'signal path test done';
    send({type: 'setSetting', key: 'fixture.signalPathTest', value: message});
  }
};
send({type: 'uiReady'});
</script>
</body></html>
)HTML";

// The saved device set-up the application opens: JACK's "system" ports at the server's rate.
const char* const kPropertiesFile = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"
                 audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>
  </VALUE>
</PROPERTIES>
)XML";

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A JACK server of its own (the dummy driver, no audio hardware), under a name no other test uses,
// in a PrivateSharedMemoryFolder, as is every program that talks to it (Options()): JACK's server
// list and sockets are shared by the whole machine otherwise.
class JackServer {
public:
    bool Start(const fs::path& logFile, const testing::PrivateSharedMemoryFolder& folder) {
        static std::atomic<int> counter{0};
        name = "tollhaven-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        sharedMemory = &folder;
        ChildProcess::Options options = Options();
        // A long client timeout: on a loaded machine the server would otherwise drop the
        // application's client after one slow cycle, and no audio would flow for the rest of the test.
        options.arguments = {kJackd, "--no-realtime", "-t", "10000", "-d", "dummy", "-r", "48000", "-p", "256"};
        options.outputFile = logFile;
        if (!server.Start(options)) {
            WriteFileText(logFile, server.StartError());
            return false;
        }
        // jack_wait --check says whether the server answers (its status is 0 either way).
        ChildProcess::Options check = Options();
        check.arguments = {kJackWait, "--check"};
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (server.WaitForExit(0ms).has_value()) {
                return false;  // its log says why
            }
            if (("\n" + RunProgram(check, kWait).output).find("\nrunning\n") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // The server's process id; -1 when it does not run.
    pid_t Pid() const { return server.Pid(); }

    // The ports the server has now, one per line.
    std::string Ports() const {
        ChildProcess::Options list = Options();
        list.arguments = {kJackLsp};
        return RunProgram(list, kWait).output;
    }

    // What a program that talks to the server starts with: its namespaces and environment.
    ChildProcess::Options Options() const {
        ChildProcess::Options options;
        options.environment = {"JACK_DEFAULT_SERVER=" + name, "JACK_NO_AUDIO_RESERVATION=1", "JACK_NO_START_SERVER=1"};
        options.sharedMemory = sharedMemory;
        return options;
    }

private:
    std::string name;
    const testing::PrivateSharedMemoryFolder* sharedMemory = nullptr;
    ChildProcess server;
};

class ApplicationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (kApplication == nullptr || !fs::exists(kApplication)) {
            GTEST_SKIP() << "the application was not built";
        }
        if (!fs::exists(fs::path(kApplication).parent_path() / "guitarfx-pageview")) {
            GTEST_SKIP() << "the page-view helper was not built (webkit2gtk-4.1 missing)";
        }
        for (const char* program : {testing::XvfbServer::kProgram, kJackd, kJackWait, kJackLsp}) {
            ASSERT_TRUE(fs::exists(program)) << program << " is missing: run scripts/install-deps";
        }

        ASSERT_TRUE(xvfb.Start("1920x1040x24")) << "Xvfb did not start:\n" << xvfb.Output();
        probe = std::make_unique<testing::XDisplayProbe>(xvfb.Display());
        ASSERT_TRUE(probe->Connected());
        if (withAudioServer) {
            sharedMemory.emplace();
            ASSERT_TRUE(sharedMemory->Ready()) << "no private /dev/shm for JACK: " << sharedMemory->Error();
            ASSERT_TRUE(jack.Start(temp / "jackd.log", *sharedMemory))
                << "jackd did not start:\n" << ReadFileText(temp / "jackd.log");
        }

        fs::create_directories(temp / "run");
        ::chmod((temp / "run").c_str(), 0700);
        fs::create_directories(temp / "work");
        WriteFileText(temp / "resources" / "ui" / "index.html", kFixturePage);
        WriteFileText(PropertiesFile(), kPropertiesFile);
        // Too narrow and far taller than the 1920 by 1040 screen.
        WriteFileText(WindowStateFile(), R"({"width": 500, "height": 20000, "maximized": false})");
    }

    void TearDown() override {
        application.Stop();
        if (HasFailure()) {
            std::cerr << "---- application output\n" << ReadFileText(ApplicationLog()) << "----\n";
        }
    }

    // Every user folder the application knows points into the test's temporary folder.
    fs::path ConfigFolder() const { return temp / "config"; }
    fs::path ApplicationFolder() const { return ConfigFolder() / "Tollhaven Guitar"; }
    fs::path PropertiesFile() const { return ApplicationFolder() / "Tollhaven Guitar.settings"; }
    fs::path WindowStateFile() const {
        return ApplicationFolder() / "data" / "v1" / "settings" / "ui" / "window-state.json";
    }
    fs::path AppSettingsFile() const { return ApplicationFolder() / "data" / "v1" / "settings" / "app.json"; }
    fs::path ApplicationLog() const { return temp / "application.log"; }
    fs::path StartupLog() const { return ApplicationFolder() / "logs" / "tollhaven-startup.log"; }

    // Whether most of the window shows the colour (0xRRGGBB, give or take a little).
    bool WindowMostlyShows(unsigned long window, std::uint32_t colour) const {
        const auto picture = probe->Capture(window);
        return picture && picture->CountNear(colour, 3) * 2 > picture->rgb.size() / 3;
    }

    bool StartApplication() { return StartApplication(application, ConfigFolder(), ApplicationLog()); }

    // A copy of the program whose every user folder points into `configFolder`.
    bool StartApplication(ChildProcess& program, const fs::path& configFolder, const fs::path& log) {
        ChildProcess::Options options;
        if (withAudioServer) {
            options = jack.Options();
        } else {
            // No JACK server under a name nobody uses, and an ALSA without any device.
            WriteFileText(temp / "alsa.conf", "");
            options.environment = {"JACK_DEFAULT_SERVER=tollhaven-test-none-" + std::to_string(::getpid()),
                                   "JACK_NO_START_SERVER=1", "ALSA_CONFIG_PATH=" + (temp / "alsa.conf").string()};
        }
        options.arguments = {kApplication};
        const std::vector<std::string> more = {
            "DISPLAY=" + xvfb.Display(),
            "HOME=" + (temp / "home").string(),
            "XDG_CONFIG_HOME=" + configFolder.string(),
            "APPDATA=" + configFolder.string(),
            "XDG_RUNTIME_DIR=" + (temp / "run").string(),
            "TOLLHAVEN_RESOURCE_ROOT=" + (temp / "resources").string(),
            "GDK_BACKEND=x11",
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "NO_AT_BRIDGE=1",
        };
        options.environment.insert(options.environment.end(), more.begin(), more.end());
        options.workingFolder = temp / "work";
        options.outputFile = log;
        if (!program.Start(options)) {
            WriteFileText(log, program.StartError());
            return false;
        }
        return true;
    }

    // A member of app.json, once the page has written it.
    std::optional<json> Setting(const std::string& key) const { return Setting(AppSettingsFile(), key); }
    static std::optional<json> Setting(const fs::path& appSettings, const std::string& key) {
        const auto settings = json::parse(ReadFileText(appSettings), nullptr, false);
        if (!settings.is_object() || !settings.contains(key)) {
            return std::nullopt;
        }
        return settings[key];
    }

    // "filterState" of the properties file, decoded: the controller's host state.
    json SavedHostState() const {
        const auto properties = juce::XmlDocument::parse(juce::File(PropertiesFile().string()));
        const auto* filterState =
            properties != nullptr ? properties->getChildByAttribute("name", "filterState") : nullptr;
        juce::MemoryBlock bytes;
        if (filterState == nullptr || !bytes.fromBase64Encoding(filterState->getStringAttribute("val"))) {
            ADD_FAILURE() << "no \"filterState\" in the properties file:\n" << ReadFileText(PropertiesFile());
            return json::object();
        }
        return json::parse(bytes.toString().toStdString(), nullptr, false);
    }

    // Asks the main window to close, as its close button does, until the program ends (at most
    // kWait). On a loaded machine one request was seen to go unanswered while the program was
    // still starting, so it is sent again to the window that has the title now, as a person would
    // click again.
    std::optional<int> CloseAndWait() {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto window = probe->FindWindow("Tollhaven Guitar")) {
                probe->RequestClose(window->id);
            }
            if (const auto status = application.WaitForExit(5s)) {
                return status;
            }
        }
        return std::nullopt;
    }

    bool withAudioServer = true;
    TempFolder temp;
    // JACK's programs and the application run in it; none without an audio server.
    std::optional<testing::PrivateSharedMemoryFolder> sharedMemory;
    testing::XvfbServer xvfb;
    std::unique_ptr<testing::XDisplayProbe> probe;
    JackServer jack;
    ChildProcess application;
};

// The first process running `programName` for which `wanted` holds, given its /proc folder.
std::optional<pid_t> FindProcess(const std::string& programName, const std::function<bool(const fs::path&)>& wanted) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string commandLine = ReadFileText(entry.path() / "cmdline");
        const std::string program = commandLine.substr(0, commandLine.find('\0'));
        if (fs::path(program).filename() == programName && wanted(entry.path())) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

// The page-view helper a program started: its child running guitarfx-pageview.
std::optional<pid_t> PageViewHelperOf(pid_t parent) {
    return FindProcess("guitarfx-pageview", [parent](const fs::path& process) {
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const std::string stat = ReadFileText(process / "stat");
        const auto close = stat.rfind(')');
        char state = 0;
        long ppid = 0;
        return close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
               ppid == parent;
    });
}

// The fixture page's background, and the explanation's.
constexpr std::uint32_t kPageBackground = 0x17202b;
constexpr std::uint32_t kExplanationBackground = 0x101014;

TEST_F(ApplicationEndToEnd, RunsThePageWithAudioAndKeepsItsFilesOnClose) {
    ASSERT_TRUE(StartApplication());

    // The page announced itself and got the state: it wrote back what it saw.
    std::optional<json> state;
    ASSERT_TRUE(WaitUntil([&] { return (state = Setting("fixture.state")).has_value(); }))
        << "the page never reported a \"state\"";
    EXPECT_EQ((*state)["standalone"], true);
    EXPECT_EQ((*state)["hasMixer"], true);

    // Audio blocks from the device ran through the controller: the test tone went through the
    // mixer at the device's rate.
    std::optional<json> signalPath;
    ASSERT_TRUE(WaitUntil([&] { return (signalPath = Setting("fixture.signalPathTest")).has_value(); }))
        << "no signal-path test result reached the page";
    EXPECT_EQ((*signalPath)["sampleRate"], 48000.0);
    // Half a second of tone at the device's pace; the test may start part-way into a block and a
    // dummy driver's wake-ups jitter, so allow a block or two short of the nominal length.
    EXPECT_GE((*signalPath)["elapsed"].get<double>(), 0.4);
    EXPECT_GT((*signalPath)["inputRMS"].get<double>(), 0.0);

    // The device is the one of the saved set-up: the application's ports sit on our JACK server.
    const std::string ports = jack.Ports();
    EXPECT_NE(ports.find("Tollhaven Guitar:out_1"), std::string::npos) << ports;
    EXPECT_NE(ports.find("Tollhaven Guitar:in_1"), std::string::npos) << ports;

    // The window opened at the stored size, limited to the screen: 500 by 20000 gives 1024 by 1040.
    std::optional<testing::XDisplayProbe::WindowInfo> window;
    ASSERT_TRUE(WaitUntil([&] { return (window = probe->FindWindow("Tollhaven Guitar")).has_value(); }));
    EXPECT_EQ(window->width, 1024);
    EXPECT_EQ(window->height, 1040);

    // For a person to look at: the window as the user sees it.
    const fs::path screenshots = fs::path(kBinaryDir) / "screenshots";
    fs::create_directories(screenshots);
    EXPECT_TRUE(probe->SaveScreenshot(screenshots / "application-main-window.png", window->id));

    // Closing the window ends the program, cleanly and in bounded time.
    const auto status = CloseAndWait();
    ASSERT_TRUE(status.has_value()) << "the application did not end after its window was closed";
    EXPECT_EQ(*status, 0);

    // The window state: the size it had, not maximised.
    const auto windowState = json::parse(ReadFileText(WindowStateFile()), nullptr, false);
    ASSERT_TRUE(windowState.is_object()) << ReadFileText(WindowStateFile());
    EXPECT_EQ(windowState, (json{{"width", 1024}, {"height", 1040}, {"maximized", false}}));

    // The properties file: the processor state with what the page changed, the device set-up.
    const auto properties = juce::XmlDocument::parse(juce::File(PropertiesFile().string()));
    ASSERT_NE(properties, nullptr) << ReadFileText(PropertiesFile());
    const auto hostState = SavedHostState();
    EXPECT_EQ(hostState["version"], 1);
    EXPECT_EQ(hostState["uiViewState"]["fixture"], "kept in filterState");

    const auto* audioSetup = properties->getChildByAttribute("name", "audioSetup");
    ASSERT_NE(audioSetup, nullptr);
    const auto* deviceSetup = audioSetup->getChildByName("DEVICESETUP");
    ASSERT_NE(deviceSetup, nullptr);
    EXPECT_EQ(deviceSetup->getStringAttribute("deviceType"), "JACK");
    EXPECT_NE(properties->getChildByAttribute("name", "shouldMuteInput"), nullptr);
}

TEST_F(ApplicationEndToEnd, MaximisedWindowKeepsItsNormalSizeForTheNextStart) {
    WriteFileText(WindowStateFile(), R"({"width": 1300, "height": 900, "maximized": true})");
    ASSERT_TRUE(StartApplication());

    std::optional<testing::XDisplayProbe::WindowInfo> window;
    ASSERT_TRUE(WaitUntil([&] { return (window = probe->FindWindow("Tollhaven Guitar")).has_value(); }));
    const auto status = CloseAndWait();
    ASSERT_TRUE(status.has_value()) << "the application did not end after its window was closed";
    EXPECT_EQ(*status, 0);

    const auto windowState = json::parse(ReadFileText(WindowStateFile()), nullptr, false);
    EXPECT_EQ(windowState, (json{{"width", 1300}, {"height", 900}, {"maximized", true}})) << windowState.dump();
}

// Closing the audio device is the last step of a close: JACK ends its client's threads by
// cancelling them, and a device that never answers must not cost what the close saves. With the
// JACK server frozen the device cannot close, so whatever is on disk then was written before it.
TEST_F(ApplicationEndToEnd, ClosingSavesEverythingBeforeTheAudioDeviceCloses) {
    ASSERT_TRUE(StartApplication());
    ASSERT_TRUE(WaitUntil([&] { return Setting("fixture.state").has_value(); }))
        << "the page never reported a \"state\"";
    // Neither is in the properties file the test wrote: both come from the close.
    ASSERT_EQ(ReadFileText(PropertiesFile()).find("filterState"), std::string::npos);
    ASSERT_EQ(ReadFileText(PropertiesFile()).find("shouldMuteInput"), std::string::npos);

    const pid_t server = jack.Pid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    struct Thaw {
        pid_t pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw{server};

    const auto written = [&] {
        const auto properties = juce::XmlDocument::parse(juce::File(PropertiesFile().string()));
        return properties != nullptr && properties->getChildByAttribute("name", "filterState") != nullptr &&
               properties->getChildByAttribute("name", "shouldMuteInput") != nullptr;
    };
    bool saved = false;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!saved && std::chrono::steady_clock::now() < deadline) {
        // Asked again now and then, as CloseAndWait does.
        if (const auto window = probe->FindWindow("Tollhaven Guitar")) {
            probe->RequestClose(window->id);
        }
        saved = WaitUntil(written, 5s);
    }
    // Still running: it waits on the frozen server to close the device, after having saved.
    EXPECT_FALSE(application.WaitForExit(0ms).has_value()) << "the program ended with its JACK server frozen";
    ASSERT_TRUE(application.Signal(SIGKILL));
    ASSERT_TRUE(application.WaitForExit(kWait).has_value());
    ASSERT_TRUE(saved) << "the properties file was not written before the device closed:\n"
                       << ReadFileText(PropertiesFile());

    EXPECT_EQ(SavedHostState()["uiViewState"]["fixture"], "kept in filterState");
    const auto properties = juce::XmlDocument::parse(juce::File(PropertiesFile().string()));
    ASSERT_NE(properties, nullptr);
    const auto* audioSetup = properties->getChildByAttribute("name", "audioSetup");
    ASSERT_NE(audioSetup, nullptr) << ReadFileText(PropertiesFile());
    ASSERT_NE(audioSetup->getChildByName("DEVICESETUP"), nullptr);
    EXPECT_EQ(audioSetup->getChildByName("DEVICESETUP")->getStringAttribute("deviceType"), "JACK");
    EXPECT_EQ(json::parse(ReadFileText(WindowStateFile()), nullptr, false),
              (json{{"width", 1024}, {"height", 1040}, {"maximized", false}}));
}

TEST_F(ApplicationEndToEnd, TerminateSignalQuitsLikeTheCloseButton) {
    ASSERT_TRUE(StartApplication());
    ASSERT_TRUE(WaitUntil([&] { return Setting("fixture.state").has_value(); }))
        << "the page never reported a \"state\"";

    // What a session manager sends at log-off.
    ASSERT_TRUE(application.Signal(SIGTERM));
    const auto status = application.WaitForExit(kWait);
    ASSERT_TRUE(status.has_value()) << "the application did not end on SIGTERM";
    EXPECT_EQ(*status, 0);

    EXPECT_EQ(SavedHostState()["uiViewState"]["fixture"], "kept in filterState");
    EXPECT_TRUE(fs::exists(WindowStateFile()));
}

TEST_F(ApplicationEndToEnd, StoppedPageViewIsStartedOnceMoreThenExplained) {
    ASSERT_TRUE(StartApplication());
    ASSERT_TRUE(WaitUntil([&] { return Setting("fixture.state").has_value(); }))
        << "the page never reported a \"state\"";
    std::optional<testing::XDisplayProbe::WindowInfo> window;
    ASSERT_TRUE(WaitUntil([&] { return (window = probe->FindWindow("Tollhaven Guitar")).has_value(); }));
    ASSERT_TRUE(WaitUntil([&] { return WindowMostlyShows(window->id, kPageBackground); })) << "the page is not shown";

    // The first time the helper goes, a new one shows the page again.
    const auto first = PageViewHelperOf(application.Pid());
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    std::optional<pid_t> second;
    ASSERT_TRUE(WaitUntil([&] {
        second = PageViewHelperOf(application.Pid());
        return second.has_value() && *second != *first && WindowMostlyShows(window->id, kPageBackground);
    })) << "the page view was not started again";
    EXPECT_NE(ReadFileText(StartupLog()).find("[PluginEditor] page view stopped: guitarfx-pageview was ended by signal 9"),
              std::string::npos)
        << ReadFileText(StartupLog());

    // The second time, the window explains what happened instead of going blank.
    ASSERT_EQ(::kill(*second, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] {
        const auto picture = probe->Capture(window->id);
        return picture && WindowMostlyShows(window->id, kExplanationBackground) &&
               picture->CountNear(0xeeeeee, 24) > 200;  // its text
    })) << "no explanation was drawn after the page view stopped";
    std::cout << "explanation drawn "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
              << " ms after the page view was killed" << std::endl;
    const fs::path screenshots = fs::path(kBinaryDir) / "screenshots";
    fs::create_directories(screenshots);
    EXPECT_TRUE(probe->SaveScreenshot(screenshots / "application-page-view-stopped.png", window->id));
    EXPECT_FALSE(PageViewHelperOf(application.Pid()).has_value()) << "a third helper was started";
    EXPECT_NE(ReadFileText(StartupLog()).find("[PluginEditor] page view stopped: guitarfx-pageview was ended by "
                                              "signal 9 (Killed), also after one restart; showing the explanation"),
              std::string::npos)
        << ReadFileText(StartupLog());

    // The rest of the program runs on and closes as usual.
    const auto status = CloseAndWait();
    ASSERT_TRUE(status.has_value()) << "the application did not end after its window was closed";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(fs::exists(WindowStateFile()));
}

// What a second start sees of the user folder: every file but the running copy's page-view
// profile, with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> FolderSnapshot(const fs::path& folder) {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
    for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator(); ++entry) {
        const fs::path relative = entry->path().lexically_relative(folder);
        if (*relative.begin() == "pageview") {
            entry.disable_recursion_pending();
            continue;
        }
        if (entry->is_regular_file()) {
            files[relative.string()] = {entry->file_size(), entry->last_write_time()};
        }
    }
    return files;
}

// Two copies on one user folder would each rewrite its settings from their own memory: the second
// start says so, asks the first to come forward and ends without touching the folder.
TEST_F(ApplicationEndToEnd, ASecondStartOnTheSameFolderEndsAndLeavesTheFirstsFilesAlone) {
    ASSERT_TRUE(StartApplication());
    ASSERT_TRUE(WaitUntil([&] { return Setting("fixture.signalPathTest").has_value(); }))
        << "the first copy's page never settled";
    const std::string settingsBefore = ReadFileText(AppSettingsFile());
    auto before = FolderSnapshot(ApplicationFolder());
    before.erase("logs/tollhaven-startup.log");

    ChildProcess second;
    ASSERT_TRUE(StartApplication(second, ConfigFolder(), temp / "second.log"));
    const auto status = second.WaitForExit(kWait);
    ASSERT_TRUE(status.has_value()) << "the second copy kept running:\n" << ReadFileText(temp / "second.log");
    EXPECT_EQ(*status, 1);
    const std::string said = "Tollhaven Guitar is already running with " + ApplicationFolder().string();
    const std::string output = ReadFileText(temp / "second.log");
    EXPECT_NE(output.find(said), std::string::npos) << output;
    EXPECT_EQ(output.find(said), output.rfind(said)) << "said more than once:\n" << output;
    EXPECT_NE(ReadFileText(StartupLog()).find("[Plugin] " + said), std::string::npos) << ReadFileText(StartupLog());

    auto after = FolderSnapshot(ApplicationFolder());
    after.erase("logs/tollhaven-startup.log");
    EXPECT_EQ(ReadFileText(AppSettingsFile()), settingsBefore);
    EXPECT_TRUE(after == before) << "the second copy wrote into the first's folder";

    // The first copy runs on and closes as usual.
    EXPECT_FALSE(application.WaitForExit(0ms).has_value());
    const auto firstStatus = CloseAndWait();
    ASSERT_TRUE(firstStatus.has_value()) << "the first copy did not end after its window was closed";
    EXPECT_EQ(*firstStatus, 0);
}

TEST_F(ApplicationEndToEnd, ALockLeftByAKilledCopyDoesNotBlockTheNextStart) {
    ASSERT_TRUE(StartApplication());
    ASSERT_TRUE(WaitUntil([&] { return Setting("fixture.state").has_value(); }))
        << "the page never reported a \"state\"";
    ASSERT_TRUE(application.Signal(SIGKILL));
    ASSERT_TRUE(application.WaitForExit(kWait).has_value());
    // The killed copy's page view may outlive it for a moment; it holds no lock.
    fs::remove(AppSettingsFile());

    ASSERT_TRUE(StartApplication());
    ASSERT_TRUE(WaitUntil([&] { return Setting("fixture.state").has_value(); }))
        << "the next start did not run:\n" << ReadFileText(ApplicationLog());
    const auto status = CloseAndWait();
    ASSERT_TRUE(status.has_value()) << "the application did not end after its window was closed";
    EXPECT_EQ(*status, 0);
}

// The first session's page stores a post chain that uses a composite 16 levels deep; the second
// page records every error it is sent.
const char* const kChainSettingPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tollhaven Guitar chain page</title></head>
<body style="background:#17202b"><script>
const send = (message) => window.IPlugSendMsg(message);
let asked = false;
window.IPlugReceiveData = (text) => {
  const message = JSON.parse(text);
  if (message.type === 'state' && !asked) {
    asked = true;
    send({type: 'getGlobalChain'});
  } else if (message.type === 'globalChain') {
    const config = message.config;
    const post = config.postChainGraph;
    if (post.nodes.some((node) => node.id === 'extra')) {
      send({type: 'setSetting', key: 'fixture.chain', value: config});
      return;
    }
    post.edges.forEach((edge) => { if (edge.to === '__output__') edge.to = 'extra'; });
    post.nodes.push({id: 'extra', type: 'composite:deep16'});
    post.edges.push({from: 'extra', to: '__output__'});
    send({type: 'setGlobalChain', config: config});
  }
};
send({type: 'uiReady'});
</script></body></html>
)HTML";

const char* const kErrorRecordingPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tollhaven Guitar error page</title></head>
<body style="background:#17202b"><script>
const send = (message) => window.IPlugSendMsg(message);
const errors = [];
let stateSeen = false;
window.IPlugReceiveData = (text) => {
  const message = JSON.parse(text);
  if (message.type === 'error') {
    errors.push(message);
    send({type: 'setSetting', key: 'fixture.errors', value: errors});
  } else if (message.type === 'state' && !stateSeen) {
    stateSeen = true;
    send({type: 'setSetting', key: 'fixture.state', value: true});
  }
};
send({type: 'uiReady'});
</script></body></html>
)HTML";

// The third page records, under a key the restored settings do not hold, the errors it was sent
// and the nodes of the post chain that plays.
const char* const kMendedChainPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tollhaven Guitar mended chain page</title></head>
<body style="background:#17202b"><script>
const send = (message) => window.IPlugSendMsg(message);
const errors = [];
let asked = false;
window.IPlugReceiveData = (text) => {
  const message = JSON.parse(text);
  if (message.type === 'error') {
    errors.push(message);
  } else if (message.type === 'state' && !asked) {
    asked = true;
    send({type: 'getSignalDiagnostics'});
  } else if (message.type === 'signalLevelDiagnostics') {
    const post = message.nodes.filter((node) => node.scope === 'post').map((node) => node.nodeId);
    send({type: 'setSetting', key: 'fixture.mended', value: {errors: errors, postNodes: post}});
  }
};
send({type: 'uiReady'});
</script></body></html>
)HTML";

// A composite in the user's composites folder: one stage of `innerType` between input and output.
void WriteComposite(const fs::path& folder, const std::string& id, const std::string& innerType) {
    CompositeEffectDefinition definition;
    definition.id = id;
    definition.name = id;
    definition.category = "drive";
    definition.innerGraph.nodes = {{.id = kInputNodeId, .type = kInputNodeType},
                                   {.id = "stage", .type = innerType},
                                   {.id = kOutputNodeId, .type = kOutputNodeType}};
    definition.innerGraph.edges = {{.from = kInputNodeId, .to = "stage"}, {.from = "stage", .to = kOutputNodeId}};
    json document;
    to_json(document, definition);
    WriteFileText(folder / (id + ".json"), document.dump());
}

bool PostChainHasExtra(const json& config) {
    const json nodes = config.value("postChainGraph", json::object()).value("nodes", json::array());
    return std::any_of(nodes.begin(), nodes.end(), [](const json& node) { return node.value("id", "") == "extra"; });
}

// A stored chain whose composites were changed by hand after it was stored (one level more below
// the deepest) used to end every later start; the start plays the default post chain, says so once
// in the start-up log and to the page, and runs. The chain stays stored as the user left it, and
// the first start after the composite is mended plays it again.
TEST_F(ApplicationEndToEnd, AStoredChainThatNoLongerBuildsDoesNotStopTheNextStart) {
    // "deepK" holds one "deep(K-1)" and "deep1" a gain stage: a "deep16" node nests 16 levels.
    const fs::path composites = ApplicationFolder() / "data" / "v1" / "composites" / "user";
    for (int level = 2; level <= 16; ++level) {
        WriteComposite(composites, "deep" + std::to_string(level), "composite:deep" + std::to_string(level - 1));
    }
    WriteComposite(composites, "deep1", kGainTypeKey);
    WriteComposite(composites, "deep0", kGainTypeKey);
    WriteFileText(temp / "resources" / "ui" / "index.html", kChainSettingPage);
    ASSERT_TRUE(StartApplication());
    std::optional<json> chain;
    ASSERT_TRUE(WaitUntil([&] { return (chain = Setting("fixture.chain")).has_value(); }))
        << "the page never saw its chain stored";
    EXPECT_TRUE(PostChainHasExtra(*chain));
    auto status = CloseAndWait();
    ASSERT_TRUE(status.has_value()) << "the application did not end after its window was closed";
    ASSERT_EQ(*status, 0);
    const json stored = SavedHostState().value("globalSignalChain", json::object());
    ASSERT_TRUE(PostChainHasExtra(stored));

    // One level more below "deep1", written by hand: "deep16" now nests 17 levels.
    WriteComposite(composites, "deep1", "composite:deep0");
    fs::remove(AppSettingsFile());
    WriteFileText(temp / "resources" / "ui" / "index.html", kErrorRecordingPage);
    ASSERT_TRUE(StartApplication());
    ASSERT_TRUE(WaitUntil([&] { return Setting("fixture.state").has_value(); }))
        << "the second start did not run:\n" << ReadFileText(ApplicationLog());
    // The page hears it once it is ready: it is told before it reports the state.
    const std::optional<json> errors = Setting("fixture.errors");
    ASSERT_TRUE(errors.has_value()) << "the page was never told of the chain";
    std::vector<json> told;
    std::copy_if(errors->begin(), errors->end(), std::back_inserter(told),
                 [](const json& error) { return error.value("message", "") == "Global chain replaced by its default"; });
    ASSERT_EQ(told.size(), 1u) << errors->dump();
    const std::string nested = "composite effects nest more than 16 levels deep (deep16 -> ";
    EXPECT_NE(told[0].value("detail", "").find(nested), std::string::npos) << errors->dump();
    const std::string log = ReadFileText(StartupLog());
    const std::string line = "[Plugin] the global post chain cannot be built: " + nested;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said more than once:\n" << log;

    status = CloseAndWait();
    ASSERT_TRUE(status.has_value()) << "the application did not end after its window was closed";
    ASSERT_EQ(*status, 0);
    const json kept = SavedHostState();
    EXPECT_EQ(kept.value("globalSignalChain", json::object()), stored);
    if (kept.contains("preset") && kept["preset"].contains("globalSignalChain")) {
        EXPECT_EQ(kept["preset"]["globalSignalChain"], stored);
    }

    // Mended: "deep1" holds its gain stage again, and the next start plays the chain unannounced.
    WriteComposite(composites, "deep1", kGainTypeKey);
    fs::remove(AppSettingsFile());
    WriteFileText(temp / "resources" / "ui" / "index.html", kMendedChainPage);
    ASSERT_TRUE(StartApplication());
    std::optional<json> mended;
    ASSERT_TRUE(WaitUntil([&] { return (mended = Setting("fixture.mended")).has_value(); }))
        << "the third start did not run:\n" << ReadFileText(ApplicationLog());
    const json postNodes = mended->value("postNodes", json::array());
    EXPECT_NE(std::find(postNodes.begin(), postNodes.end(), json("extra")), postNodes.end()) << mended->dump();
    const json laterErrors = mended->value("errors", json::array());
    EXPECT_TRUE(std::none_of(laterErrors.begin(), laterErrors.end(), [](const json& error) {
        return error.value("message", "") == "Global chain replaced by its default";
    })) << laterErrors.dump();
    const std::string laterLog = ReadFileText(StartupLog());
    EXPECT_EQ(laterLog.find(line), laterLog.rfind(line)) << "the mended chain fell back again:\n" << laterLog;
    status = CloseAndWait();
    ASSERT_TRUE(status.has_value()) << "the application did not end after its window was closed";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(SavedHostState().value("globalSignalChain", json::object()), stored);
}

TEST_F(ApplicationEndToEnd, CopiesWithDifferentUserFoldersRunSideBySide) {
    const fs::path otherConfig = temp / "other-config";
    WriteFileText(otherConfig / "Tollhaven Guitar" / "Tollhaven Guitar.settings", kPropertiesFile);
    ASSERT_TRUE(StartApplication());
    ASSERT_TRUE(WaitUntil([&] { return Setting("fixture.state").has_value(); }))
        << "the first copy's page never reported a \"state\"";
    // The second starts once the first has opened its device (which comes before its page gets the
    // state): JACK names a client's socket after the client alone, so two programs opening clients
    // of one name at once can take each other's, and a copy started with another was seen to hang
    // opening its device.
    ChildProcess other;
    ASSERT_TRUE(StartApplication(other, otherConfig, temp / "other.log"));

    const fs::path otherSettings = otherConfig / "Tollhaven Guitar" / "data" / "v1" / "settings" / "app.json";
    ASSERT_TRUE(WaitUntil([&] { return Setting(otherSettings, "fixture.state").has_value(); }))
        << "the second copy's page never reported a \"state\":\n" << ReadFileText(temp / "other.log");

    // Both windows bear one title: each copy is ended as a log-off ends it.
    for (ChildProcess* program : {&other, &application}) {
        ASSERT_TRUE(program->Signal(SIGTERM));
        const auto status = program->WaitForExit(kWait);
        ASSERT_TRUE(status.has_value()) << "a copy did not end on SIGTERM";
        EXPECT_EQ(*status, 0);
    }
}

// A first start on a machine without a sound card or JACK server.
class ApplicationWithoutAudioDevice : public ApplicationEndToEnd {
protected:
    ApplicationWithoutAudioDevice() { withAudioServer = false; }
};

TEST_F(ApplicationWithoutAudioDevice, SaysSoOnceAndRunsThePage) {
    ASSERT_TRUE(StartApplication());
    ASSERT_TRUE(WaitUntil([&] { return Setting("fixture.state").has_value(); }))
        << "the page never reported a \"state\"";
    const auto status = CloseAndWait();
    ASSERT_TRUE(status.has_value()) << "the application did not end after its window was closed";
    EXPECT_EQ(*status, 0);

    // One clear line on standard error and in the start-up log; none of libjack's own.
    const std::string output = ReadFileText(ApplicationLog());
    std::vector<std::string> deviceLines;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("no audio device: ") != std::string::npos) {
            deviceLines.push_back(line);
        }
    }
    ASSERT_EQ(deviceLines.size(), 1u) << output;
    EXPECT_NE(deviceLines[0].find("no JACK server is running"), std::string::npos) << deviceLines[0];
    EXPECT_NE(deviceLines[0].find("; start a JACK server or connect a sound card and start again"), std::string::npos)
        << deviceLines[0];
    for (const char* libraryLine : {"Cannot connect to server", "jack server is not running", "JackShmReadWritePtr"}) {
        EXPECT_EQ(output.find(libraryLine), std::string::npos) << output;
    }
    EXPECT_NE(ReadFileText(StartupLog()).find("[Plugin] " + deviceLines[0].substr(deviceLines[0].find("no audio device"))),
              std::string::npos)
        << ReadFileText(StartupLog());
}

TEST(ApplicationWithoutDisplay, SaysSoAndEndsWithoutCreatingAnything) {
    if (kApplication == nullptr || !fs::exists(kApplication)) {
        GTEST_SKIP() << "the application was not built";
    }
    TempFolder temp;
    ChildProcess::Options options;
    options.arguments = {kApplication};
    options.environment = {std::string("DISPLAY=") + testing::kUnservedDisplay, "HOME=" + temp.Path().string(), "XDG_CONFIG_HOME=" + temp.Path().string(),
                           "APPDATA=" + temp.Path().string(), "JACK_NO_START_SERVER=1"};
    options.workingFolder = temp.Path();
    const auto run = RunProgram(options, kWait);
    ASSERT_TRUE(run.status.has_value()) << "the application kept running without a display";
    EXPECT_EQ(*run.status, 1);
    EXPECT_NE(run.output.find("no display"), std::string::npos) << run.output;
    // Neither the processor (its user folders) nor the properties file came into being.
    EXPECT_FALSE(fs::exists(temp / "Tollhaven Guitar"));
}

} // namespace
} // namespace guitarfx
