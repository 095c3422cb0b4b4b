/*
 * Sends preview messages to a real controller and reads back the JSON it posts, for a take still
 * held after an import and for one stored by a save. PreviewRig adds to RiffRig a shortcut that
 * imports and saves in one go, and a look at the guidance click. Each Send drops the earlier
 * replies, so an expectation sees what came after its own message. The tests follow which part
 * plays, when the click starts and stops, and which error a refusal gives.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/controller/RiffTestSupport.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The type and data are set last and win over the caller's members, which can only add further
// fields.
json ImportOf(std::size_t frames, json members = json::object()) {
    members["type"] = "importRiffWav";
    members["data"] = FloatWavBase64({std::vector<float>(frames, 0.25f)}, 48000);
    return members;
}

struct PreviewRig : RiffRig {
    // Saves a held take of `frames` samples and returns its stored take id.
    std::string StoreTake(std::size_t frames, json saveMembers = json::object()) {
        Send(ImportOf(frames));
        saveMembers["type"] = "saveRiffTake";
        Send(saveMembers);
        // value throws on a null document, so a save without a riffSaved reply ends the test here;
        // the empty text covers only a reply that lacks the id.
        return Last("riffSaved").value("takeId", "");
    }
    bool Guidance() const { return controller.IsGuidanceClickActive(); }
};

TEST(RiffPreviewTest, CapturedTakePlaysTheChosenPartAndKeepsTheWhole) {
    PreviewRig rig;
    rig.Send(ImportOf(96000));
    const std::string takeId = rig.Last("riffCaptureStopped")["takeId"];
    rig.Send({{"type", "previewCapturedRiff"}, {"startRatio", 0.5}});
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"previewStarted"});
    EXPECT_EQ(rig.Replies()[0]["id"], takeId);
    EXPECT_EQ(rig.Replies()[0]["title"], "Captured Riff");
    EXPECT_TRUE(rig.Guidance());

    // The last 48000 samples play: still playing after 47000, done after 48000.
    rig.sandbox.host.ClearPostedTexts();
    // 47 blocks of 1000 end one block short of the 48000 frames; the two blocks further down carry
    // playback to 49000, past the end.
    rig.PlayLevel(0.0f, 1000, 47);
    EXPECT_TRUE(rig.sandbox.host.MessagesOfType("previewComplete").empty());
    EXPECT_TRUE(rig.Guidance());
    rig.PlayLevel(0.0f, 1000, 2);
    EXPECT_EQ(rig.sandbox.host.MessagesOfType("previewComplete").size(), 1u);
    EXPECT_FALSE(rig.Guidance()) << "the guidance click ends with the clip";
    // Capture sends a message and so clears the posted ones; it has to come after the
    // previewComplete checks.
    EXPECT_EQ(rig.Capture()["capturedSamples"], 96000);

    rig.Send({{"type", "saveRiffTake"}});
    rig.Send({{"type", "previewCapturedRiff"}});
    EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError("No captured take available yet", "Riff preview")});
}

TEST(RiffPreviewTest, StoredTakePlaysWithItsGuidanceClick) {
    PreviewRig rig;
    const std::string takeId = rig.StoreTake(4800, {{"title", "Stored"}});
    rig.Send({{"type", "previewRiffTake"}, {"takeId", takeId}});
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"previewStarted"});
    EXPECT_EQ(rig.Replies()[0]["id"], takeId);
    EXPECT_EQ(rig.Replies()[0]["title"], "Stored");
    EXPECT_TRUE(rig.Guidance());

    // Without guidance an earlier guidance click stops.
    rig.Send({{"type", "previewRiffTake"}, {"takeId", takeId}, {"enableGuidance", false}});
    EXPECT_EQ(rig.ReplyTypes(), std::vector<std::string>{"previewStarted"});
    EXPECT_FALSE(rig.controller.IsCaptureClickActive());

    // A take recorded without the click gets none.
    const std::string silent = rig.StoreTake(4800, {{"metronomeClickEnabled", false}});
    rig.Send({{"type", "previewRiffTake"}, {"takeId", silent}});
    EXPECT_EQ(rig.ReplyTypes(), std::vector<std::string>{"previewStarted"});
    EXPECT_FALSE(rig.controller.IsCaptureClickActive());

    // A capture's own click is left alone by a preview without guidance.
    rig.Send({{"type", "startRiffCapture"}});
    ASSERT_TRUE(rig.controller.IsCaptureClickActive());
    rig.Send({{"type", "previewRiffTake"}, {"takeId", takeId}, {"enableGuidance", false}});
    // The two queries differ here, which shows that the running click belongs to the capture and
    // not to the preview.
    EXPECT_TRUE(rig.controller.IsCaptureClickActive());
    EXPECT_FALSE(rig.Guidance());
}

TEST(RiffPreviewTest, RefusedPreviewsLeaveNoClickRunning) {
    PreviewRig rig;
    const std::string takeId = rig.StoreTake(4800);
    // Read before the next Send, which drops the riffSaved reply.
    const fs::path file = PathFromUtf8(rig.Last("riffSaved")["path"]);

    ASSERT_TRUE(rig.controller.StartSignalPathTest(440.0, 1.0));
    rig.Send({{"type", "previewRiffTake"}, {"takeId", takeId}});
    EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError("Signal path test is currently running",
                                                         "Demo preview unavailable")});
    EXPECT_FALSE(rig.controller.IsCaptureClickActive());
    rig.Send(ImportOf(480));
    rig.Send({{"type", "previewCapturedRiff"}});
    EXPECT_EQ(rig.Last("error")["detail"], "Signal path test is currently running");
    EXPECT_FALSE(rig.controller.IsCaptureClickActive());
    // 60 blocks of 1000 frames are 1.25 seconds at 48 kHz. While the tone still played, the
    // previews below would be refused because of it and not for their own reasons.
    rig.PlayLevel(0.0f, 1000, 60); // the test tone runs out

    // A stored file that is no WAV passes the checks here and is refused by the preview.
    WriteFileText(file, "not a wav");
    rig.Send({{"type", "previewRiffTake"}, {"takeId", takeId}});
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"error"});
    EXPECT_EQ(rig.Replies()[0]["message"], "Demo preview unavailable");
    EXPECT_FALSE(rig.controller.IsCaptureClickActive());

    // The cases run in order on the same file: it is emptied, then replaced by a folder of its
    // name, then removed altogether. Another order would change what the later cases find.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { rig.Send({{"type", "previewRiffTake"}}); }, "Missing takeId"},
        {[&] { rig.Send({{"type", "previewRiffTake"}, {"takeId", "take-none"}}); }, "Take not found"},
        {[&] {
             WriteFileText(file, "");
             rig.Send({{"type", "previewRiffTake"}, {"takeId", takeId}});
         },
         "Take WAV file is empty"},
        {[&] {
             fs::remove(file);
             fs::create_directories(file);
             rig.Send({{"type", "previewRiffTake"}, {"takeId", takeId}});
         },
         "Unable to open take WAV file"},
        {[&] {
             fs::remove_all(file);
             rig.Send({{"type", "previewRiffTake"}, {"takeId", takeId}});
         },
         "Take WAV file is missing"},
    };
    for (const auto& [act, detail] : cases) {
        act();
        EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError(detail, "Riff preview")}) << detail;
        EXPECT_FALSE(rig.controller.IsCaptureClickActive());
    }
}

} // namespace
} // namespace guitarfx::testing
