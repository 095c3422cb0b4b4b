/*
 * Follows a riff take through import, trim, save and loading for edit, by the messages a page
 * would send and by the files that result. TakeRig holds a take made of a ramp, whose sample
 * values tell their own position, and saves it; ReadWav decodes the written file so that the
 * samples can be checked too. A take must be held before it can be trimmed or saved, and a
 * successful save ends the holding. The failure tests put files or folders in the way and check
 * that the held take survives and that exactly one error is posted.
 */
#include <gtest/gtest.h>

#include <functional>

#include "effects/dsp/WavData.h"
#include "storage/FileUtilities.h"
#include "tests/controller/RiffTestSupport.h"
#include "tests/support/WavBytes.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sample i holds i / length, so the first sample of a part tells where it was cut: position 250 of
// 1000 reads 0.25. The values stay below 1.
std::vector<float> Ramp(std::size_t length) {
    std::vector<float> samples(length);
    for (std::size_t i = 0; i < length; ++i)
        samples[i] = static_cast<float>(i) / static_cast<float>(length);
    return samples;
}

// Each inner vector is one channel. The caller's members become extra fields; type and data are
// set last and win over them.
json Import(const std::vector<std::vector<float>>& channels, unsigned rate, json members = json::object()) {
    members["type"] = "importRiffWav";
    members["data"] = FloatWavBase64(channels, rate);
    return members;
}

// A mono 24-bit PCM file of `frames` samples.
std::string Pcm24Base64(unsigned frames, unsigned rate) {
    WavBytes wav;
    // Format 1 is PCM, here with one channel. A 24-bit sample takes three bytes, so the data chunk
    // announces frames * 3 bytes before the samples follow.
    wav.Riff().Fmt(1, 1, rate, 24).Data(frames * 3);
    // WAV stores the lowest byte first, so 00 00 20 reads as 2097152, which over a full scale of
    // 8388608 gives 0.25.
    for (unsigned i = 0; i < frames; ++i)
        wav.Raw({0x00, 0x00, 0x20}); // 0x200000: a quarter of full scale
    return EncodeBase64(wav.Unsigned());
}

// A file that cannot be decoded gives a default WavData in place of an empty optional, so a
// caller's checks on its fields report the failure.
WavData ReadWav(const fs::path& path) {
    const auto decoded = DecodeWavData(ReadBinaryFile(path));
    return decoded ? *decoded : WavData{};
}

struct TakeRig : RiffRig {
    // Holds an imported take of `frames` ramp samples and returns its id.
    std::string HoldRamp(std::size_t frames, unsigned rate = 48000) {
        // A single channel makes a mono file. The take stays held until a save uses it or another
        // import replaces it.
        Send(Import({Ramp(frames)}, rate));
        return Last("riffCaptureStopped").value("takeId", "");
    }
    // Gives a null JSON when the save was refused. The replies stay readable through Replies and
    // ReplyTypes afterwards, as only the next Send drops them.
    json Save(json members = json::object()) {
        members["type"] = "saveRiffTake";
        Send(members);
        return Last("riffSaved");
    }
};

