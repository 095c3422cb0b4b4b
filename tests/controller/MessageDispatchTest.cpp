/*
 * Feeds JSON texts to a PluginController through HandleMessage and checks which handler group took
 * each one, what was posted back and what was stored. The MessageDispatch tests cover the way to
 * the handlers: malformed text, failing payloads, the type-to-group table and the nesting limit.
 * The SettingsMessages tests cover messages that change the settings in memory, the settings file
 * and, for some keys, the mixer as well. Each test starts from a fresh ControllerSandbox, which
 * must exist before the controller that is built on its host. Replies are read from the host's
 * list of posted texts, which grows until a test clears it.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "platform/JsonNesting.h"
#include "storage/AppPaths.h"
#include "storage/AppSettings.h"
#include "tests/controller/ControllerTestSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Reads the file anew on each call, so a check against it shows what reached the disk and not what
// the controller holds in memory. A missing file gives the parser no text and json::parse throws,
// so tests that expect no save check for the file's existence instead.
json SavedSettings() {
    std::ifstream file(GetAppSettingsPath());
    return json::parse(file);
}

// One controller takes all the inputs in turn and no valid message comes between them, so the
// checks after the loop cover the whole series at once.
TEST(MessageDispatch, MalformedInputIsDroppedWithoutReplyChangeOrException) {
    // Three kinds of input: text that is not strict JSON (a trailing comma or a comment is
    // enough), valid JSON that is not an object, and objects whose type is absent, not a string or
    // not an exact name. "UIReady" and "uiReady " show that names are matched without folding case
    // or trimming spaces.
    const char* inputs[] = {
        "not json",
        "{\"type\": \"uiReady\",}",
        "/* comment */ {\"type\": \"uiReady\"}",
        "[]",
        "[{\"type\": \"uiReady\"}]",
        "5",
        "\"uiReady\"",
        "",
        "{}",
        "{\"type\": \"\"}",
        "{\"type\": 5}",
        "{\"type\": null}",
        "{\"type\": [\"uiReady\"]}",
        "{\"type\": \"UIReady\"}",
        "{\"type\": \"uiReady \"}",
        "{\"type\": \" uiReady\"}",
        "{\"type\": \"openAudioPreferencesNow\"}",
        "{\"type\": \"noSuchMessage\"}",
    };
    ControllerSandbox sandbox;
    PluginController controller(sandbox.host);
    const json settingsBefore = controller.GetAppSettings();
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_NO_THROW(controller.HandleMessage(input));
        EXPECT_FALSE(controller.LastDispatchedGroup().has_value());
    }
    // The tick comes before the checks so that a reply put off to the timer would be in the list
    // too.
    controller.ProcessTimerTick();
    EXPECT_TRUE(sandbox.host.PostedTexts().empty());
    EXPECT_FALSE(controller.IsUiReady());
    EXPECT_EQ(controller.GetAppSettings(), settingsBefore);
    EXPECT_TRUE(controller.GetMixer().IsSignalLevelsEnabled());
    EXPECT_FALSE(controller.GetSignalPathTest().IsActive());
    // A settings file here would mean that one of the inputs caused a save.
    EXPECT_FALSE(fs::exists(GetAppSettingsPath()));
    EXPECT_EQ(sandbox.host.stateChangeNotices.load(), 0);
}

