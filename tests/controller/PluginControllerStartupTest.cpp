/*
 * Checks what a PluginController does between construction and its first messages: what it creates
 * on disk, which preset it puts in the mixer, and what it tells the host and the page. A test lays
 * out settings and preset files in a temporary folder, builds a controller on a fake host, and
 * calls Initialize where the restore is wanted. Results are then read from the controller's
 * getters, from the host's counters and posted messages, and from the files left behind. The order
 * matters: files come before Initialize, and errors found during start-up are looked for after
 * "uiReady".
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "storage/AppPaths.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedCurrentFolder.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;

// A default-constructed directory_iterator is the end position, so a freshly opened one equals it
// when the folder has no entry. Opening a folder that does not exist throws, so a missing folder
// fails the test instead of passing as empty.
bool FolderIsEmpty(const fs::path& folder) {
    return fs::directory_iterator(folder) == fs::directory_iterator();
}

// Construction and destruction alone must have no outside effect. A host can create an instance
// and drop it again, and that must not touch files, post to the page or leave calls queued for the
// message thread.
TEST(PluginControllerStartup, ConstructedAndDestroyedWithoutInitializeLoadsAndSendsNothing) {
    ControllerSandbox sandbox;
    {
        // The inner scope destroys the controller before the host's counters are read, so anything
        // the destructor sends or writes is caught as well.
        PluginController controller(sandbox.host);
        EXPECT_TRUE(controller.IsStateDirty());
        EXPECT_FALSE(controller.IsUiReady());
        EXPECT_FALSE(controller.GetCurrentPreset().has_value());
        EXPECT_TRUE(controller.GetMixer().GetActivePresetIds().empty());
        for (int i = 0; i < PluginController::kHostParameterCount; ++i)
            EXPECT_EQ(controller.GetHostParameter(i), 0.0) << i;
    }
    EXPECT_TRUE(sandbox.host.PostedTexts().empty());
    EXPECT_EQ(sandbox.host.stateChangeNotices.load(), 0);
    EXPECT_EQ(sandbox.host.latencyNotices.load(), 0);
    EXPECT_EQ(sandbox.host.PendingMessageThreadCalls(), 0u);
    EXPECT_TRUE(FolderIsEmpty(sandbox.temp.Path()));
}

TEST(PluginControllerStartup, InitializeCreatesFoldersAndRestoresTheLastPresetAsTheOnlySlot) {
    ControllerSandbox sandbox;
    // Settings and presets have to be on disk before Initialize, which reads them. The second
    // preset, "rig-b", shows that the choice follows the stored id and that other user presets are
    // not loaded beside it.
    sandbox.WriteAppSettings({{"lastPresetId", "rig-a"}});
    WritePresetFile(sandbox.UserPresets(), "rig-a", MakeChainPreset("rig-a", "Rig A"));
    WritePresetFile(sandbox.UserPresets(), "rig-b", MakeChainPreset("rig-b", "Rig B"));

    PluginController controller(sandbox.host);
    controller.Initialize();

    EXPECT_TRUE(fs::is_directory(sandbox.temp / "Tollhaven Guitar"));
    EXPECT_TRUE(fs::is_directory(GetUserDataRoot()));
    EXPECT_TRUE(fs::is_directory(GetUserDataRoot() / "presets" / "user"));
    EXPECT_TRUE(fs::is_directory(GetUserDataRoot() / "resources"));
    // Two different roots are in play. The controller reports the top folder, while
    // GetUserDataRoot lies deeper, at data/v1 below it, as the path checked at the end of
    // StartsFromDifferentFoldersShareOneUserFolder shows.
    EXPECT_EQ(controller.GetUserDataFolder(), sandbox.temp / "Tollhaven Guitar");
    EXPECT_EQ(controller.GetUserPresetFolder(), GetUserDataRoot() / "presets" / "user");

    // Comparing the whole list checks content and count at once: a second slot would fail here
    // just as a wrong id would.
    EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"rig-a"});
    ASSERT_TRUE(controller.GetCurrentPreset().has_value());
    EXPECT_EQ(controller.GetCurrentPreset()->name, "Rig A");
    EXPECT_EQ(controller.GetActivePresetId(), "rig-a");
    EXPECT_EQ(controller.GetAppSettings().value("lastPresetId", ""), "rig-a");
    EXPECT_TRUE(controller.IsStateDirty());
    // Nothing reaches the page before it reports itself ready.
    EXPECT_TRUE(sandbox.host.PostedTexts().empty());
    // A lower bound, so that a start-up which notifies the host more than once still passes.
    EXPECT_GE(sandbox.host.stateChangeNotices.load(), 1);
}

// Settings nested deeper than any page could store used to end every start in the first "state".
TEST(PluginControllerStartup, SettingsNestedPastTheLimitAreSetAsideAndDefaultsPublished) {
    ControllerSandbox sandbox;
    // Initialize has not run yet, so the test makes the settings folder itself. An ofstream does
    // not create folders, and its failed open would go unnoticed, leaving no settings file to
    // read.
    fs::create_directories(GetAppSettingsPath().parent_path());
    // The brackets balance, 100000 opened and 100000 closed, so the text is well-formed JSON and
    // its depth is the one thing wrong with it. "theme" is an ordinary value placed next to the
    // deep one to see what becomes of it.
    const std::string text = R"({"theme": "dark", "deep": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Initialize reads it.
    std::ofstream(GetAppSettingsPath()) << text;

    PluginController controller(sandbox.host);
    controller.Initialize();
    controller.HandleMessage(R"({"type":"uiReady"})");
    // The tick belongs to the sequence: exactly one "state" is expected from "uiReady" and the
    // tick together, whichever of the two posts it.
    controller.ProcessTimerTick();

    ASSERT_EQ(sandbox.host.MessagesOfType("state").size(), 1u);
    EXPECT_FALSE(controller.GetAppSettings().contains("deep"));
    // The harmless "theme" is gone too: the file is dropped as a whole, not trimmed of its deep
    // member.
    EXPECT_FALSE(controller.GetAppSettings().contains("theme"));
    fs::path aside = GetAppSettingsPath();
    // Appending with += extends the file name, giving "app.json.corrupt" beside the original. The
    // / operator would have named a child of the file instead.
    aside += ".corrupt";
    std::ifstream kept(aside);
    // The file set aside must match byte for byte, so the user's settings can still be recovered
    // by hand.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), text);
}

// What start-up restores for each stored "lastPresetId" and set of preset files.
TEST(PluginControllerStartup, SessionRestoreTable) {
    // Rows are filled in member order, and the last two members default to null so that rows
    // without an error can stop early. A row with an errorMessage also needs an errorDetail,
    // because the detail is then passed to find, which must not get a null pointer.
    struct Case {
        const char* name;
        const char* lastPresetId; // null: not stored
        bool defaultPresetInFactoryFolder;
        const char* expectedSlot; // null: no preset plays
        const char* errorMessage = nullptr; // the one error the page hears after "uiReady", if any
        const char* errorDetail = nullptr;  // a part of its detail
    };
    constexpr const char* kNotRestored = "Last preset could not be restored";
    constexpr const char* kRefused = "Failed to restore last preset";
    // Has to match the stray edge pushed onto the "broken" preset below, from "node1" to "ghost".
    constexpr const char* kDefect = "the edge from \"node1\" to \"ghost\" names no node \"ghost\"";
    const Case cases[] = {
        {"stored id found in the user folder", "rig-a", false, "rig-a"},
        {"no stored id plays the default preset", nullptr, true, "factory-heavy"},
        {"no stored id and no default preset", nullptr, false, nullptr},
        {"stored id of a deleted file plays the default and says so", "gone", true, "factory-heavy", kNotRestored,
         "\"gone\" was not found; \"  big METAL rhythm\t\" plays instead"},
        {"stored id of a deleted file and no default preset", "gone", false, nullptr, kNotRestored,
         "\"gone\" was not found"},
        {"stored id climbing out of the presets folder is not read", "../outside", false, nullptr, kNotRestored,
         "\"../outside\" was not found"},
        {"stored id of a preset whose graph is broken is refused, naming the defect", "broken", false, nullptr,
         kRefused, kDefect},
        {"a refused stored preset gives way to the default", "broken", true, "factory-heavy", kRefused, kDefect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own folder and host, so neither a preset file nor a stored id from an
        // earlier row can influence the next.
        ControllerSandbox sandbox;
        nlohmann::json settings = nlohmann::json::object();
        // For a null id the key is left out of the file altogether, which is the case of a user
        // who has not loaded a preset yet.
        if (c.lastPresetId != nullptr)
            settings["lastPresetId"] = c.lastPresetId;
        sandbox.WriteAppSettings(settings);
        WritePresetFile(sandbox.UserPresets(), "rig-a", MakeChainPreset("rig-a", "Rig A"));
        Preset broken = MakeChainPreset("broken", "Broken");
        // The file itself stays readable; the defect is in the graph, whose edge leads to a node
        // that does not exist. That separates "was not found" from "was refused" in the expected
        // messages.
        broken.graph.edges.push_back({.from = "node1", .to = "ghost"});
        WritePresetFile(sandbox.UserPresets(), "broken", broken);
        // A preset one folder up, which only a path escape could reach.
        WritePresetFile(GetPresetsDirectory(), "outside", MakeChainPreset("outside", "Outside"));
        if (c.defaultPresetInFactoryFolder) {
            // The name has leading blanks and a trailing tab, and the expected detail quotes it
            // unchanged. For the stored id "gone", the slot becomes "factory-heavy" while the
            // message shows the display name "  big METAL rhythm\t", not the id.
            WritePresetFile(sandbox.temp / "resource-root" / "ui" / "presets" / "factory", "factory-heavy",
                            MakeChainPreset("factory-heavy", "  big METAL rhythm\t"));
        }

        PluginController controller(sandbox.host);
        controller.Initialize();

        const std::vector<std::string> slots = controller.GetMixer().GetActivePresetIds();
        // With nothing to play, the slot list, the current preset and the active id must agree. An
        // id left over from the settings, such as "gone", must not remain as the active one.
        if (c.expectedSlot == nullptr) {
            EXPECT_TRUE(slots.empty());
            EXPECT_FALSE(controller.GetCurrentPreset().has_value());
            EXPECT_EQ(controller.GetActivePresetId(), "");
        } else {
            EXPECT_EQ(slots, std::vector<std::string>{c.expectedSlot});
            EXPECT_EQ(controller.GetActivePresetId(), c.expectedSlot);
        }
        // No page listens during Initialize: what it has to say waits for "uiReady".
        EXPECT_TRUE(sandbox.host.MessagesOfType("error").empty());
        controller.HandleMessage(R"({"type": "uiReady"})");
        const std::vector<nlohmann::json> errors = sandbox.host.MessagesOfType("error");
        if (c.errorMessage == nullptr) {
            EXPECT_TRUE(errors.empty());
        } else {
            // One error is expected even when two things happened, a failed restore and a fallback
            // to the default: both are told in the same message.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0]["message"], c.errorMessage);
            EXPECT_NE(errors[0].value("detail", std::string()).find(c.errorDetail), std::string::npos) << errors[0];
        }
    }
}

TEST(PluginControllerStartup, PrepareToPlayReportsLatencyAndResetsTheClickOnlyWhenStandalone) {
    // Both kinds of host run the same steps. The first PrepareToPlay requests a click reset when
    // standalone is true and none when it is false; ReleaseResources requests one in both.
    for (const bool standalone : {true, false}) {
        SCOPED_TRACE(standalone ? "standalone" : "plug-in host");
        ControllerSandbox sandbox;
        sandbox.host.standalone = standalone;
        PluginController controller(sandbox.host);
        controller.ApplyPreset(MakeChainPreset("rig", "Rig", {kGainTypeKey, kDelayTypeKey}));

        controller.PrepareToPlay(48000.0, 256);

        // The preset was applied before this, so a total of one also shows that applying it to an
        // unprepared controller sent no latency notice.
        EXPECT_EQ(sandbox.host.latencyNotices.load(), 1);
        // Compared with the mixer's own figure rather than a fixed number, so the test keeps
        // holding when an effect's latency changes.
        EXPECT_EQ(sandbox.host.lastLatencySamples.load(), controller.GetMixer().GetLatencySamples());
        EXPECT_TRUE(controller.GetMixer().IsPrepared());
        EXPECT_EQ(controller.IsMetronomeClickResetRequested(), standalone);

        controller.ReleaseResources();
        EXPECT_TRUE(controller.IsMetronomeClickResetRequested());
        controller.PrepareToPlay(44100.0, 128);
        // Two in total after the second PrepareToPlay, with its new rate and block size, means
        // that ReleaseResources in between sent no notice of its own.
        EXPECT_EQ(sandbox.host.latencyNotices.load(), 2);
    }
}

// Two starts of the program from different folders, with the same home and no APPDATA: the
// second finds the settings and the preset the first one stored.
TEST(PluginControllerStartup, StartsFromDifferentFoldersShareOneUserFolder) {
    TempFolder temp;
    for (const char* folder : {"first", "second", "home"})
        fs::create_directories(temp / folder);
    ScopedEnvironment appData("APPDATA", nullptr);
    // With this variable and APPDATA both unset, the settings folder is derived from HOME, which
    // is why the file is expected under home/.config at the end.
    ScopedEnvironment xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnvironment home("HOME", (temp / "home").c_str());
    {
        // Everything of the first start lives in this scope. On leaving it the controller goes
        // first, then the host, then the current folder is put back, so the second start can share
        // nothing with it except what is on disk.
        ScopedCurrentFolder here(temp / "first");
        FakePluginHost host;
        PluginController controller(host);
        controller.Initialize();
        controller.HandleMessage(R"({"type": "setSetting", "key": "test.kept", "value": "from the first start"})");
        // The serialized preset is parsed again so that it travels as a JSON object inside the
        // message and not as a quoted text.
        controller.HandleMessage(nlohmann::json{{"type", "savePreset"},
                                                {"name", "Kept Rig"},
                                                {"presetId", "kept-rig"},
                                                {"preset", nlohmann::json::parse(SerializePreset(MakeChainPreset("kept-rig", "Kept Rig")))}}
                                     .dump());
    }
    ScopedCurrentFolder here(temp / "second");
    FakePluginHost host;
    PluginController controller(host);
    controller.Initialize();
    controller.HandleMessage(R"({"type": "uiReady"})");
    controller.ProcessTimerTick();
    controller.HandleMessage(R"({"type": "getPresetList"})");

    const std::vector<nlohmann::json> states = host.MessagesOfType("state");
    ASSERT_FALSE(states.empty());
    // "test.kept" is read as one flat key; the dot does not lead into a nested object.
    EXPECT_EQ(states.back()["appSettings"].value("test.kept", std::string()), "from the first start");
    const std::vector<nlohmann::json> lists = host.MessagesOfType("presetList");
    ASSERT_FALSE(lists.empty());
    bool listed = false;
    // The list may hold other presets as well, so the saved one is searched for instead of being
    // expected at a fixed place.
    for (const nlohmann::json& preset : lists.back()["presets"])
        listed = listed || preset.value("id", std::string()) == "kept-rig";
    EXPECT_TRUE(listed) << lists.back().dump();
    // A path built relative to the current folder would leave files in one of these two.
    EXPECT_TRUE(FolderIsEmpty(temp / "first"));
    EXPECT_TRUE(FolderIsEmpty(temp / "second"));
    EXPECT_TRUE(fs::exists(temp / "home" / ".config" / "Tollhaven Guitar" / "data" / "v1" / "settings" / "app.json"));
}

// A user-data folder that cannot take files (here a regular file stands in its place): the page
// hears it once, at its first "uiReady", and the console has one line.
TEST(PluginControllerStartup, AnUnwritableUserFolderIsReportedOnceAtStartUp) {
    ControllerSandbox sandbox;
    // A regular file at this path keeps any folder from being created there or below it, whatever
    // rights the test runs with; taking away write permission would not stop a privileged user.
    WriteFileText(sandbox.temp / "Tollhaven Guitar", "a file where the folder should be");
    PluginController controller(sandbox.host);
    ::testing::internal::CaptureStderr();
    // Standard error is captured around Initialize alone, so the console line must come from
    // start-up and not from a later message.
    controller.Initialize();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string folder = GetAppSettingsPath().parent_path().string();
    EXPECT_NE(err.find("[Plugin] ERROR: Settings cannot be saved: the folder " + folder + " cannot be written"),
              std::string::npos)
        << err;

    controller.HandleMessage(R"({"type": "uiReady"})");
    // This setting cannot be stored either, yet it must not add a second error; nor must the
    // repeated "uiReady". The comparison below covers the errors of all three messages together.
    controller.HandleMessage(R"({"type": "setSetting", "key": "theme", "value": "light"})");
    controller.HandleMessage(R"({"type": "uiReady"})");
    EXPECT_EQ(sandbox.host.MessagesOfType("error"),
              std::vector<nlohmann::json>{nlohmann::json(
                  {{"type", "error"}, {"message", "Settings cannot be saved"}, {"detail", folder}})});

    // A folder that can be written says nothing.
    ControllerSandbox fine;
    PluginController usual(fine.host);
    usual.Initialize();
    // The counterpart to the case above: the same first "uiReady" with a writable folder, which
    // ties the error to the blocked path.
    usual.HandleMessage(R"({"type": "uiReady"})");
    EXPECT_TRUE(fine.host.MessagesOfType("error").empty());
}

} // namespace
} // namespace guitarfx::testing
