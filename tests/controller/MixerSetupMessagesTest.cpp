/*
 * Drives a started controller with JSON page messages and checks how whole mixer set-ups are
 * saved, listed, loaded and removed. Send clears the host's posts, handles one message and returns
 * what was posted, so reply indexes count from that message alone. Some tests write set-up files
 * straight into the folder first and then let a message read them, which separates reading from
 * saving. Results are checked in the replies, in the live mixer, in the files on disk and, for
 * master gain, in the peak of the rendered output.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/CompositePresetFiles.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/FileText.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A started controller with user presets "a" and "b" playing in the mixer.
class MixerSetupMessages : public ::testing::Test {
protected:
    // Adding by id looks the presets up, so their files are written first. The order a, then b is
    // the slot order later checks index into. EXPECT is used because gtest's ASSERT macros return
    // from the function, which a constructor does not allow.
    MixerSetupMessages() {
        WritePresetFile(sandbox.UserPresets(), "a", MakeChainPreset("a", "A"));
        WritePresetFile(sandbox.UserPresets(), "b", MakeChainPreset("b", "B"));
        controller.Initialize();
        EXPECT_TRUE(controller.AddActivePresetById("a"));
        EXPECT_TRUE(controller.AddActivePresetById("b"));
    }

    // Must name the folder the controller itself uses: tests put files here for messages to find,
    // and look here for what a save wrote.
    fs::path Folder() const { return sandbox.temp.Path() / "Tollhaven Guitar" / "composite-presets"; }

    // Posts are read as soon as HandleMessage returns, so a reply sent later, such as on a timer
    // tick, would not be in the result.
    std::vector<json> Send(const json& message) {
        sandbox.host.ClearPostedTexts();
        controller.HandleMessage(message.dump());
        return sandbox.host.Messages();
    }

    // The whole object is compared, so a reply with an additional member fails as well as one with
    // another text.
    static json Error(const std::string& message, const std::string& detail) {
        return {{"type", "error"}, {"message", message}, {"detail", detail}};
    }

    // Declared before the controller, which is built on its host and so must also be destroyed
    // before it.
    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

// The mixer is changed directly, to values other than the defaults, so the listing can only show
// them if the save read the live mixer.
TEST_F(MixerSetupMessages, SaveWritesTheMixerUnderANameAndTimeIdThenLists) {
    MultiPresetMixer& mixer = controller.GetMixer();
    mixer.SetPresetMix("b", 0.25);
    mixer.SetPresetPan("b", -0.5);
    mixer.SetPresetMute("a", true);
    mixer.masterGain.store(0.8);
    mixer.limiterEnabled.store(true);
    const auto before = std::chrono::system_clock::now();
    const std::vector<json> replies = Send({{"type", "saveCompositePreset"}, {"name", "My Rig"}, {"description", "Gig"}});

    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].at("type"), "compositePresetSaved");
    EXPECT_EQ(replies[0].at("name"), "My Rig");
    const std::string id = replies[0].at("id");
    // Cut down to whole seconds like the id's stamp. If the test starts at 100.9 s and the save
    // runs at 101.1 s, the stamp 101 lies within 100 to 105.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    // Drops the seven characters of the prefix and reads the digits after it. An id too short for
    // that throws, which also fails the test.
    const long long stamp = std::stoll(id.substr(std::string("My_Rig_").size()));
    EXPECT_EQ(id.rfind("My_Rig_", 0), 0u);
    EXPECT_GE(stamp, seconds);
    EXPECT_LE(stamp, seconds + 5);
    // An id with capitals is no plain lower-case name: its file carries the id's hash.
    ASSERT_TRUE(fs::exists(GetCompositePresetFilePath(id, Folder())));

    EXPECT_EQ(replies[1].at("type"), "compositePresetList");
    const json& listed = replies[1].at("compositePresets");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("description"), "Gig");
    // A first save gives both times the same value.
    EXPECT_EQ(listed[0].at("createdAt"), listed[0].at("modifiedAt"));
    EXPECT_EQ(listed[0].at("masterGain"), 0.8);
    EXPECT_EQ(listed[0].at("limiterEnabled"), true);
    ASSERT_EQ(listed[0].at("slots").size(), 2u);
    // Slot a was only muted, so its mix and pan are still the values a newly added slot starts
    // with.
    EXPECT_EQ(listed[0].at("slots")[0], json({{"slotId", "a"}, {"presetId", "a"}, {"mix", 1.0}, {"pan", 0.0},
                                              {"mute", true}, {"solo", false}}));
    EXPECT_EQ(listed[0].at("slots")[1].at("mix"), 0.25);
    EXPECT_EQ(listed[0].at("slots")[1].at("pan"), -0.5);
}

// A new set-up whose name reduces to the id of one already stored for that second is saved beside
// it; a later second, or the "-2" the save steps to, holds no earlier file either.
TEST_F(MixerSetupMessages, SaveNeverReplacesAnotherNamesSetUpOfTheSameSecond) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<std::string> stored;
    // Fills 61 seconds from now on, so whichever second the save falls in is already taken, even
    // on a slow run.
    for (long long second = seconds; second <= seconds + 60; ++second) {
        CompositePreset earlier;
        earlier.id = "resource_" + std::to_string(second);
        earlier.name = "ギター";
        ASSERT_TRUE(SaveCompositePresetFile(earlier, Folder()));
        stored.push_back(earlier.id);
    }
    const std::vector<json> replies = Send({{"type", "saveCompositePreset"}, {"name", "ベース"}});
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(replies[0].at("type"), "compositePresetSaved");
    const std::string id = replies[0].at("id");
    EXPECT_EQ(std::count(stored.begin(), stored.end(), id), 0) << id;
    // A save that overwrote one of them would show here as a file with the new name under the old
    // id.
    for (const std::string& earlier : stored) {
        const auto kept = LoadCompositePresetFile(earlier, Folder());
        ASSERT_TRUE(kept) << earlier;
        EXPECT_EQ(kept->name, "ギター") << earlier;
    }
    const auto saved = LoadCompositePresetFile(id, Folder());
    ASSERT_TRUE(saved) << id;
    EXPECT_EQ(saved->name, "ベース");
    // The 61 stored set-ups plus the new one make 62, so none was lost and the new one is listed.
    EXPECT_EQ(replies[1].at("compositePresets").size(), stored.size() + 1);
}

// Each refusal must be the message's only reply, which is why it is compared with a list of
// exactly one.
TEST_F(MixerSetupMessages, ErrorsOfSaveLoadAndRemove) {
    struct Case {
        json message;
        json reply;
    };
    // A missing name is refused before writing, while "a..b" is a name and fails as a file. An
    // empty id counts as missing, not as unknown.
    const Case cases[] = {
        {{{"type", "saveCompositePreset"}}, Error("Save Multi-Rig failed", "A name is required")},
        {{{"type", "saveCompositePreset"}, {"name", "a..b"}}, Error("Save Multi-Rig failed", "Could not write file")},
        {{{"type", "loadCompositePreset"}}, Error("Load Multi-Rig failed", "Missing preset id")},
        {{{"type", "loadCompositePreset"}, {"id", "nothing"}}, Error("Load Multi-Rig failed", "Preset not found: nothing")},
        {{{"type", "removeCompositePreset"}, {"id", ""}}, Error("Remove Multi-Rig failed", "Missing preset id")},
        {{{"type", "removeCompositePreset"}, {"id", "nothing"}},
         Error("Remove Multi-Rig failed", "Preset not found: nothing")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        EXPECT_EQ(Send(c.message), std::vector<json>{c.reply});
    }
    // An unknown set-up leaves the mixer playing as it was.
    EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), (std::vector<std::string>{"a", "b"}));

    // Empties the mixer for the last refusal, so it has to follow the check that both slots are
    // still playing.
    controller.GetMixer().RemoveActivePreset("a");
    controller.GetMixer().RemoveActivePreset("b");
    EXPECT_EQ(Send({{"type", "saveCompositePreset"}, {"name", "Empty"}}),
              std::vector<json>{Error("Save Multi-Rig failed", "No active presets in mixer")});
}

TEST_F(MixerSetupMessages, LoadReplacesTheMixerAndSkipsAPresetThatIsGone) {
    CompositePreset setup{.id = "rig", .name = "Rig", .masterGain = 9.0, .limiterEnabled = true};
    // Slot a is playing but not in the set-up, so it must leave. Slot b is already playing and
    // must take the stored mix and solo. No preset file exists for "gone".
    setup.slots = {{.slotId = "gone", .presetId = "gone"}, {.slotId = "b", .presetId = "b", .mix = 0.5, .solo = true}};
    ASSERT_TRUE(SaveCompositePresetFile(setup, Folder()));
    controller.HandleMessage(R"({"type": "uiReady"})");

    const std::vector<json> replies = Send({{"type", "loadCompositePreset"}, {"id", "rig"}});
    // At least three, since other posts may follow the state.
    ASSERT_GE(replies.size(), 3u);
    EXPECT_EQ(replies[0].at("type"), "error"); // the preset lookup's own report of "gone"
    EXPECT_EQ(replies[1], json({{"type", "compositePresetLoaded"}, {"id", "rig"}, {"name", "Rig"}}));
    EXPECT_EQ(replies[2].at("type"), "state");

    MultiPresetMixer& mixer = controller.GetMixer();
    EXPECT_EQ(mixer.GetActivePresetIds(), std::vector<std::string>{"b"});
    EXPECT_EQ(mixer.GetPresetSlotInfo("b")->mix, 0.5);
    EXPECT_TRUE(mixer.GetPresetSlotInfo("b")->solo);
    // A master gain beyond the mixer's range comes back limited, as the page's setter would.
    EXPECT_DOUBLE_EQ(mixer.masterGain.load(), MaxCompositeMasterGain);
    EXPECT_TRUE(mixer.limiterEnabled.load());
    EXPECT_EQ(replies[2].at("mixer").at("activePresetIds"), json::array({"b"}));
}

// Follows one gain through the mixer, the state, the global chain, the audio and a saved file.
TEST_F(MixerSetupMessages, ALoadedMasterGainAndLimiterAreWhatEveryViewShowsAndOutliveAPresetLoad) {
    controller.PrepareToPlay(48000.0, 256);
    // The fixture's two slots play equal chains, so half their joint peak is what one slot gives.
    // The set-up loaded below has a single slot.
    const double unity = SteadyOutputPeak(controller, 48000.0, 256) / 2.0; // two slots at unity
    ASSERT_GT(unity, 0.1);
    CompositePreset setup{.id = "rig", .name = "Rig", .masterGain = 0.5, .limiterEnabled = true};
    setup.slots = {{.slotId = "a", .presetId = "a"}};
    ASSERT_TRUE(SaveCompositePresetFile(setup, Folder()));
    controller.HandleMessage(R"({"type": "uiReady"})");

    const std::vector<json> replies = Send({{"type", "loadCompositePreset"}, {"id", "rig"}});
    ASSERT_GE(replies.size(), 2u);
    ASSERT_EQ(replies[0].at("type"), "compositePresetLoaded");
    const json& state = replies[1];
    ASSERT_EQ(state.at("type"), "state");
    EXPECT_EQ(state.at("mixer").at("masterGain"), 0.5);
    EXPECT_EQ(state.at("mixer").at("limiterEnabled"), true);
    // The mixer holds a linear factor and the global chain holds decibels: 0.5 is about -6.02 dB.
    const double halfDb = 20.0 * std::log10(0.5);
    EXPECT_NEAR(state.at("globalSignalChain").at("outputGain").get<double>(), halfDb, 1e-9);
    EXPECT_EQ(state.at("globalSignalChain").at("limiterEnabled"), true);
    const json chain = Send({{"type", "getGlobalChain"}}).at(0).at("config");
    EXPECT_NEAR(chain.at("outputGain").get<double>(), halfDb, 1e-9);
    EXPECT_EQ(chain.at("limiterEnabled"), true);
    // With one slot at half gain, a joint peak of 0.8 before the load would give unity 0.4 and now
    // 0.2.
    EXPECT_NEAR(SteadyOutputPeak(controller, 48000.0, 256), unity * 0.5, 1e-3);

    // A preset load keeps them, in what plays and in what a save with the chain writes.
    Send({{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(MakeChainPreset("c", "C")))}});
    EXPECT_NEAR(controller.GetMixer().masterGain.load(), 0.5, 1e-12);
    EXPECT_TRUE(controller.GetMixer().limiterEnabled.load());
    EXPECT_NEAR(SteadyOutputPeak(controller, 48000.0, 256), unity * 0.5, 1e-3);
    // The presetId names the file that is read back next.
    Send({{"type", "savePreset"}, {"name", "With Chain"}, {"presetId", "with-chain"}, {"includeGlobalSignalChain", true}});
    const json saved = json::parse(ReadFileText(sandbox.UserPresets() / "with-chain.json"));
    EXPECT_NEAR(saved.at("globalSignalChain").at("outputGain").get<double>(), halfDb, 1e-9);
    EXPECT_EQ(saved.at("globalSignalChain").at("limiterEnabled"), true);
}

TEST_F(MixerSetupMessages, ListIgnoresOtherFilesAndRemoveWorksOnce) {
    ASSERT_TRUE(SaveCompositePresetFile(CompositePreset{.id = "keep", .name = "Keep"}, Folder()));
    // This and the next file hold valid set-ups and are passed over for their names alone: one
    // ends in capitals, the other lacks ".composite". The third has a fitting name but unreadable
    // content.
    WriteFileText(Folder() / "upper.composite.JSON", CompositePresetToJson(CompositePreset{.id = "upper"}).dump());
    WriteFileText(Folder() / "plain.json", CompositePresetToJson(CompositePreset{.id = "plain"}).dump());
    WriteFileText(Folder() / "broken.composite.json", "{not json");

    const std::vector<json> list = Send({{"type", "getCompositePresetList"}});
    // The unreadable file is skipped silently; an error reply would make this two.
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].at("compositePresets").size(), 1u);
    EXPECT_EQ(list[0].at("compositePresets")[0].at("id"), "keep");

    // A removal answers with the new list, which is empty although three other files are still in
    // the folder.
    const std::vector<json> removed = Send({{"type", "removeCompositePreset"}, {"id", "keep"}});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], json({{"type", "compositePresetList"}, {"compositePresets", json::array()}}));
    EXPECT_EQ(Send({{"type", "removeCompositePreset"}, {"id", "keep"}}),
              std::vector<json>{Error("Remove Multi-Rig failed", "Preset not found: keep")});
}

} // namespace
} // namespace guitarfx::testing