// A payload member of the wrong type ends its message before anything changed, and the page hears
// of it once: the message type and the reason.
TEST(MessageDispatch, AMessageWhoseHandlerFailsIsAnsweredOnceAndChangesNothing) {
    // Each text has a known type and one member of the wrong JSON type, such as the number 5 as a
    // key or the text "440" as a frequency. The type is listed separately because the expected
    // group and the expected error text are both built from it. setSetting appears twice: the
    // first fails on its key, the second on a value that this particular key does not accept.
    const std::pair<const char*, const char*> inputs[] = {
        {"setSetting", "{\"type\": \"setSetting\", \"key\": 5, \"value\": 1}"},
        {"setSetting", "{\"type\": \"setSetting\", \"key\": \"diagnostics.signalLevelsEnabled\", \"value\": \"off\"}"},
        {"runSignalPathTest", "{\"type\": \"runSignalPathTest\", \"frequency\": \"440\"}"},
        {"setSignalDiagnosticsEnabled", "{\"type\": \"setSignalDiagnosticsEnabled\", \"enabled\": \"yes\"}"},
        {"setGlobalChain", "{\"type\": \"setGlobalChain\", \"config\": {\"inputGain\": \"loud\"}}"},
    };
    ControllerSandbox sandbox;
    PluginController controller(sandbox.host);
    const json settingsBefore = controller.GetAppSettings();
    // The chain is compared in its JSON form, so each member that to_json writes takes part in the
    // comparison.
    json chainBefore;
    to_json(chainBefore, controller.GetMixer().GetGlobalChainConfig());
    for (const auto& [type, input] : inputs) {
        SCOPED_TRACE(input);
        // Without this the second input would see two replies, its own and the first one's, and
        // the size check would fail.
        sandbox.host.ClearPostedTexts();
        EXPECT_NO_THROW(controller.HandleMessage(input));
        // A message whose handler fails still counts as dispatched, unlike the malformed inputs
        // above, which leave the group empty.
        EXPECT_EQ(controller.LastDispatchedGroup(), FindMessageGroup(type));
        const std::vector<json> replies = sandbox.host.Messages();
        // This must be an ASSERT: with no reply, replies[0] below would read past the end of an
        // empty vector.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["type"], "error");
        EXPECT_EQ(replies[0]["message"], std::string("Message \"") + type + "\" failed");
        // value() returns the empty default when the member is absent, so a missing reason fails
        // just as an empty one does.
        EXPECT_NE(replies[0].value("detail", ""), "");
    }
    EXPECT_EQ(controller.GetAppSettings(), settingsBefore);
    EXPECT_TRUE(controller.GetMixer().IsSignalLevelsEnabled());
    EXPECT_FALSE(controller.GetSignalPathTest().IsActive());
    EXPECT_FALSE(fs::exists(GetAppSettingsPath()));
    json chainAfter;
    to_json(chainAfter, controller.GetMixer().GetGlobalChainConfig());
    EXPECT_EQ(chainAfter, chainBefore);
}