TEST(RiffTakeTest, ImportHoldsTheFileAtItsOwnRate) {
    TakeRig rig;
    // The host rate differs from the file's 44100, so a take resampled on import would report
    // 144000 samples for its three seconds instead of 132300.
    rig.sandbox.host.sampleRate = 48000.0;
    rig.Send(Import({Ramp(132300)}, 44100));
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"riffCaptureStopped"});
    json stopped = rig.Replies()[0];
    const std::string takeId = stopped["takeId"];
    // rfind from position 0 can match only at the start, which makes it a test for a prefix.
    EXPECT_EQ(takeId.rfind("take-", 0), 0u);
    EXPECT_EQ(stopped["waveformPeaks"].size(), 256u);
    // With the peaks taken out the rest is compared as one document, so a field too many fails the
    // test as surely as a wrong one.
    stopped.erase("waveformPeaks");
    EXPECT_EQ(stopped, json({{"type", "riffCaptureStopped"},
                             {"takeId", takeId},
                             {"bars", 1},
                             {"capturedSamples", 132300},
                             {"sampleRate", 44100.0},
                             {"hasAudio", true},
                             {"tempoBpm", 120.0},
                             {"timeSigNum", 4},
                             {"timeSigDen", 4},
                             {"metronomeClickEnabled", true},
                             {"patternType", "click"},
                             {"source", "import"}}));
    // A tempo of 10 comes back as 30, the lower limit, while bars and patternId come back as sent.
    rig.Send(Import({Ramp(10)}, 44100, {{"bars", 3}, {"tempoBpm", 10}, {"patternId", "funk"}}));
    EXPECT_EQ(rig.Last("riffCaptureStopped")["bars"], 3);
    EXPECT_EQ(rig.Last("riffCaptureStopped")["tempoBpm"], 30.0);
    EXPECT_EQ(rig.Last("riffCaptureStopped")["patternId"], "funk");
    EXPECT_NE(rig.Last("riffCaptureStopped")["takeId"], takeId) << "every import is a new take";
}

TEST(RiffTakeTest, ImportErrorsKeepWhatIsHeld) {
    TakeRig rig;
    // Something has to be held before the refused imports; the last two checks tell whether its id
    // and its 100 samples outlived them.
    const std::string held = rig.HoldRamp(100);
    WavBytes empty;
    // Format 3 is float. The header is complete and the data chunk has a length of zero.
    empty.Riff().Fmt(3, 1, 48000, 32).Data(0);
    const std::pair<json, const char*> cases[] = {
        {{{"type", "importRiffWav"}}, "Dropped WAV data is missing"},
        {{{"type", "importRiffWav"}, {"data", "!!!"}}, "Failed to decode dropped WAV data"},
        {{{"type", "importRiffWav"}, {"data", EncodeBase64({'n', 'o', 'p', 'e'})}},
         "Unsupported WAV file (expected PCM/float WAV)"},
        // The decoder refuses a file without samples.
        {{{"type", "importRiffWav"}, {"data", EncodeBase64(empty.Unsigned())}},
         "Unsupported WAV file (expected PCM/float WAV)"},
    };
    for (const auto& [message, detail] : cases) {
        rig.Send(message);
        EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError(detail)}) << detail;
    }
    EXPECT_EQ(rig.Capture()["takeId"], held);
    EXPECT_EQ(rig.Capture()["capturedSamples"], 100);
}

TEST(RiffTakeTest, TrimKeepsTheChosenPart) {
    // first and length give the samples expected to remain of the 1000 in the ramp.
    struct Case {
        json members;
        std::size_t first, length;
    };
    // Ratios are clamped to 0 and 1, and at least one sample stays. From 0.25 to 0.5 leaves 250
    // samples starting at 250; an end of 0.2 before a start of 0.8 leaves sample 800 alone; a
    // start of 1.0 leaves the last sample, 999.
    const Case cases[] = {
        {{{"startRatio", 0.25}, {"endRatio", 0.5}}, 250, 250},
        {{{"startRatio", 0.8}, {"endRatio", 0.2}}, 800, 1},
        {json::object(), 0, 1000},
        {{{"startRatio", -1}, {"endRatio", 7}}, 0, 1000},
        {{{"startRatio", 1.0}}, 999, 1},
    };
    for (const Case& c : cases) {
        // Each case needs a rig of its own, because the trim changes the held take and the save
        // uses it up.
        TakeRig rig;
        const std::string takeId = rig.HoldRamp(1000);
        json trim = c.members;
        trim["type"] = "trimCapturedRiff";
        rig.Send(trim);
        const json stopped = rig.Last("riffCaptureStopped");
        EXPECT_EQ(stopped["capturedSamples"], c.length) << c.members;
        EXPECT_EQ(stopped["source"], "trim");
        EXPECT_EQ(stopped["takeId"], takeId) << "a trim keeps the take id";
        // The kept samples, read back through a save.
        rig.Save();
        const WavData wav = ReadWav(PathFromUtf8(rig.Last("riffSaved")["path"]));
        // The mono take is written with two channels.
        ASSERT_EQ(wav.channels.size(), 2u);
        ASSERT_EQ(wav.channels[0].size(), c.length);
        // The tolerance is a tenth of the ramp's step of 0.001, so a cut that is one sample off
        // fails.
        EXPECT_NEAR(wav.channels[0][0], static_cast<double>(c.first) / 1000.0, 1e-4) << c.members;
    }
    TakeRig rig;
    // The new rig has imported nothing, so there is no take to trim.
    rig.Send({{"type", "trimCapturedRiff"}});
    EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError("No captured take available to trim")});
}

