/*
 * Tests the click from two sides: the metronome, driven by settings and setMetronome messages, and
 * the click of a riff capture, driven by ConfigureCaptureClick. MetronomeRig writes the settings
 * file, Start loads it and reports the page ready, and Play renders blocks in which nothing but
 * the click can sound. The tests then look at peaks or single samples at positions that follow
 * from the tempo: a quarter-note beat lasts 48000 * 60 / bpm samples, so 24000 at 120 bpm. Kit
 * files have to exist before Start, because the samples are read together with the kit list.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "engine/DenormalGuard.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/FileText.h"
#include "tests/support/WavBytes.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The sample positions in the tests, such as 960 or 24000, are written out for this rate and have
// to be worked out again if it changes.
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// A mono float WAV of `frames` samples of `value` at the device rate.
void WriteKitSample(const fs::path& path, float value, unsigned frames = 4) {
    // Writing a file does not create its folder, and each kit lies in a subfolder of its own.
    fs::create_directories(path.parent_path());
    WavBytes wav;
    // The data size is declared before the samples follow. A 32-bit float takes 4 bytes, so 100
    // frames declare 400 bytes and the loop has to write exactly 100 values.
    wav.Riff().Fmt(3, 1, 48000, 32).Data(frames * 4);
    for (unsigned i = 0; i < frames; ++i)
        wav.Float(value);
    WriteFileText(path, std::string(wav.bytes.begin(), wav.bytes.end()));
}

// Holds a sandbox and a controller for one test. The order of use is construct, write kit files or
// change the host, Start, send messages, then Play or Metronome.
struct MetronomeRig {
    // The controller member already exists when this body runs. Writing the settings now is still
    // early enough, because the file is read by Initialize in Start.
    explicit MetronomeRig(const json& settings = json::object()) {
        sandbox.host.sampleRate = kRate;
        sandbox.WriteAppSettings(settings);
    }
    PluginController& Start() {
        controller.Initialize();
        controller.HandleMessage(R"({"type":"uiReady"})");
        controller.ProcessTimerTick();
        return controller;
    }
    // Asks for a new state message and returns its metronome part, or null if none was posted.
    // Older messages are cleared first, so the result shows the values of this moment.
    json Metronome() {
        sandbox.host.ClearPostedTexts();
        controller.SendState();
        const auto states = sandbox.host.MessagesOfType("state");
        return states.empty() ? json() : states.back()["metronome"];
    }
    // Plays `blocks` silent blocks with the only slot muted, so the output is the click alone.
    std::vector<float> Play(int blocks, std::vector<float>* right = nullptr) {
        // The preset comes first because the mute needs a slot named "rig" to act on. Tests count
        // positions from the first sample returned, so each call prepares playback afresh.
        controller.ApplyPreset(MakeChainPreset("rig", "Rig"));
        controller.GetMixer().SetPresetMute("rig", true);
        controller.PrepareToPlay(kRate, kBlock);
        std::vector<float> in(kBlock, 0.0f), outL(kBlock), outR(kBlock), left, rightAll;
        const DenormalGuard guard;
        for (int b = 0; b < blocks; ++b) {
            // ProcessBlock gets writable pointers to the input, so the silence is renewed for each
            // block.
            std::fill(in.begin(), in.end(), 0.0f);
            std::vector<float> inR(kBlock, 0.0f);
            EXPECT_TRUE(controller.ProcessBlock({in.data(), inR.data()}, {outL.data(), outR.data()}, kBlock));
            left.insert(left.end(), outL.begin(), outL.end());
            rightAll.insert(rightAll.end(), outR.begin(), outR.end());
        }
        if (right != nullptr)
            *right = rightAll;
        return left;
    }

    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

// Looks at the samples from `from` up to but not including `to`, cut off at the end of the signal.
// An empty range gives 0, so a check for silence means something only if enough blocks were
// rendered.
float PeakIn(const std::vector<float>& signal, std::size_t from, std::size_t to) {
    float peak = 0.0f;
    for (std::size_t i = from; i < std::min(to, signal.size()); ++i)
        peak = std::max(peak, std::abs(signal[i]));
    return peak;
}

TEST(Metronome, StartUpNormalisesSettingsAndReadsLegacyKeys) {
    // The old bpm key is used because the new one is absent. Both pan entries hold text where a
    // number belongs, so the pan ends up at 0, the centre.
    MetronomeRig rig({{"metronomeBpm", 90},
                      {"metronome.pan", "left"},
                      {"metronomePan", "right"},
                      {"metronome.enabled", true},
                      {"metronome.volumeDb", -100},
                      {"metronome.beatPattern", "hx"},
                      {"metronome.clickConfig", json::array({{{"label", "no id"}}, {{"id", "gone"}, {"lowPath", "gone.wav"}}})}});
    PluginController& controller = rig.Start();
    const json& settings = controller.GetAppSettings();
    EXPECT_EQ(controller.GetMetronomeTempo(), 90.0);
    EXPECT_EQ(settings["metronome.bpm"], 90.0);
    // The old key is left in place with its original value; only the new one is added.
    EXPECT_EQ(settings["metronomeBpm"], 90);
    EXPECT_EQ(settings["metronome.pan"], 0.0);
    // -100 is raised to the lower limit of -60.
    EXPECT_EQ(settings["metronome.volumeDb"], -60.0);
    // The stored switch is removed, so the metronome starts off even when the file says true.
    EXPECT_FALSE(settings.contains("metronome.enabled"));
    EXPECT_FALSE(controller.IsMetronomeEnabled());
    // Stored as it is; only the page's changes are filtered.
    EXPECT_EQ(settings["metronome.beatPattern"], "hx");
    // Nothing usable configured: the built-in kit, and the default click type becomes its id.
    EXPECT_EQ(settings["metronome.clickConfig"], BuiltInMetronomeClickConfig());
    EXPECT_EQ(settings["metronome.clickType"], "drum");
    const json metronome = rig.Metronome();
    EXPECT_EQ(metronome["bpm"], 90.0);
    EXPECT_EQ(metronome["enabled"], false);
    EXPECT_EQ(metronome["editable"], true);
    EXPECT_EQ(metronome["source"], "app");
    EXPECT_EQ(metronome["volumeDb"], -60.0);
    EXPECT_EQ(metronome["pan"], 0.0);
    EXPECT_EQ(metronome["clickType"], "drum");
    EXPECT_EQ(metronome["clickTypes"], json::parse(R"([{"id":"drum","label":"Drum"}])"));

    // 500 is cut to the upper limit of 300, 10 is raised to the lower limit of 30, and text gives
    // the default of 120.
    for (const auto& [bpm, expected] : {std::pair<json, double>{500, 300.0}, {"fast", 120.0}, {10, 30.0}}) {
        MetronomeRig other(json{{"metronome.bpm", bpm}});
        EXPECT_EQ(other.Start().GetMetronomeTempo(), expected) << bpm.dump();
    }
}

TEST(Metronome, ConfiguredKitsAreListedAndSelected) {
    MetronomeRig rig({{"metronome.clickType", "wood"},
                      {"metronome.clickConfig",
                       json::array({{{"id", "drum2"}, {"label", "Drum 2"}, {"highPath", "k2/high.wav"}},
                                    {{"id", "wood"}, {"label", "Wood"}, {"lowPath", "k3/low.wav"}}})}});
    // The two files show both places where a kit path is looked up: directly under the resource
    // root, and under its "ui" folder. Each kit names just one of its two samples, which is enough
    // for it to be listed.
    WriteKitSample(rig.sandbox.host.GetResourceRoot() / "k2" / "high.wav", 0.5f);
    WriteKitSample(rig.sandbox.host.GetResourceRoot() / "ui" / "k3" / "low.wav", 0.5f);
    PluginController& controller = rig.Start();
    EXPECT_EQ(rig.Metronome()["clickTypes"],
              json::parse(R"([{"id":"drum2","label":"Drum 2"},{"id":"wood","label":"Wood"}])"));
    EXPECT_EQ(rig.Metronome()["clickType"], "wood");
    ASSERT_EQ(controller.GetMetronomeClickKits().size(), 2u);

    // An unknown kit falls back to the first one.
    controller.HandleMessage(R"({"type":"setMetronome","clickType":"nope"})");
    EXPECT_EQ(rig.Metronome()["clickType"], "drum2");
    // The fallback is written back, so the settings name a kit that exists.
    EXPECT_EQ(controller.GetAppSettings()["metronome.clickType"], "drum2");

    // A new list whose files are all missing leaves the built-in drum kit.
    controller.HandleMessage(
        R"({"type":"setMetronome","clickConfig":[{"id":"a","lowPath":"missing/a.wav"},{"id":"b","highPath":"missing/b.wav"}]})");
    EXPECT_EQ(rig.Metronome()["clickTypes"], json::parse(R"([{"id":"drum","label":"Drum"}])"));
    EXPECT_EQ(controller.GetAppSettings()["metronome.clickConfig"], BuiltInMetronomeClickConfig());
}

TEST(Metronome, SetMetronomeTakesEachWellTypedMember) {
    MetronomeRig rig;
    PluginController& controller = rig.Start();
    // Sending the state and running a tick settles what start-up left pending, so that the dirty
    // flag checked below depends on the message alone.
    controller.SendState();
    rig.controller.ProcessTimerTick();
    const fs::path settingsFile = GetAppSettingsPath();
    const std::string before = ReadFileText(settingsFile);

    // No member here is usable: text in place of numbers, a null and an empty id. The message must
    // leave no trace in the settings, the file or the dirty flag.
    controller.HandleMessage(R"({"type":"setMetronome","bpm":"120","volumeDb":"loud","pan":null,"clickType":""})");
    EXPECT_FALSE(controller.IsStateDirty());
    EXPECT_EQ(ReadFileText(settingsFile), before);
    EXPECT_EQ(controller.GetMetronomeTempo(), 120.0);

    // The switch alone is never saved; switching on asks for a fresh bar once.
    controller.HandleMessage(R"({"type":"setMetronome","enabled":true})");
    EXPECT_TRUE(controller.IsMetronomeEnabled());
    EXPECT_TRUE(controller.IsMetronomeClickResetRequested());
    EXPECT_TRUE(controller.IsStateDirty());
    EXPECT_EQ(ReadFileText(settingsFile), before);
    // Rendering a block uses up the reset request. The repeated message then finds the metronome
    // already on and must not ask again, or the bar would restart in the middle of playing.
    rig.Play(1);
    EXPECT_FALSE(controller.IsMetronomeClickResetRequested());
    controller.HandleMessage(R"({"type":"setMetronome","enabled":true})");
    EXPECT_FALSE(controller.IsMetronomeClickResetRequested());

    controller.HandleMessage(
        R"({"type":"setMetronome","bpm":10,"volumeDb":40,"pan":-3,"beatPattern":"hxl-s."})");
    // Values out of range are limited, not refused: 10 becomes 30, 40 becomes 12 and -3 becomes
    // -1. The pattern is put in capitals and loses characters it doesn't know, so "hxl-s." drops
    // the x and becomes "HL-S.".
    const json saved = json::parse(ReadFileText(settingsFile));
    EXPECT_EQ(saved["metronome.bpm"], 30.0);
    EXPECT_EQ(saved["metronome.volumeDb"], 12.0);
    EXPECT_EQ(saved["metronome.pan"], -1.0);
    EXPECT_EQ(saved["metronome.beatPattern"], "HL-S.");
    EXPECT_FALSE(saved.contains("metronome.enabled"));
    const json metronome = rig.Metronome();
    EXPECT_EQ(metronome["bpm"], 30.0);
    EXPECT_EQ(metronome["volumeDb"], 12.0);
    EXPECT_EQ(metronome["pan"], -1.0);
    EXPECT_EQ(metronome["enabled"], true);
}

TEST(Metronome, PluginHostFollowsTheHostAndIgnoresTheMessage) {
    MetronomeRig rig(json{{"metronome.bpm", 90}});
    rig.sandbox.host.standalone = false;
    // A host tempo of 0 counts as none. The result is then the default of 120 and not the stored
    // 90.
    rig.sandbox.host.hostBpm = 0.0;
    PluginController& controller = rig.Start();
    EXPECT_EQ(controller.GetMetronomeTempo(), 120.0);
    // No message or tick follows this change, so the tempo has to be fetched from the host
    // whenever it is asked for. The limit of 300 applies to it too.
    rig.sandbox.host.hostBpm = 500.0;
    EXPECT_EQ(controller.GetMetronomeTempo(), 300.0);
    rig.sandbox.host.hostBpm = 100.0;
    controller.HandleMessage(R"({"type":"setMetronome","enabled":true,"bpm":60})");
    EXPECT_FALSE(controller.IsMetronomeEnabled());
    const json metronome = rig.Metronome();
    EXPECT_EQ(metronome["bpm"], 100.0);
    EXPECT_EQ(metronome["editable"], false);
    EXPECT_EQ(metronome["source"], "host");
    // The message asked for 60, but the stored 90 stays: in a plugin host none of its members is
    // taken.
    EXPECT_EQ(controller.GetAppSettings()["metronome.bpm"], 90);
    EXPECT_EQ(PeakIn(rig.Play(10), 0, 10 * kBlock), 0.0f);
}

TEST(Metronome, ClicksFollowTheSwitchPatternAndPan) {
    MetronomeRig rig;
    PluginController& controller = rig.Start();
    EXPECT_EQ(PeakIn(rig.Play(20), 0, 20 * kBlock), 0.0f);

    // No kit files: the synthesized tone, 960 samples at 48 kHz; beats 1 and 3 silent.
    controller.HandleMessage(R"({"type":"setMetronome","enabled":true,"volumeDb":0,"pan":1,"beatPattern":"H.L-"})");
    std::vector<float> right;
    // Four beats of 24000 samples make 96000, which is 375 blocks of 256; the extra block makes
    // the count safe for tempos that don't divide evenly.
    const std::vector<float> left = rig.Play(4 * 24000 / kBlock + 1, &right);
    // cos(pi/2) as a float: nothing audible on the left.
    EXPECT_LT(PeakIn(left, 0, left.size()), 1e-6f);
    EXPECT_GT(PeakIn(right, 0, 960), 0.5f);
    EXPECT_EQ(PeakIn(right, 960, 24000), 0.0f);
    EXPECT_EQ(PeakIn(right, 24000, 48000), 0.0f);
    EXPECT_GT(PeakIn(right, 48000, 48960), 0.5f);
    EXPECT_EQ(PeakIn(right, 48960, 96000), 0.0f);
}

TEST(Metronome, KitSamplesPlayAtTheDeviceRateWithoutAllocating) {
    MetronomeRig rig;
    WriteKitSample(rig.sandbox.host.GetResourceRoot() / "metronome" / "kit1" / "high.wav", 0.8f, 100);
    WriteKitSample(rig.sandbox.host.GetResourceRoot() / "metronome" / "kit1" / "low.wav", 0.2f, 100);
    PluginController& controller = rig.Start();
    controller.HandleMessage(R"({"type":"setMetronome","enabled":true,"volumeDb":0,"pan":0,"bpm":120})");
    std::vector<float> right;
    const std::vector<float> left = rig.Play(4 * 24000 / kBlock + 1, &right);
    // A centred pan gives each side cos(pi/4), about 0.707. The accent of 0.8 therefore arrives as
    // about 0.566, and the other beats, played from the low sample at 0.2, as about 0.141.
    const float half = static_cast<float>(std::cos(std::numbers::pi / 4.0));
    EXPECT_NEAR(left[0], 0.8f * half, 1e-5);
    EXPECT_NEAR(right[99], 0.8f * half, 1e-5);
    // The sample is 100 frames long, so index 99 is its last value and silence begins exactly
    // here.
    EXPECT_EQ(left[100], 0.0f);
    EXPECT_NEAR(left[24000], 0.2f * half, 1e-5);
    EXPECT_NEAR(left[72000], 0.2f * half, 1e-5);

    std::vector<float> in(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
    std::size_t allocations = 0;
    {
        // The buffers are made before counting starts and the count is taken before the check, so
        // only the loop is measured and not the test's own allocations.
        const DenormalGuard guard;
        AllocationScope scope;
        for (int b = 0; b < 1000; ++b) {
            // The tempo runs from 200 to 299 and starts over, so a tempo change before each block
            // must not allocate either.
            controller.SetMetronomeBpm(200.0 + b % 100);
            controller.ProcessBlock({in.data(), inR.data()}, {outL.data(), outR.data()}, kBlock);
        }
        allocations = scope.Count();
    }
    EXPECT_EQ(allocations, 0u);
}

TEST(CaptureClick, FollowsTheCaptureTempoMetreAndKitWithoutReadingFiles) {
    MetronomeRig rig({{"metronome.clickType", "drum2"},
                      {"metronome.clickConfig",
                       json::array({{{"id", "drum2"}, {"highPath", "k2/high.wav"}, {"lowPath", "k2/low.wav"}},
                                    {{"id", "wood"}, {"highPath", "k3/high.wav"}, {"lowPath", "k3/low.wav"}}})}});
    const fs::path root = rig.sandbox.host.GetResourceRoot();
    WriteKitSample(root / "k2" / "high.wav", 0.8f, 100);
    WriteKitSample(root / "k2" / "low.wav", 0.2f, 100);
    WriteKitSample(root / "k3" / "high.wav", 0.6f, 100);
    WriteKitSample(root / "k3" / "low.wav", 0.4f, 100);
    PluginController& controller = rig.Start();
    // At pan -1 and 0 dB the left side carries the click at full level, so the values in the files
    // can be compared without scaling.
    controller.HandleMessage(R"({"type":"setMetronome","volumeDb":0,"pan":-1})");
    // The kit's samples were read with the kit list; configuring the click reads no file.
    fs::remove_all(root / "k3");

    RiffCaptureSettings settings;
    settings.tempoBpm = 120.0;
    settings.timeSigNum = 6;
    settings.timeSigDen = 8;
    // Names the kit for the capture and overrides the selected "drum2": the levels expected below
    // are 0.6 and 0.4, not 0.8 and 0.2.
    settings.patternType = "wood";
    // The second argument tells a guidance click (true) from the capture's own (false), which
    // decides what ResetGuidanceClick(true) may end.
    controller.ConfigureCaptureClick(settings, false);
    EXPECT_TRUE(controller.IsCaptureClickActive());
    EXPECT_FALSE(controller.IsGuidanceClickActive());
    // The metronome is off; the capture click plays anyway: eighth-note beats of 12000 samples,
    // six to the bar, the first accented.
    const std::vector<float> left = rig.Play(7 * 12000 / kBlock + 1);
    for (const auto& [at, expected] : {std::pair{0, 0.6f}, {12000, 0.4f}, {60000, 0.4f}, {72000, 0.6f}})
        EXPECT_FLOAT_EQ(left[static_cast<std::size_t>(at)], expected) << at;
    EXPECT_EQ(PeakIn(left, 100, 12000), 0.0f);

    // Only a guidance click ends with a preview; the capture's own click goes on until reset.
    controller.ResetGuidanceClick(true);
    EXPECT_TRUE(controller.IsCaptureClickActive());
    controller.ResetGuidanceClick(false);
    EXPECT_FALSE(controller.IsCaptureClickActive());
    // The metronome was never switched on, so with the capture click gone nothing is left to
    // sound.
    EXPECT_EQ(PeakIn(rig.Play(100), 0, 100 * kBlock), 0.0f);
}

TEST(CaptureClick, TempoLimitsAndADisabledClickLeaveTheMetronome) {
    MetronomeRig rig;
    PluginController& controller = rig.Start();
    controller.HandleMessage(R"({"type":"setMetronome","enabled":true,"volumeDb":0,"bpm":120})");

    // Above 300 bpm the capture click runs at 300: beats 9600 samples apart, synthesized.
    RiffCaptureSettings settings;
    settings.tempoBpm = 500.0;
    controller.ConfigureCaptureClick(settings, true);
    EXPECT_TRUE(controller.IsGuidanceClickActive());
    std::vector<float> left = rig.Play(2 * 9600 / kBlock + 1);
    EXPECT_GT(PeakIn(left, 9600, 9600 + 960), 0.1f);
    EXPECT_EQ(PeakIn(left, 960, 9600), 0.0f);

    // A capture without its click: the metronome clicks on at its own tempo.
    settings.metronomeClickEnabled = false;
    // Replaces the guidance click set up above. The settings still say 500 bpm, so silence up to
    // sample 24000 shows that their tempo is no longer used.
    controller.ConfigureCaptureClick(settings, false);
    EXPECT_FALSE(controller.IsCaptureClickActive());
    left = rig.Play(2 * 24000 / kBlock + 1);
    EXPECT_GT(PeakIn(left, 24000, 24960), 0.1f);
    EXPECT_EQ(PeakIn(left, 960, 24000), 0.0f);

    // No tempo of its own: the metronome's.
    settings.metronomeClickEnabled = true;
    settings.tempoBpm = 0.0;
    // The metronome is switched off but set to 60 bpm, so a click at sample 48000 can only be the
    // capture click running at the borrowed tempo.
    controller.HandleMessage(R"({"type":"setMetronome","enabled":false,"bpm":60})");
    controller.ConfigureCaptureClick(settings, false);
    left = rig.Play(2 * 48000 / kBlock + 1);
    EXPECT_GT(PeakIn(left, 48000, 48960), 0.1f);
    EXPECT_EQ(PeakIn(left, 960, 48000), 0.0f);
}

// Default settings do give an active click in a standalone host, as the test above shows, so here
// it is the plugin host alone that prevents it.
TEST(CaptureClick, NothingInAPluginHost) {
    MetronomeRig rig;
    rig.sandbox.host.standalone = false;
    PluginController& controller = rig.Start();
    controller.ConfigureCaptureClick(RiffCaptureSettings{}, true);
    EXPECT_FALSE(controller.IsCaptureClickActive());
    EXPECT_EQ(PeakIn(rig.Play(10), 0, 10 * kBlock), 0.0f);
}

} // namespace
} // namespace guitarfx::testing