// Every inbound type with the group that takes it.
std::vector<std::pair<const char*, MessageGroup>> InboundTypes() {
    using G = MessageGroup;
    // Two tests walk this table: one for routing, one for payloads nested too deeply. A new
    // inbound type needs a row here and a higher count in the routing test. The group can't be
    // told from the name: setTheme belongs to Queries while setSetting belongs to Settings, and
    // openAudioPreferences belongs to Library, not Audio.
    return {
        {"requestState", G::Queries}, {"uiReady", G::Queries}, {"getAppInfo", G::Queries},
        {"getGlobalChain", G::Queries}, {"setGlobalChain", G::Queries}, {"getEffectCatalog", G::Queries},
        {"getPresetList", G::Queries}, {"getPresetById", G::Queries}, {"getPresetFolders", G::Queries},
        {"setPresetFolders", G::Queries}, {"getPresetFavorites", G::Queries}, {"setPresetFavorites", G::Queries},
        {"getPresetRatings", G::Queries}, {"setPresetRatings", G::Queries}, {"getSetlists", G::Queries},
        {"setSetlists", G::Queries}, {"getTheme", G::Queries}, {"setTheme", G::Queries},
        {"getSignalDiagnostics", G::Queries}, {"getPerformanceStats", G::Queries}, {"getRiffLibrary", G::Queries},
        {"setRiffLibraryPath", G::Queries},
        {"setSetting", G::Settings}, {"uiSettingsChanged", G::Settings}, {"uiViewStateChanged", G::Settings},
        {"uiVisibility", G::Settings},
        {"setParameter", G::Parameters}, {"setGlobalChainParam", G::Parameters},
        {"loadPreset", G::Presets}, {"savePreset", G::Presets}, {"deletePreset", G::Presets},
        {"loadModel", G::Presets}, {"loadIR", G::Presets}, {"browseModel", G::Presets}, {"browseIR", G::Presets},
        {"requestResourceData", G::Presets},
        {"updateSignalPathNodeParam", G::SignalPath}, {"updateSignalPathNodeBypass", G::SignalPath},
        {"updateNodeResource", G::SignalPath}, {"browseNodeResource", G::SignalPath},
        {"addSignalPathNode", G::SignalPath}, {"splitSignalPathEdge", G::SignalPath},
        {"collapseSignalPathSplit", G::SignalPath}, {"replaceSignalPathNode", G::SignalPath},
        {"reorderSignalPathNode", G::SignalPath}, {"deleteSignalPathNode", G::SignalPath},
        {"setNodeEnabled", G::SignalPath}, {"setNodeParam", G::SignalPath}, {"loadNodeResource", G::SignalPath},
        {"addActivePreset", G::Audio}, {"removeActivePreset", G::Audio}, {"removePreset", G::Audio},
        {"setPresetMix", G::Audio}, {"setPresetPan", G::Audio}, {"setPresetMute", G::Audio},
        {"setPresetSolo", G::Audio}, {"setMasterGain", G::Audio}, {"setLimiterEnabled", G::Audio},
        {"setSignalDiagnosticsEnabled", G::Audio}, {"runSignalPathTest", G::Audio}, {"tuner", G::Audio},
        {"setTunerEnabled", G::Audio}, {"setTunerReference", G::Audio}, {"setInputMode", G::Audio},
        {"setAmpCabState", G::Audio}, {"setAutoLevel", G::Audio}, {"setMetronome", G::Audio},
        {"previewDemoAudio", G::Audio}, {"stopDemoAudio", G::Audio}, {"armRiffCapture", G::Audio},
        {"startRiffCapture", G::Audio}, {"stopRiffCapture", G::Audio}, {"importRiffWav", G::Audio},
        {"trimCapturedRiff", G::Audio}, {"previewRiffTake", G::Audio}, {"previewCapturedRiff", G::Audio},
        {"rerunNamCalibration", G::Library}, {"importRemoteResource", G::Library},
        {"saveLocalLibraryResource", G::Library}, {"updateLibraryResource", G::Library},
        {"browseLibraryResourcePath", G::Library}, {"importToneSharingPack", G::Library},
        {"deleteImportedToneSharingPack", G::Library}, {"previewRemoteResource", G::Library},
        {"cancelPreviewResource", G::Library}, {"saveBlendDefinition", G::Library},
        {"deleteBlendDefinition", G::Library}, {"saveBlendArchive", G::Library}, {"savePresetArchive", G::Library},
        {"saveLibraryArchive", G::Library}, {"saveEffectLayout", G::Library}, {"deleteLayout", G::Library},
        {"exportEffectLayout", G::Library}, {"browseLayoutImage", G::Library}, {"saveLayoutImage", G::Library},
        {"cleanupResourceLibrary", G::Library}, {"saveCompositeDefinition", G::Library},
        {"deleteCompositeDefinition", G::Library}, {"requestCompositeLibrary", G::Library},
        {"enterCompositeEditMode", G::Library}, {"exitCompositeEditMode", G::Library},
        {"openAudioPreferences", G::Library}, {"saveRiffTake", G::Library}, {"loadRiffTakeForEdit", G::Library},
        {"deleteRiff", G::Library}, {"setRiffFavorite", G::Library}, {"markRiffUsed", G::Library},
        {"saveCompositePreset", G::Library}, {"loadCompositePreset", G::Library},
        {"getCompositePresetList", G::Library}, {"removeCompositePreset", G::Library},
    };
}