TEST(RiffTakeTest, SaveMakesANewRiffWithRelativePathsOnDisk) {
    TakeRig rig;
    const std::string takeId = rig.HoldRamp(4800);
    // A bar count of 0 is raised to 1, as the stored take shows further down.
    const json saved = rig.Save({{"title", "My Riff #1"}, {"tags", {"blues"}}, {"bars", 0}, {"tempoBpm", 90}});
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>({"riffSaved", "riffLibraryState"}));
    const std::string riffId = saved["riffId"];
    EXPECT_EQ(riffId.rfind("riff-", 0), 0u);
    // Five characters for "riff-" and 36 for the rest, the length of a UUID written with hyphens.
    EXPECT_EQ(riffId.size(), 5u + 36u);
    EXPECT_EQ(saved["takeId"], takeId);
    // In the file name the space and the # before the 1 leave a single underscore between them.
    const fs::path file = rig.Root() / "takes" / riffId / ("My_Riff_1_" + takeId + ".wav");
    EXPECT_EQ(saved["path"], PathToGenericUtf8(file));
    EXPECT_TRUE(fs::is_regular_file(file));

    const json& riff = saved["library"]["riffs"][0];
    EXPECT_EQ(riff["id"], riffId);
    EXPECT_EQ(riff["title"], "My Riff #1");
    EXPECT_EQ(riff["categories"], json::array());
    EXPECT_EQ(riff["tags"], json({"blues"}));
    EXPECT_EQ(riff["notes"], "");
    EXPECT_EQ(riff["used"], false);
    EXPECT_EQ(riff["favorite"], false);
    EXPECT_EQ(riff["preferredTakeId"], takeId);
    ASSERT_EQ(riff["takes"].size(), 1u);
    const json& take = riff["takes"][0];
    EXPECT_EQ(take["filePath"], PathToUtf8(file)) << "absolute in memory";
    EXPECT_EQ(take["bars"], 1);
    EXPECT_EQ(take["tempoBpm"], 90.0);
    // 4800 samples at 48000 per second.
    EXPECT_EQ(take["durationSec"], 0.1);
    EXPECT_EQ(take["bitsPerSample"], 32) << "an imported take keeps its file's depth";
    EXPECT_EQ(rig.StoredIndex()["riffs"][0]["takes"][0]["filePath"],
              PathToUtf8(fs::path("takes") / riffId / ("My_Riff_1_" + takeId + ".wav")))
        << "relative on disk";
    // The library reaches the page twice, inside riffSaved and as riffLibraryState, and both must
    // agree.
    EXPECT_EQ(rig.Last("riffLibraryState")["library"], saved["library"]);

    // Nothing is held after a save.
    rig.Save();
    EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError("No completed take to save")});

    // The next take joins the riff; without a title the riff is called "New Riff".
    const std::string second = rig.HoldRamp(480);
    // Joining an existing riff changes its title even when the message has none, sets favorite and
    // makes the new take the preferred one. The tags, which the message leaves out, stay.
    rig.Save({{"riffId", riffId}, {"favorite", true}});
    const json joined = rig.Last("riffSaved")["library"]["riffs"][0];
    EXPECT_EQ(joined["title"], "New Riff");
    EXPECT_EQ(joined["favorite"], true);
    EXPECT_EQ(joined["takes"].size(), 2u);
    EXPECT_EQ(joined["preferredTakeId"], second);
    EXPECT_EQ(joined["tags"], json({"blues"}));

    // An empty title names the file "New_Riff" and is stored as it is.
    const std::string third = rig.HoldRamp(48);
    // Without a riffId the save makes a second riff, which stands at index 1 behind the first.
    const json untitled = rig.Save({{"title", ""}});
    EXPECT_EQ(PathFromUtf8(untitled["path"]).filename(), "New_Riff_" + third + ".wav");
    EXPECT_EQ(untitled["library"]["riffs"][1]["title"], "");
}

