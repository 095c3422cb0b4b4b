/*
 * Checks the path from settings and kit configuration to click samples in memory. Setting readers
 * pick a value from a current or a legacy key, sample paths are looked up in the resource and app
 * folders, the configuration is parsed into kits, and a kit's files are loaded at the device rate.
 * Each test builds the files it needs in its own temporary folder, because most results depend on
 * which files exist.
 */
#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "practice/MetronomeClickKits.h"
#include "storage/AppSettings.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WavBytes.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A float WAV at the given rate with every channel holding `frames` samples of `value`.
fs::path WriteFloatWav(const TempFolder& folder, const std::string& name, unsigned channels, unsigned rate,
                       unsigned frames, float value = 0.5f) {
    fs::create_directories((folder / name).parent_path());
    WavBytes wav;
    // The data size is in bytes, and a 32-bit sample takes four: 441 stereo frames give 441 * 2 *
    // 4 = 3528.
    wav.Riff().Fmt(3, channels, rate, 32).Data(frames * channels * 4);
    for (unsigned i = 0; i < frames * channels; ++i)
        wav.Float(value);
    return wav.WriteTo(folder, name);
}

void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

TEST(MetronomeSettingsReaders, ClampedNumberTakesKeyThenLegacyThenDefault) {
    struct Case {
        json settings;
        double expected;
    };
    // A value of the wrong type counts as missing, so the search goes on to the legacy key and
    // then the default. A number that is found is clamped to 30..300 and does not fall through:
    // 500 becomes 300 although the default is 120.
    const Case cases[] = {
        {json::object(), 120.0},
        {{{"metronomeBpm", 90}}, 90.0},
        {{{"metronome.bpm", 100}, {"metronomeBpm", 90}}, 100.0},
        {{{"metronome.bpm", "fast"}, {"metronomeBpm", 90}}, 90.0},
        {{{"metronome.bpm", "fast"}}, 120.0},
        {{{"metronome.bpm", 500}}, 300.0},
        {{{"metronome.bpm", 10}}, 30.0},
        {{{"metronome.bpm", true}, {"metronomeBpm", "x"}}, 120.0},
        {json::array({1, 2}), 120.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetClampedSettingNumber(c.settings, "metronome.bpm", "metronomeBpm", 120.0, 30.0, 300.0), c.expected)
            << c.settings.dump();
    // "left" is no number: the pan keeps its default.
    EXPECT_EQ(GetClampedSettingNumber({{"metronome.pan", "left"}}, "metronome.pan", "metronomePan", 0.0, -1.0, 1.0), 0.0);

    // The number 3 is no text, so the legacy key answers. Without a legacy key the result is an
    // empty string.
    EXPECT_EQ(ReadSettingText({{"metronome.clickType", 3}, {"metronomeClickType", "wood"}}, "metronome.clickType",
                              "metronomeClickType"),
              "wood");
    EXPECT_EQ(ReadSettingText({{"metronome.clickType", "drum"}}, "metronome.clickType", "metronomeClickType"), "drum");
    EXPECT_EQ(ReadSettingText({{"metronome.beatPattern", 1}}, "metronome.beatPattern"), "");
}

TEST(MetronomeClickKits, SamplePathsResolveInOrderAndStayInside) {
    TempFolder temp;
    const MetronomeSampleFolders folders{temp / "res", temp / "app"};
    Touch(temp / "res" / "a.wav");
    Touch(temp / "res" / "ui" / "a.wav");
    Touch(temp / "app" / "b.wav");
    Touch(temp / "app" / "ui" / "c.wav");
    Touch(temp / "res" / "c.wav");
    Touch(temp / "outside.wav");

    // The resource folder's ui subfolder comes before the resource folder itself, and both come
    // before the app folder, so c.wav is taken from res although app/ui has one too.
    EXPECT_EQ(ResolveMetronomeSamplePath("a.wav", folders), temp / "res" / "ui" / "a.wav");
    EXPECT_EQ(ResolveMetronomeSamplePath("b.wav", folders), temp / "app" / "b.wav");
    EXPECT_EQ(ResolveMetronomeSamplePath("c.wav", folders), temp / "res" / "c.wav");
    // A name found nowhere comes back unchanged, which a caller can tell from the empty path given
    // for a refused one.
    EXPECT_EQ(ResolveMetronomeSamplePath("none.wav", folders), fs::path("none.wav"));
    EXPECT_EQ(ResolveMetronomeSamplePath("b.wav", {{}, temp / "app"}), temp / "app" / "b.wav");
    EXPECT_EQ(ResolveMetronomeSamplePath((temp / "outside.wav").string(), folders), temp / "outside.wav");
    EXPECT_EQ(ResolveMetronomeSamplePath("", folders), fs::path());
    // The file does exist at res/../outside.wav, so the empty result shows that the climb itself
    // is refused. An absolute path to the same file is accepted above.
    EXPECT_EQ(ResolveMetronomeSamplePath("../outside.wav", folders), fs::path());
    EXPECT_EQ(ResolveMetronomeSamplePath("kit/../../outside.wav", folders), fs::path());
}

TEST(MetronomeClickKits, ConfigKeepsEntriesWithAnIdAndAnExistingFile) {
    TempFolder temp;
    const MetronomeSampleFolders folders{temp / "res", {}};
    Touch(temp / "res" / "wood" / "high.wav");
    const json config = json::array({
        {{"id", "wood"}, {"lowPath", "wood/low.wav"}, {"highPath", "wood/high.wav"}},
        {{"label", "No id"}, {"highPath", "wood/high.wav"}},
        {{"id", ""}, {"highPath", "wood/high.wav"}},
        {{"id", "gone"}, {"label", "Gone"}, {"lowPath", "gone/low.wav"}},
        "not an object",
        {{"id", "named"}, {"label", "Named"}, {"lowPath", 5}, {"highPath", "wood/high.wav"}},
    });
    const auto kits = ParseMetronomeClickKits(config, folders);
    // Two of the six entries stay. A kit needs a non-empty id and at least one file that exists,
    // so "wood" passes with its high sound alone, while "gone" has an id but no file.
    ASSERT_EQ(kits.size(), 2u);
    EXPECT_EQ(kits[0].id, "wood");
    EXPECT_EQ(kits[0].label, "wood");
    EXPECT_EQ(kits[0].highPath, temp / "res" / "wood" / "high.wav");
    // The missing low file keeps its configured relative path, as the lookup returns a name it
    // cannot find unchanged.
    EXPECT_EQ(kits[0].lowPath, fs::path("wood/low.wav"));
    EXPECT_EQ(kits[1].label, "Named");
    EXPECT_TRUE(kits[1].lowPath.empty());

    EXPECT_TRUE(ParseMetronomeClickKits(json::object(), folders).empty());
    EXPECT_EQ(FindMetronomeClickKit(kits, "named")->id, "named");
    // An unknown id falls back to the first kit in the list, and an empty list gives no kit.
    EXPECT_EQ(FindMetronomeClickKit(kits, "click")->id, "wood");
    EXPECT_FALSE(FindMetronomeClickKit({}, "click").has_value());

    // None of the built-in kit's files exist in this folder, yet the kit is still returned.
    const MetronomeClickKit builtIn = BuiltInMetronomeClickKit(folders);
    EXPECT_EQ(builtIn.id, "drum");
    EXPECT_EQ(builtIn.label, "Drum");
    EXPECT_EQ(BuiltInMetronomeClickConfig(),
              json::parse(R"([{"id":"drum","label":"Drum","lowPath":"metronome/kit1/low.wav",
                              "highPath":"metronome/kit1/high.wav"}])"));
}