// Every inbound type reaches its own group and no other; later handlers take their types
// without acting on them yet.
TEST(MessageDispatch, EveryInboundTypeReachesItsGroup) {
    const auto table = InboundTypes();
    // The fixed count catches a row that is lost or added by accident; the loop alone would pass
    // with a shorter table.
    ASSERT_EQ(table.size(), 111u);
    ControllerSandbox sandbox;
    PluginController controller(sandbox.host);
    for (const auto& [type, group] : table) {
        SCOPED_TRACE(type);
        controller.HandleMessage(json{{"type", type}}.dump());
        // The optional is dereferenced on the next line, so an empty one has to end the test here.
        ASSERT_TRUE(controller.LastDispatchedGroup().has_value());
        EXPECT_EQ(*controller.LastDispatchedGroup(), group);
        // The lookup is also asked directly, so that it and the dispatch in HandleMessage can't
        // come to disagree about a type.
        EXPECT_EQ(FindMessageGroup(type), group);
    }
}

// NestedArrays(3) gives "[[[]]]": the depth counts the arrays and the innermost one is empty. It
// builds text and not a json value, so making a very deep payload does not itself recurse.
std::string NestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Copying or writing a payload recurses once per level: a page message nested 200,000 deep used to
// end the process in the handlers that copy a value. Each type gets the deep value under the member
// its handler reads first; afterwards the controller still answers.
TEST(MessageDispatch, MessagesNestedPastTheLimitAreDroppedAndTheControllerAnswersTheNext) {
    const std::map<std::string, std::string> memberOf = {
        {"uiViewStateChanged", "viewState"}, {"uiSettingsChanged", "settings"}, {"addActivePreset", "preset"},
        {"savePreset", "preset"},           {"setGlobalChain", "config"},      {"setPresetFolders", "folders"},
        {"previewDemoAudio", "audio"},      {"saveEffectLayout", "layout"},    {"saveCompositeDefinition", "definition"},
    };
    const std::string deep = NestedArrays(200000);
    ControllerSandbox sandbox;
    PluginController controller(sandbox.host);
    controller.Initialize();
    controller.PrepareToPlay(48000.0, 256);
    // Taken after Initialize, because start-up can normalise settings by itself and that would
    // look like a change made by a message.
    const json settingsBefore = controller.GetAppSettings();
    for (const auto& [type, group] : InboundTypes()) {
        SCOPED_TRACE(type);
        const auto member = memberOf.find(type);
        // Types that are not in the map get the payload under "value", the member that setSetting
        // stores. The message is then joined as text, since dumping a json value this deep would
        // recurse just like the code under test.
        const std::string name = member != memberOf.end() ? member->second : "value";
        // setSetting and setGlobalChainParam read the rest of the message too.
        controller.HandleMessage(std::string(R"({"type":")") + type + R"(","key":"deep","path":"pre.x.y","id":"a",")" +
                                 name + "\":" + deep + "}");
        // The getAppInfo of the previous pass did reach a group, so an empty value here also shows
        // that a dropped message clears the last group and does not leave the old one standing.
        EXPECT_FALSE(controller.LastDispatchedGroup().has_value());
        // Cleared between the two messages, so that the single appInfo counted below can only
        // answer the getAppInfo that follows.
        sandbox.host.ClearPostedTexts();
        controller.HandleMessage(R"({"type":"getAppInfo"})");
        EXPECT_EQ(sandbox.host.MessagesOfType("appInfo").size(), 1u);
    }
    EXPECT_EQ(controller.GetAppSettings(), settingsBefore);

    // At the limit a value is still stored: the message object is the first level.
    const json deepest = json::parse(NestedArrays(kMaxJsonNesting - 1));
    controller.HandleMessage(json{{"type", "setSetting"}, {"key", "deep"}, {"value", deepest}}.dump());
    EXPECT_EQ(controller.GetAppSettings().at("deep"), deepest);
    // One array more than above: the message object plus kMaxJsonNesting arrays is one level past
    // the limit. The whole message is dropped, so the key never appears.
    const json tooDeep = json::parse(NestedArrays(kMaxJsonNesting));
    controller.HandleMessage(json{{"type", "setSetting"}, {"key", "deeper"}, {"value", tooDeep}}.dump());
    EXPECT_FALSE(controller.GetAppSettings().contains("deeper"));
}