// A title longer than a file name may be: the file gets a shortened name, the index the whole title.
TEST(RiffTakeTest, ALongTitleIsShortenedInTheFileNameOnly) {
    TakeRig rig;
    // 300 characters are more than the 255 that common file systems allow for one name.
    const std::string title(300, 'a');
    const std::string takeId = rig.HoldRamp(480);
    const json saved = rig.Save({{"title", title}});
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>({"riffSaved", "riffLibraryState"}));
    const fs::path file = PathFromUtf8(saved["path"]);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_LT(file.filename().string().size(), 255u);
    // The take id follows directly after 100 letters, so the cut falls on the title and leaves the
    // part that makes the name unique whole.
    EXPECT_EQ(file.filename().string().rfind(std::string(100, 'a') + "_" + takeId, 0), 0u);
    EXPECT_EQ(saved["library"]["riffs"][0]["title"], title);
    EXPECT_EQ(rig.StoredIndex()["riffs"][0]["title"], title);
}

TEST(RiffTakeTest, TwentyFourBitImportIsSavedAsSixteenBit) {
    TakeRig rig;
    rig.Send({{"type", "importRiffWav"}, {"data", Pcm24Base64(480, 48000)}});
    ASSERT_EQ(rig.Last("riffCaptureStopped")["capturedSamples"], 480);
    const json saved = rig.Save();
    const fs::path file = PathFromUtf8(saved["path"]);
    const WavData wav = ReadWav(file);
    EXPECT_EQ(wav.bitsPerSample, 16);
    EXPECT_EQ(wav.numChannels, 2);
    EXPECT_NEAR(wav.channels[1][0], 0.25, 1e-4) << "the mono file fills both channels";
    // The index records the depth of the imported file, not that of the 16-bit file just written.
    EXPECT_EQ(saved["library"]["riffs"][0]["takes"][0]["bitsPerSample"], 24);
}

TEST(RiffTakeTest, FailedSavesKeepTheTake) {
    TakeRig rig;
    const std::string takeId = rig.HoldRamp(480);
    // The takes folder cannot be made: a file stands in its place.
    WriteFileText(rig.Root() / "takes", "in the way");
    rig.Save();
    EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError("Failed to write WAV file")});
    fs::remove(rig.Root() / "takes");

    // The WAV file can be written, the index cannot: no "riffSaved", the take is kept, the file removed.
    fs::create_directories(rig.IndexFile() / "in-the-way");
    // The second attempt shows that the first did not use up the take: it gives the same error and
    // not the one for having no take.
    for (int attempt = 0; attempt < 2; ++attempt) {
        rig.Save();
        EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError("Failed to save the riff library index")});
    }
    EXPECT_EQ(rig.Capture()["takeId"], takeId);
    EXPECT_EQ(rig.Capture()["complete"], true);
    // Empty folders may stay behind, but no WAV file that the index does not name.
    for (const auto& entry : fs::recursive_directory_iterator(rig.Root() / "takes"))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    EXPECT_EQ(rig.Library()["riffs"], json::array());

    fs::remove_all(rig.IndexFile());
    EXPECT_EQ(rig.Save()["takeId"], takeId) << "once the index can be written the same take saves";
    EXPECT_EQ(rig.Library()["riffs"][0]["takes"].size(), 1u);
}

