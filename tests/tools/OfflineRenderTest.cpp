/*
 * Renders presets to WAV files through RenderPresetOffline and checks the samples, the error
 * texts, the warnings and the files left behind. The first group builds small presets and inputs
 * with GainPreset and WriteSineWav, so that the expected level can be worked out by hand. The
 * second group takes the example presets from the source tree, copies or edits them in a temporary
 * folder and renders them through Render. Bad input stops a render with an error, while a missing
 * model or an unknown effect only adds a warning.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OfflineRender.h"
#include "effects/dsp/WavData.h"
#include "effects/utility/GainEffect.h"
#include "engine/PresetFile.h"
#include "practice/StereoWavWriter.h"
#include "storage/BinaryFile.h"
#include "storage/FileUtilities.h"
#include "tests/nam/NamTestFiles.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WavBytes.h"

namespace guitarfx {
namespace {

using testing::TempFolder;

// Rate of the sine input. A tenth of a second of it is 4800 frames, which the block and file sizes
// below build on.
constexpr int kRate = 48000;
// A slot at the centre pan reaches each side through cos(pi/4) (constant-power pan law).
const double kCentrePan = std::cos(M_PI / 4.0);

// The smallest useful graph: input, one gain and output in a row. The bad-input test adds a stray
// edge or a second "boost" to it, so the ids matter there.
Preset GainPreset(double gainDb) {
    Preset preset;
    preset.id = "gain-preset";
    preset.name = "Gain";
    GraphNode in{"__input__", "input"};
    GraphNode gain{"boost", kGainTypeKey};
    gain.params["gainDb"] = gainDb;
    GraphNode out{"__output__", "output"};
    preset.graph.nodes = {in, gain, out};
    preset.graph.edges = {{"__input__", "boost"}, {"boost", "__output__"}};
    return preset;
}

// A 220 Hz sine at 0.25 on the left and 0.125 on the right, 0.1 s.
void WriteSineWav(const std::filesystem::path& path) {
    // The left is twice as loud as the right, so swapped or mixed channels show up in the peaks.
    std::vector<float> left(kRate / 10), right(kRate / 10);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const float s = static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / kRate));
        left[i] = 0.25f * s;
        right[i] = 0.125f * s;
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the render that
    // follows then fails for want of its input.
    ASSERT_TRUE(WriteStereoWavFile(path, left, right, kRate));
}

// Largest magnitude of either sign; an empty channel gives 0.
double Peak(const std::vector<double>& channel) {
    double peak = 0.0;
    for (double v : channel) {
        peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

TEST(OfflineRenderTest, GainPresetScalesTheFileAtEveryBlockSize) {
    TempFolder folder;
    ASSERT_TRUE(SavePresetFile(GainPreset(6.0), folder / "gain.json"));
    WriteSineWav(folder / "in.wav");
    // 6 dB is a factor of about 1.995, and the centre pan brings it to about 1.411. The left peak
    // of 0.25 should thus come out near 0.353 and the right one of 0.125 near 0.176.
    const double gain = std::pow(10.0, 6.0 / 20.0) * kCentrePan;

    // 64 divides the 4800 frames evenly, while 256 leaves a last block of 192 and 1000 one of 800.
    // A block of 1 is the smallest allowed.
    for (int block : {1, 64, 256, 1000}) {
        SCOPED_TRACE(block);
        OfflineRenderOptions options{folder / "gain.json", folder / "in.wav", folder / "out.wav", block};
        const OfflineRenderResult result = RenderPresetOffline(options);
        ASSERT_TRUE(result.ok) << result.error;
        // The length must be that of the input, not rounded up to whole blocks.
        EXPECT_EQ(result.frames, kRate / 10);
        EXPECT_DOUBLE_EQ(result.sampleRate, kRate);
        EXPECT_GT(result.RealTimeFraction(), 0.0);

        // Reads the file back instead of relying on the result, so the writing is tested too. Each
        // pass of the loop replaces the output of the one before.
        const std::optional<WavData> out = DecodeWavData(ReadBinaryFile(folder / "out.wav"));
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->channels.size(), 2u);
        ASSERT_EQ(out->channels[0].size(), static_cast<std::size_t>(kRate / 10));
        EXPECT_NEAR(Peak(out->channels[0]), 0.25 * gain, 2e-3);
        EXPECT_NEAR(Peak(out->channels[1]), 0.125 * gain, 2e-3);
        // The reported peak is the louder channel's, here the left one.
        EXPECT_NEAR(result.outputPeak, 0.25 * gain, 2e-3);
    }
}

TEST(OfflineRenderTest, MonoFileFeedsBothSides) {
    TempFolder folder;
    ASSERT_TRUE(SavePresetFile(GainPreset(0.0), folder / "p.json"));
    // 16-bit mono at 44.1 kHz, 4 frames of 0.5 (16384).
    testing::WavBytes wav;
    // Four samples of 2 bytes make the 8 bytes of data. The rate differs from the other tests' 48
    // kHz, so a fixed output rate would be noticed.
    wav.Riff().Fmt(1, 1, 44100, 16).Data(8);
    for (int i = 0; i < 4; ++i) wav.U16(16384);
    wav.WriteTo(folder, "mono.wav");

    // With blocks of 3 the four frames split into 3 and 1, yet the output must hold exactly four.
    const OfflineRenderResult result = RenderPresetOffline({folder / "p.json", folder / "mono.wav", folder / "out.wav", 3});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_DOUBLE_EQ(result.sampleRate, 44100.0);
    const std::optional<WavData> out = DecodeWavData(ReadBinaryFile(folder / "out.wav"));
    ASSERT_TRUE(out.has_value());
    EXPECT_DOUBLE_EQ(out->sampleRate, 44100.0);
    ASSERT_EQ(out->channels.size(), 2u);
    for (const auto& channel : out->channels) {
        ASSERT_EQ(channel.size(), 4u);
        // 16384 / 32768 is 0.5, and at 0 dB only the centre pan acts on it, which leaves about
        // 0.3536 on both sides.
        for (double v : channel) EXPECT_NEAR(v, 0.5 * kCentrePan, 1e-4);
    }
}

TEST(OfflineRenderTest, ClearErrorsForBadInput) {
    TempFolder folder;
    ASSERT_TRUE(SavePresetFile(GainPreset(0.0), folder / "good.json"));
    WriteSineWav(folder / "good.wav");
    // One file is JSON cut off inside a key, the other a RIFF tag with only three bytes after it.
    // Both exist, so they must fail when parsed and not as missing files.
    ASSERT_TRUE(WriteBinaryFile(folder / "bad.json", {'{', '"', 'x'}));
    ASSERT_TRUE(WriteBinaryFile(folder / "bad.wav", {'R', 'I', 'F', 'F', 1, 2, 3}));
    // Graphs that would build as invalid and play silence.
    Preset stray = GainPreset(0.0);
    // An edge to a node that is not in the graph. The preset still saves without complaint, so the
    // render has to find it.
    stray.graph.edges.push_back({"boost", "ghost"});
    ASSERT_TRUE(SavePresetFile(stray, folder / "stray.json"));
    Preset twins = GainPreset(0.0);
    twins.graph.nodes.push_back({"boost", kGainTypeKey});
    ASSERT_TRUE(SavePresetFile(twins, folder / "twins.json"));

    struct Case {
        const char* preset;
        const char* wav;
        int block;
        const char* message;
    };
    // Each row spoils one thing and keeps the rest good, so the message can only come from that
    // one.
    const Case cases[] = {
        {"missing.json", "good.wav", 256, "preset file not found"},
        {"bad.json", "good.wav", 256, "not a valid preset document"},
        {"good.json", "missing.wav", 256, "input WAV file not found"},
        {"good.json", "bad.wav", 256, "not a readable WAV file"},
        {"good.json", "good.wav", 0, "block size must be between 1 and 65536"},
        {"stray.json", "good.wav", 256, "the edge from \"boost\" to \"ghost\" names no node \"ghost\""},
        {"twins.json", "good.wav", 256, "two nodes have the id \"boost\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const OfflineRenderResult result =
            RenderPresetOffline({folder / c.preset, folder / c.wav, folder / "out.wav", c.block});
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
        // No row may create the output, and since all rows share the folder, a file left by an
        // earlier row would show here too.
        EXPECT_FALSE(std::filesystem::exists(folder / "out.wav"));
    }
}

TEST(OfflineRenderTest, UnwritableOutputIsAnError) {
    TempFolder folder;
    ASSERT_TRUE(SavePresetFile(GainPreset(0.0), folder / "p.json"));
    WriteSineWav(folder / "in.wav");
    // On Linux /dev/full can be opened, but writing to it fails as on a full disk, so the error
    // arises in the writing and not in the path.
    const OfflineRenderResult result = RenderPresetOffline({folder / "p.json", folder / "in.wav", "/dev/full", 128});
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("could not write the output WAV file"), std::string::npos);
}

// A render that cannot be written whole (a full disk, here a file-size limit) leaves no partial
// file, and an older output of the same name as it was.
TEST(OfflineRenderTest, AFailedWriteKeepsTheOldOutputAndLeavesNoPartialFile) {
    TempFolder folder;
    ASSERT_TRUE(SavePresetFile(GainPreset(0.0), folder / "p.json"));
    WriteSineWav(folder / "in.wav");
    // The temporary stream is closed at the end of this statement, so the old content is on disk
    // before the size limit begins.
    std::ofstream(folder / "out.wav") << "an earlier render";
    // Declared outside the block so that it outlives the limit, which must have ended before the
    // checks run.
    OfflineRenderResult result;
    {
        // The 0.1 s stereo render needs about 19 KB.
        const testing::FileSizeLimit limit(16 * 1024);
        result = RenderPresetOffline({folder / "p.json", folder / "in.wav", folder / "out.wav", 128});
    }
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("could not write the output WAV file"), std::string::npos);
    std::ifstream old(folder / "out.wav");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "an earlier render");
    // Counts whatever is in the folder, so a temporary file under an unexpected name is caught as
    // well.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        ++entries;
    EXPECT_EQ(entries, 3u) << "preset, input and the old output, nothing else";
}

// Lies in the source tree. Render writes its output beside the preset, so the tests copy or
// rewrite the examples elsewhere and never render them here.
const std::filesystem::path kExamples = std::filesystem::path(GUITARFX_SOURCE_DIR) / "tools/offline-render/examples";

// A missing or broken file makes parse throw, which ends the test with that error.
nlohmann::json ReadJson(const std::filesystem::path& path) { return nlohmann::json::parse(std::ifstream(path)); }

// Makes the folders on the way, so a test can name a new subfolder directly. The stream closes
// before the function returns, and the file is complete for the render that follows.
void WriteJson(const std::filesystem::path& path, const nlohmann::json& document) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << document.dump(2);
}

// Renders beside the preset in blocks of 128 and returns the decoded channels. It returns a value,
// so it can use only EXPECT and not ASSERT; if the output cannot be decoded the result is empty,
// and callers check for two channels before they index it.
std::vector<std::vector<double>> Render(const std::filesystem::path& preset, const std::filesystem::path& input,
                                        std::vector<std::string>* warnings = nullptr) {
    const auto output = preset.parent_path() / "out.wav";
    const OfflineRenderResult result = RenderPresetOffline({preset, input, output, 128});
    EXPECT_TRUE(result.ok) << result.error;
    // Replaces the caller's list instead of adding to it, so one vector can serve several renders
    // in a row.
    if (warnings != nullptr) {
        *warnings = result.warnings;
    }
    const std::optional<WavData> decoded = DecodeWavData(ReadBinaryFile(output));
    return decoded ? decoded->channels : std::vector<std::vector<double>>{};
}

// One warning per line, for the text of a failed check.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Every example renders cleanly once its files sit beside it, as the README tells.
TEST(OfflineRenderExamplesTest, EveryExampleRendersWithoutWarnings) {
    TempFolder folder;
    WriteSineWav(folder / "in.wav");
    // The model goes in under the name the examples use, beside the copies of the presets.
    std::filesystem::copy_file(testing::TestModel("wavenet.nam"), folder / "wavenet.nam");
    int examples = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kExamples)) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        ++examples;
        std::filesystem::copy_file(entry.path(), folder / entry.path().filename());
        std::vector<std::string> warnings;
        const auto out = Render(folder / entry.path().filename(), folder / "in.wav", &warnings);
        EXPECT_TRUE(warnings.empty()) << Joined(warnings);
        ASSERT_EQ(out.size(), 2u);
        double peak = 0.0;
        for (double v : out[0]) {
            peak = std::max(peak, std::fabs(v));
        }
        // Silence would also render without a warning, so the left channel must carry a real
        // signal.
        EXPECT_GT(peak, 0.01);
    }
    // An empty or moved folder would let the loop pass without checking anything.
    EXPECT_GE(examples, 2);
}

// The neural amp's model is heard: without the file the same preset renders differently, and says
// which file it missed.
TEST(OfflineRenderExamplesTest, ModelBesideThePresetIsLoadedAndAMissingOneIsReported) {
    TempFolder folder;
    WriteSineWav(folder / "in.wav");
    // The same preset in two folders, with the model copied to only one of them. Both read the
    // same input, so the model is the only difference between the renders.
    const auto withModel = folder / "with" / "nam-eq-reverb.json";
    const auto withoutModel = folder / "without" / "nam-eq-reverb.json";
    WriteJson(withModel, ReadJson(kExamples / "nam-eq-reverb.json"));
    WriteJson(withoutModel, ReadJson(kExamples / "nam-eq-reverb.json"));
    std::filesystem::copy_file(testing::TestModel("wavenet.nam"), folder / "with" / "wavenet.nam");

    std::vector<std::string> warnings;
    const auto heard = Render(withModel, folder / "in.wav", &warnings);
    EXPECT_TRUE(warnings.empty()) << Joined(warnings);
    const auto missed = Render(withoutModel, folder / "in.wav", &warnings);
    ASSERT_EQ(heard.size(), 2u);
    ASSERT_EQ(missed.size(), 2u);
    // Compares the samples themselves; equal channels would mean that the model had no effect on
    // the sound.
    EXPECT_NE(heard[0], missed[0]);
    ASSERT_EQ(warnings.size(), 1u) << Joined(warnings);
    EXPECT_NE(warnings[0].find("node \"amp\""), std::string::npos) << warnings[0];
    // The warning must give the full path that was tried, in the preset's own folder, and not just
    // the name in the preset.
    EXPECT_NE(warnings[0].find((folder / "without" / "wavenet.nam").string()), std::string::npos) << warnings[0];
}

TEST(OfflineRenderExamplesTest, WarningsNameWhatWasLeftOutAndTheRenderGoesOn) {
    TempFolder folder;
    WriteSineWav(folder / "in.wav");
    // Beside the presets, and once more one folder up, where "../wavenet.nam" would find it.
    std::filesystem::create_directories(folder / "presets");
    std::filesystem::copy_file(testing::TestModel("wavenet.nam"), folder / "presets" / "wavenet.nam");
    std::filesystem::copy_file(testing::TestModel("wavenet.nam"), folder / "wavenet.nam");
    const nlohmann::json example = ReadJson(kExamples / "nam-eq-reverb.json");
    // The edits below reach the nodes by index, so a reordered example has to stop the test here
    // and not edit the wrong node.
    ASSERT_EQ(example["graph"]["nodes"][1]["id"], "amp");
    ASSERT_EQ(example["graph"]["nodes"][2]["id"], "eq");
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so whatever depends on the
        // folder goes into the expected text.
        void (*edit)(nlohmann::json& nodes);
        std::vector<std::string> expected; // one substring per warning line
    };
    const Case cases[] = {
        {"missing model",
         [](nlohmann::json& n) { n[1]["resources"][0]["filePath"] = "gone.nam"; },
         {"node \"amp\": resource not loaded, tried \"" + (folder / "presets" / "gone.nam").string()}},
        {"model outside the preset's folder, not followed",
         [](nlohmann::json& n) { n[1]["resources"][0]["filePath"] = "../wavenet.nam"; },
         {"node \"amp\": resource not loaded, tried \"../wavenet.nam\""}},
        {"no model at all",
         [](nlohmann::json& n) { n[1].erase("resources"); },
         {"node \"amp\": needs a \"nam\" file and names none"}},
        {"unknown type",
         [](nlohmann::json& n) { n[2]["type"] = "eq_from_the_future"; },
         {"node \"eq\": unknown effect type \"eq_from_the_future\", passed through"}},
        {"string and boolean parameters",
         [](nlohmann::json& n) {
             // A string is dropped even when it reads as a number. The expected warnings come in
             // key order, "highGain" before "lowGain", although this line is set first.
             n[2]["params"]["lowGain"] = "-2";
             n[2]["params"]["highGain"] = true;
         },
         {"node \"eq\": parameter \"highGain\" dropped: a boolean, not a number",
          "node \"eq\": parameter \"lowGain\" dropped: a string, not a number"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one edit does not carry over into the next.
        nlohmann::json document = example;
        c.edit(document["graph"]["nodes"]);
        const auto preset = folder / "presets" / "edited.json";
        WriteJson(preset, document);
        std::vector<std::string> warnings;
        const auto out = Render(preset, folder / "in.wav", &warnings);
        EXPECT_EQ(out.size(), 2u) << "rendered all the same";
        // Must hold before the loop below, which pairs each warning with the expected text at the
        // same index. Extra warnings fail here, and so does a different order in the loop.
        ASSERT_EQ(warnings.size(), c.expected.size()) << Joined(warnings);
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_NE(warnings[i].find(c.expected[i]), std::string::npos) << warnings[i];
        }
    }
}

TEST(OfflineRenderExamplesTest, CatalogueListsTypeIdsAndParameterKeys) {
    const std::string catalogue = DescribeEffectCatalog();
    // The pieces pin the exact spacing: the type line starts with the type id, parameters are
    // indented by four spaces with range, default and unit, and choices are numbered from 0. Each
    // piece is searched for on its own, so their order in the catalogue is not checked.
    for (const char* line : {"overdrive  [drive] Overdrive\n", "    drive  0 .. 1, default 0.5 amount\n",
                             "amp_nam_optimized  [amp]", "(needs a \"nam\" file)",
                             "    lowFreq  20 .. 500, default 100 Hz\n", "(0 Room, 1 Chamber, 2 Spring)"}) {
        EXPECT_NE(catalogue.find(line), std::string::npos) << line;
    }
}

} // namespace
} // namespace guitarfx