TEST(MetronomeClickKits, SamplesLoadAtTheDeviceRate) {
    TempFolder temp;
    const fs::path stereo = WriteFloatWav(temp, "stereo.wav", 2, 44100, 441);
    const fs::path mono = WriteFloatWav(temp, "mono.wav", 1, 48000, 100, 0.25f);
    std::ofstream(temp / "empty.wav").close();
    std::ofstream(temp / "junk.wav") << "not a wave file at all";

    std::vector<std::vector<float>> channels;
    LoadMetronomeClickSample(48000.0, stereo, channels, "high");
    ASSERT_EQ(channels.size(), 2u);
    // 441 frames at 44100 Hz last 10 ms, which is 480 samples at 48000 Hz. One sample either way
    // is left to the resampler's rounding.
    EXPECT_NEAR(static_cast<double>(channels[0].size()), 480.0, 1.0);
    EXPECT_EQ(channels[0].size(), channels[1].size());
    EXPECT_NEAR(channels[0][10], 0.5f, 1e-4);

    for (const fs::path& bad : {temp / "missing.wav", temp / "empty.wav", temp / "junk.wav", fs::path()}) {
        std::vector<std::vector<float>> none;
        LoadMetronomeClickSample(48000.0, bad, none, "low");
        EXPECT_TRUE(none.empty()) << bad;
    }

    // The paths are given low first, then high. One usable sound is enough for a result, and the
    // side that failed stays empty.
    const auto samples = MakeMetronomeClickSamples({"k", "K", mono, temp / "missing.wav"}, 48000.0);
    ASSERT_NE(samples, nullptr);
    ASSERT_EQ(samples->low.size(), 1u);
    EXPECT_EQ(samples->low[0].size(), 100u);
    EXPECT_TRUE(samples->high.empty());
    // A rate of zero gives no samples even though the file is good, and neither does a kit with
    // both files unusable.
    EXPECT_EQ(MakeMetronomeClickSamples({"k", "K", mono, {}}, 0.0), nullptr);
    EXPECT_EQ(MakeMetronomeClickSamples({"k", "K", temp / "junk.wav", temp / "missing.wav"}, 48000.0), nullptr);
}

} // namespace
} // namespace guitarfx::testing