TEST(RiffTakeTest, EditLoadReadsAStoredTakeUnderANewId) {
    TakeRig rig;
    rig.HoldRamp(960);
    // None of these values is what a plain import reports, so each one seen after the load must
    // have come from the stored take.
    const json saved = rig.Save({{"timeSigNum", 3}, {"bars", 2}, {"patternType", "wood"}, {"metronomeClickEnabled", false}});
    const std::string storedId = saved["takeId"];

    rig.Send({{"type", "loadRiffTakeForEdit"}, {"takeId", storedId}});
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"riffCaptureStopped"});
    const json loaded = rig.Replies()[0];
    EXPECT_EQ(loaded["source"], "editLoad");
    EXPECT_EQ(loaded["originalTakeId"], storedId);
    EXPECT_NE(loaded["takeId"], storedId);
    EXPECT_EQ(loaded["capturedSamples"], 960);
    EXPECT_EQ(loaded["timeSigNum"], 3);
    EXPECT_EQ(loaded["bars"], 2);
    EXPECT_EQ(loaded["patternType"], "wood");
    EXPECT_EQ(loaded["metronomeClickEnabled"], false);

    // Saving it adds a new take; the stored one stays as it was.
    rig.Save({{"riffId", saved["riffId"]}});
    EXPECT_EQ(rig.Last("riffSaved")["library"]["riffs"][0]["takes"].size(), 2u);

    const fs::path file = PathFromUtf8(saved["path"]);
    // The cases build on one another: the file is emptied, filled with text, replaced by a folder
    // and at last removed.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { rig.Send({{"type", "loadRiffTakeForEdit"}}); }, "Missing takeId for edit"},
        {[&] { rig.Send({{"type", "loadRiffTakeForEdit"}, {"takeId", "take-none"}}); }, "Take not found"},
        {[&] {
             WriteFileText(file, "");
             rig.Send({{"type", "loadRiffTakeForEdit"}, {"takeId", storedId}});
         },
         "Take WAV file is empty"},
        {[&] {
             WriteFileText(file, "not a wav");
             rig.Send({{"type", "loadRiffTakeForEdit"}, {"takeId", storedId}});
         },
         "Unable to decode take WAV file"},
        {[&] {
             fs::remove(file);
             fs::create_directories(file);
             rig.Send({{"type", "loadRiffTakeForEdit"}, {"takeId", storedId}});
         },
         "Unable to open take WAV file"},
        {[&] {
             fs::remove_all(file);
             rig.Send({{"type", "loadRiffTakeForEdit"}, {"takeId", storedId}});
         },
         "Take WAV file is missing"},
    };
    for (const auto& [act, detail] : cases) {
        act();
        // The whole list is compared, so a refused load may post its error and nothing else, no
        // riffCaptureStopped either.
        EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError(detail)}) << detail;
    }
}

// The held take keeps the stored take's beat pattern: saved again, the new take clicks as the old
// one did instead of falling back to the metronome's pattern.
TEST(RiffTakeTest, AnEditLoadedTakeKeepsItsBeatPattern) {
    TakeRig rig;
    rig.HoldRamp(480);
    const json saved = rig.Save();
    json index = rig.StoredIndex();
    // The pattern goes straight into the index on disk, so the controller can know it only by
    // reading that file again.
    index["riffs"][0]["takes"][0]["beatPattern"] = "H.L-";
    WriteFileText(rig.IndexFile(), index.dump(2));
    rig.Send({{"type", "getRiffLibrary"}});

    rig.Send({{"type", "loadRiffTakeForEdit"}, {"takeId", saved["takeId"]}});
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"riffCaptureStopped"});
    const json again = rig.Save({{"riffId", saved["riffId"]}});
    const json& takes = again["library"]["riffs"][0]["takes"];
    ASSERT_EQ(takes.size(), 2u);
    // A joined take is appended, so index 1 is the one just saved.
    EXPECT_EQ(takes[1]["id"], again["takeId"]);
    EXPECT_EQ(takes[1]["beatPattern"], "H.L-");
}

} // namespace
} // namespace guitarfx::testing