// Gives each test its own sandbox and a controller on which Initialize has not been called. What
// the tests see in the settings, the file and the mixer therefore comes from the built-in defaults
// and the messages they send.
class SettingsMessages : public ::testing::Test {
protected:
    // Goes through text, so each message passes the same parsing as one from the page. In the
    // braced lists of the callers, a list of pairs that each start with a string becomes a JSON
    // object and other lists become arrays.
    void Send(const json& message) { controller.HandleMessage(message.dump()); }

    // Must stay ahead of the controller: members are built in this order and destroyed in reverse,
    // so the host is there for as long as the controller that was given it.
    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

// A dot in a key is an ordinary character: "metronome.bpm" is stored as one top-level entry, and
// no "metronome" object with a "bpm" inside is created.
TEST_F(SettingsMessages, SetSettingStoresFlatKeysAndSaves) {
    Send({{"type", "setSetting"}, {"key", "metronome.bpm"}, {"value", 90}});
    Send({{"type", "setSetting"}, {"key", "custom.list"}, {"value", {1, "two", json::object()}}});
    EXPECT_EQ(controller.GetAppSettings().at("metronome.bpm"), 90);
    EXPECT_FALSE(controller.GetAppSettings().contains("metronome"));
    EXPECT_EQ(controller.GetAppSettings().at("custom.list"), json({1, "two", json::object()}));
    // The file is read before any timer tick, so the save has to happen while the message is being
    // handled.
    const json saved = SavedSettings();
    EXPECT_EQ(saved.at("metronome.bpm"), 90);
    EXPECT_FALSE(saved.contains("metronome"));
    // Nothing is published and the state is not marked dirty.
    controller.ProcessTimerTick();
    Send({{"type", "setSetting"}, {"key", "theme"}, {"value", "dark"}});
    EXPECT_FALSE(controller.IsStateDirty());
    EXPECT_TRUE(sandbox.host.PostedTexts().empty());
}

// A null value and an absent one mean different things: null removes the key, absence leaves it
// alone. A handler that read a missing value as null would erase the theme here.
TEST_F(SettingsMessages, SetSettingNullRemovesAndMissingValueOrKeyDoesNothing) {
    Send({{"type", "setSetting"}, {"key", "theme"}, {"value", "dark"}});
    // With the file gone, its reappearance would reveal a save by any of the three messages that
    // follow.
    fs::remove(GetAppSettingsPath());

    Send({{"type", "setSetting"}, {"key", "theme"}});
    Send({{"type", "setSetting"}, {"key", ""}, {"value", 1}});
    Send({{"type", "setSetting"}, {"value", 1}});
    EXPECT_EQ(controller.GetAppSettings().at("theme"), "dark");
    EXPECT_FALSE(fs::exists(GetAppSettingsPath()));

    // This message has to write the file again; without a save, SavedSettings would find nothing
    // to parse and throw.
    Send({{"type", "setSetting"}, {"key", "theme"}, {"value", nullptr}});
    EXPECT_FALSE(controller.GetAppSettings().contains("theme"));
    EXPECT_FALSE(SavedSettings().contains("theme"));
    // Removing a key that is not there still saves and changes nothing else.
    Send({{"type", "setSetting"}, {"key", "absent"}, {"value", nullptr}});
    EXPECT_FALSE(controller.GetAppSettings().contains("absent"));
}

// The mixer is checked straight after each message, with no tick or restart between, because these
// keys have to take effect as well as be stored.
TEST_F(SettingsMessages, InterfaceCalibrationAndDiagnosticsKeysActAtOnce) {
    MultiPresetMixer& mixer = controller.GetMixer();
    // Calibration must start out on, or switching it off below would change nothing and prove
    // nothing.
    ASSERT_TRUE(mixer.IsInterfaceCalibrationEnabled());
    Send({{"type", "setSetting"}, {"key", "audio.interfaceCalibration.enabled"}, {"value", false}});
    EXPECT_FALSE(mixer.IsInterfaceCalibrationEnabled());
    Send({{"type", "setSetting"}, {"key", "audio.interfaceCalibration.referenceDbu"}, {"value", 4.5}});
    EXPECT_DOUBLE_EQ(mixer.GetInterfaceCalibrationReferenceDbu(), 4.5);
    EXPECT_EQ(SavedSettings().at("audio.interfaceCalibration.referenceDbu"), 4.5);

    Send({{"type", "setSetting"}, {"key", "diagnostics.signalLevelsEnabled"}, {"value", false}});
    EXPECT_FALSE(mixer.IsSignalLevelsEnabled());
    EXPECT_EQ(SavedSettings().at("diagnostics.signalLevelsEnabled"), false);
    Send({{"type", "setSignalDiagnosticsEnabled"}, {"enabled", true}});
    EXPECT_TRUE(mixer.IsSignalLevelsEnabled());
    // An absent member reads as false and switches the levels off. That differs from a member of
    // the wrong type, such as "yes", which is answered with an error.
    Send({{"type", "setSignalDiagnosticsEnabled"}});
    EXPECT_FALSE(mixer.IsSignalLevelsEnabled());
    EXPECT_EQ(controller.GetAppSettings().at("diagnostics.signalLevelsEnabled"), false);
}

TEST_F(SettingsMessages, RemovingAnAudioSettingRestoresItsDefaultAtOnce) {
    // The value is a json because the keys take different types: two booleans and a number.
    struct Case {
        const char* key;
        json value;
    };
    const Case cases[] = {
        {"audio.interfaceCalibration.enabled", false},
        {"audio.interfaceCalibration.referenceDbu", 4.5},
        {"diagnostics.signalLevelsEnabled", false},
    };
    MultiPresetMixer& mixer = controller.GetMixer();
    // The expected values come from a default-constructed struct, so the test follows if those
    // defaults change. The default for signal levels is written out below as true.
    const InterfaceCalibrationSettings defaults;
    for (const Case& change : cases) {
        SCOPED_TRACE(change.key);
        // The key has to be set first; removing one that was never there would find the mixer at
        // its defaults anyway.
        Send({{"type", "setSetting"}, {"key", change.key}, {"value", change.value}});
        Send({{"type", "setSetting"}, {"key", change.key}, {"value", nullptr}});
        EXPECT_FALSE(controller.GetAppSettings().contains(change.key));
        EXPECT_EQ(mixer.IsInterfaceCalibrationEnabled(), defaults.enabled);
        EXPECT_DOUBLE_EQ(mixer.GetInterfaceCalibrationReferenceDbu(), defaults.referenceDbu);
        EXPECT_TRUE(mixer.IsSignalLevelsEnabled());
    }
}

// Numbers are accepted as switches: zero is off and anything else is on, negative values included.
// 0.25 guards against cutting the value to an integer first, which would make it 0 and so off.
TEST_F(SettingsMessages, TheDiagnosticsSwitchReadsItsValueAsStartUpDoes) {
    const std::pair<json, bool> cases[] = {
        {false, false}, {true, true}, {0, false}, {1, true}, {0.0, false}, {-3, true}, {0.25, true},
    };
    for (const auto& [value, enabled] : cases) {
        SCOPED_TRACE(value.dump());
        // Puts the switch in the opposite position, so that the next message has to move it. For
        // 0.25 the switch goes off here and must come on again; without this step a message that
        // did nothing could pass.
        Send({{"type", "setSetting"}, {"key", "diagnostics.signalLevelsEnabled"}, {"value", !enabled}});
        Send({{"type", "setSetting"}, {"key", "diagnostics.signalLevelsEnabled"}, {"value", value}});
        EXPECT_EQ(controller.GetMixer().IsSignalLevelsEnabled(), enabled);
        // A JSON number never equals a JSON boolean, so this requires the file to hold a real true
        // or false: 1 and 0.25 are both saved as true.
        EXPECT_EQ(SavedSettings().at("diagnostics.signalLevelsEnabled"), enabled);

        // The same value in the settings file at start-up.
        ControllerSandbox other;
        // Written before Initialize, which is where the controller reads the file. Here the raw
        // value, for example 0.25, stands in the file and has to be read by the same rule as in a
        // message.
        other.WriteAppSettings({{"diagnostics.signalLevelsEnabled", value}});
        PluginController started(other.host);
        started.Initialize();
        EXPECT_EQ(started.GetMixer().IsSignalLevelsEnabled(), enabled);
    }
}

TEST_F(SettingsMessages, UiSettingsAndViewState) {
    Send({{"type", "uiSettingsChanged"}, {"settings", {{"zoom", 1.1}, {"bounds", {1, 2, 3, 4}}}}});
    // Leaves out the bounds on purpose. uiSettings is replaced as a whole and loses them, while
    // uiZoom and uiBounds are updated only when their member is present, so uiBounds keeps 1, 2,
    // 3, 4.
    Send({{"type", "uiSettingsChanged"}, {"settings", {{"zoom", 1.25}}}});
    EXPECT_EQ(controller.GetUiSettings(), json({{"zoom", 1.25}}));
    EXPECT_EQ(controller.GetAppSettings().at("uiZoom"), 1.25);
    EXPECT_EQ(controller.GetAppSettings().at("uiBounds"), json({1, 2, 3, 4}));
    EXPECT_EQ(controller.GetAppSettings().at("uiSettings"), json({{"zoom", 1.25}}));
    EXPECT_EQ(SavedSettings().at("uiZoom"), 1.25);
    EXPECT_EQ(sandbox.host.stateChangeNotices.load(), 2);

    // A settings member that is not an object is skipped without an error, but the theme beside it
    // is still taken. The message therefore counts as a change and brings the third notice.
    Send({{"type", "uiSettingsChanged"}, {"settings", 3}, {"theme", "light"}});
    EXPECT_EQ(controller.GetAppSettings().at("theme"), "light");
    EXPECT_EQ(controller.GetAppSettings().at("uiZoom"), 1.25);
    EXPECT_EQ(controller.GetUiSettings(), json({{"zoom", 1.25}}));
    EXPECT_EQ(sandbox.host.stateChangeNotices.load(), 3);

    // This list becomes a JSON array. A view state must be an object, so the old one stays and the
    // host gets no notice.
    Send({{"type", "uiViewStateChanged"}, {"viewState", {1, 2}}});
    EXPECT_EQ(controller.GetUiViewState(), json::object());
    EXPECT_EQ(sandbox.host.stateChangeNotices.load(), 3);
    // The view state is kept apart from the app settings, yet a change to it still notifies the
    // host.
    Send({{"type", "uiViewStateChanged"}, {"viewState", {{"panel", "mixer"}}}});
    EXPECT_EQ(controller.GetUiViewState(), json({{"panel", "mixer"}}));
    EXPECT_FALSE(controller.GetAppSettings().contains("viewState"));
    EXPECT_EQ(sandbox.host.stateChangeNotices.load(), 4);

    const json before = controller.GetAppSettings();
    Send({{"type", "uiVisibility"}, {"visible", false}});
    EXPECT_EQ(controller.GetAppSettings(), before);
    EXPECT_EQ(sandbox.host.stateChangeNotices.load(), 4);
    // The list was not cleared in this test, so this covers all the messages above.
    EXPECT_TRUE(sandbox.host.PostedTexts().empty());
}

} // namespace
} // namespace guitarfx::testing
