/*
 * Checks MetronomeClick, which adds a click to a stereo block at each beat and remembers its place
 * in the beat and bar between calls. RenderClicks drives it in short blocks, Block supplies
 * neutral settings, and a kit of one-sample sounds turns beat starts into single non-zero samples
 * that Onsets and AccentsAt can read. The tests cover timing, accent patterns, the synthesized
 * tone, kit fallbacks, gain and pan, reset, and the absence of allocations while rendering.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "practice/MetronomeClick.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx::testing {
namespace {

constexpr double kRate = 48000.0;

struct Stereo {
    explicit Stereo(std::size_t n) : left(n, 0.0f), right(n, 0.0f) {}
    std::vector<float> left;
    std::vector<float> right;
};

// Renders n samples in blocks of 256, as the audio block would.
Stereo RenderClicks(MetronomeClick& click, std::size_t n, const MetronomeClickBlock& block) {
    Stereo out(n);
    for (std::size_t start = 0; start < n; start += 256) {
        // The last block may be shorter: 100000 samples are 390 blocks of 256 and one of 160.
        const int count = static_cast<int>(std::min<std::size_t>(256, n - start));
        click.Render(out.left.data() + start, out.right.data() + start, count, block);
    }
    return out;
}

// At 120 bpm and 48 kHz a beat is 24000 samples, the spacing most tests below count in. The block
// keeps the pointer to the samples, so the kit must outlive it.
MetronomeClickBlock Block(const MetronomeClickSamples* samples = nullptr, std::string_view pattern = {}) {
    MetronomeClickBlock block;
    block.sampleRate = kRate;
    block.tempoBpm = 120.0;
    block.levelDb = 0.0;
    block.pan = 0.0;
    block.pattern = pattern;
    block.samples = samples;
    return block;
}

// One-sample kit sounds: the output is non-zero exactly where a beat starts.
const MetronomeClickSamples kImpulseKit{{{0.25f}}, {{1.0f}}};

// An onset is a step from zero to non-zero, so a sound with a zero inside it would count more than
// once. The kits used with this function have none.
std::vector<std::size_t> Onsets(const std::vector<float>& channel) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < channel.size(); ++i)
        if (channel[i] != 0.0f && (i == 0 || channel[i - 1] == 0.0f))
            found.push_back(i);
    return found;
}

// The kit's value (0.25 plain, 1 accent) at each beat start, 0 for a silent beat.
std::string AccentsAt(const std::vector<float>& channel, double samplesPerBeat, int beats) {
    std::string accents;
    // Dividing by the centre pan gain of about 0.707 restores the kit's own values, so this works
    // for blocks at 0 dB and centre pan. The limits 0.9 and 0.2 lie just under 1 and 0.25 to allow
    // for rounding.
    const float pan0 = static_cast<float>(std::cos(std::numbers::pi / 4.0));
    for (int k = 0; k < beats; ++k) {
        // A beat that falls between two samples sounds on the later one, hence the rounding up.
        // The channel must reach past the last beat asked for.
        const float v = channel[static_cast<std::size_t>(std::ceil(k * samplesPerBeat))] / pan0;
        accents += v > 0.9f ? 'H' : v > 0.2f ? 'L' : '-';
    }
    return accents;
}

TEST(MetronomeClick, BeatsFallOnTheTempoGridWithoutDrift) {
    MetronomeClick click;
    auto out = RenderClicks(click, 100000, Block(&kImpulseKit));
    EXPECT_EQ(Onsets(out.left), (std::vector<std::size_t>{0, 24000, 48000, 72000, 96000}));

    // 110 bpm: a beat of 26181.8 samples; the fraction carries over.
    MetronomeClick odd;
    MetronomeClickBlock block = Block(&kImpulseKit);
    block.tempoBpm = 110.0;
    // Beat 10 belongs at 261818.18 and sounds at 261819. Adding a rounded beat of 26182 each time
    // would put it at 261820, so the comparison catches a lost fraction.
    const double beat = 60.0 / 110.0 * kRate;
    out = RenderClicks(odd, 270000, block);
    std::vector<std::size_t> expected;
    for (int k = 0; k * beat < 270000; ++k)
        expected.push_back(static_cast<std::size_t>(std::ceil(k * beat)));
    EXPECT_EQ(Onsets(out.left), expected);
}

TEST(MetronomeClick, SynthesizedClickLastsTwentyMillisecondsAndFades) {
    for (const double rate : {48000.0, 44100.0}) {
        MetronomeClick click;
        MetronomeClickBlock block = Block();
        block.sampleRate = rate;
        // 4000 samples are less than one beat at either rate, so the output holds a single click.
        const auto out = RenderClicks(click, 4000, block);
        std::size_t last = 0;
        for (std::size_t i = 0; i < out.left.size(); ++i)
            if (out.left[i] != 0.0f)
                last = i;
        // The length follows the rate: 960 samples at 48000 Hz and 882 at 44100 Hz.
        EXPECT_EQ(last + 1, static_cast<std::size_t>(rate * 0.02)) << rate;
        EXPECT_EQ(out.left, out.right);
        float early = 0.0f, late = 0.0f;
        for (std::size_t i = 0; i < 100; ++i) early = std::max(early, std::abs(out.left[i]));
        for (std::size_t i = last - 50; i <= last; ++i) late = std::max(late, std::abs(out.left[i]));
        EXPECT_GT(early, 0.5f);
        EXPECT_LT(late, 0.1f * early);
    }
}

TEST(MetronomeClick, BeatPatternsChooseAccentPlainOrSilence) {
    struct Case {
        const char* pattern;
        int beatsPerBar;
        const char* accents;
    };
    // An empty pattern accents the first beat of the bar. Otherwise the beat's place in the bar,
    // wrapped to the pattern's length, picks the character: H or h accents, a dot, a dash or s is
    // silent, and l or an unknown letter such as x is plain.
    const Case cases[] = {
        {"", 4, "HLLLHLLL"},
        {"H.L-", 4, "H-L-H-L-"},
        {"HL", 4, "HLHLHLHL"},
        {"hslx", 4, "H-LLH-LL"},
        // Only the first four characters of a longer pattern are reached in a bar of four.
        {"LLLLH", 4, "LLLLLLLL"},
        {"", 3, "HLLHLLHL"},
    };
    for (const Case& c : cases) {
        MetronomeClick click;
        MetronomeClickBlock block = Block(&kImpulseKit, c.pattern);
        block.beatsPerBar = c.beatsPerBar;
        const auto out = RenderClicks(click, 8 * 24000, block);
        EXPECT_EQ(AccentsAt(out.left, 24000.0, 8), c.accents) << c.pattern;
    }
    EXPECT_EQ(GetBeatAccent("", 0), BeatAccent::High);
    EXPECT_EQ(GetBeatAccent("", 5), BeatAccent::Low);
    // Beat 3 wraps to the one character there is, 3 mod 1 = 0.
    EXPECT_EQ(GetBeatAccent("s", 3), BeatAccent::Silent);
}

TEST(MetronomeClick, SixEightBeatsAreEighthNotes) {
    MetronomeClick click;
    MetronomeClickBlock block = Block(&kImpulseKit);
    block.beatsPerBar = 6;
    // A factor of 0.5 halves the 24000-sample beat to 12000. Thirteen beats are two bars of six
    // and the first beat of a third, so the accent must return at beats 6 and 12.
    block.beatFactor = 0.5;
    const auto out = RenderClicks(click, 13 * 12000, block);
    std::vector<std::size_t> expected;
    for (std::size_t k = 0; k < 13; ++k) expected.push_back(k * 12000);
    EXPECT_EQ(Onsets(out.left), expected);
    EXPECT_EQ(AccentsAt(out.left, 12000.0, 13), "HLLLLLHLLLLLH");
}

TEST(MetronomeClick, KitSamplesFallBackAndSpreadToBothSides) {
    // Only a high sample: every sounding beat plays it; mono reaches both sides alike.
    const MetronomeClickSamples highOnly{{}, {{0.5f, 0.5f}}};
    MetronomeClick click;
    auto out = RenderClicks(click, 4 * 24000, Block(&highOnly, "HL-L"));
    EXPECT_EQ(Onsets(out.left), (std::vector<std::size_t>{0, 24000, 72000}));
    EXPECT_EQ(out.left, out.right);
    // The plain beat plays the high sample at full strength: which sample is used changes, not its
    // gain.
    EXPECT_FLOAT_EQ(out.left[24001], out.left[0]);
    EXPECT_FLOAT_EQ(out.left[2], 0.0f);

    // A stereo sample keeps its sides.
    const MetronomeClickSamples stereo{{{0.5f}, {-0.5f}}, {}};
    MetronomeClick second;
    out = RenderClicks(second, 10, Block(&stereo, "L"));
    EXPECT_GT(out.left[0], 0.0f);
    EXPECT_FLOAT_EQ(out.right[0], -out.left[0]);

    // A kit whose lists are all empty plays the synthesized tone.
    const MetronomeClickSamples empty{{{}}, {}};
    MetronomeClick third;
    out = RenderClicks(third, 2000, Block(&empty));
    // The tone is 960 samples long at this rate, so 959 is its last sample and 960 is silent
    // again.
    EXPECT_NE(out.left[10], 0.0f);
    EXPECT_NE(out.left[959], 0.0f);
    EXPECT_EQ(out.left[960], 0.0f);
}

TEST(MetronomeClick, LevelAndEqualPowerPan) {
    struct Case {
        double levelDb;
        double pan;
        double left;
        double right;
    };
    const double half = std::cos(std::numbers::pi / 4.0);
    // Level is held to -60..12 dB and pan to -1..1, so -90 dB gives 0.001 like -60, and a pan of
    // -5 is hard left. The pan angle is (pan + 1) * 45 degrees: 0.5 gives 67.5 degrees, with the
    // cosine on the left and the sine on the right, so total power stays the same.
    const Case cases[] = {
        {0.0, 0.0, half, half},
        {0.0, -1.0, 1.0, 0.0},
        {0.0, 1.0, 0.0, 1.0},
        {0.0, -5.0, 1.0, 0.0},
        {-60.0, -1.0, 0.001, 0.0},
        {-90.0, -1.0, 0.001, 0.0},
        {12.0, -1.0, 3.981, 0.0},
        {30.0, -1.0, 3.981, 0.0},
        {0.0, 0.5, std::cos(0.375 * std::numbers::pi), std::sin(0.375 * std::numbers::pi)},
    };
    for (const Case& c : cases) {
        MetronomeClick click;
        MetronomeClickBlock block = Block(&kImpulseKit, "H");
        block.levelDb = c.levelDb;
        block.pan = c.pan;
        const auto out = RenderClicks(click, 4, block);
        EXPECT_NEAR(out.left[0], c.left, 1e-3) << c.levelDb << " " << c.pan;
        EXPECT_NEAR(out.right[0], c.right, 1e-3) << c.levelDb << " " << c.pan;
    }
}

TEST(MetronomeClick, AddsOntoTheBlockAndRestartsOnReset) {
    MetronomeClick click;
    Stereo out(10);
    std::fill(out.left.begin(), out.left.end(), 0.5f);
    click.Render(out.left.data(), out.right.data(), 10, Block(&kImpulseKit, "H"));
    EXPECT_NEAR(out.left[0], 0.5 + std::cos(std::numbers::pi / 4.0), 1e-6);
    EXPECT_FLOAT_EQ(out.left[1], 0.5f);

    // Mid-beat a reset makes the next sample a beat again, at the start of the bar.
    auto later = RenderClicks(click, 100, Block(&kImpulseKit, "HL"));
    // The click is 10 samples into a beat of 24000, so the next 100 samples hold no beat start.
    EXPECT_EQ(Onsets(later.left), std::vector<std::size_t>{});
    click.Reset();
    later = RenderClicks(click, 100, Block(&kImpulseKit, "HL"));
    EXPECT_EQ(Onsets(later.left), std::vector<std::size_t>{0});
    // An accent gives about 0.707 here and a plain beat 0.177, so this tells the start of the bar
    // from its second beat.
    EXPECT_GT(later.left[0], 0.6f);

    // No rate, no click.
    MetronomeClickBlock silent = Block();
    silent.sampleRate = 0.0;
    const auto none = RenderClicks(click, 100, silent);
    EXPECT_EQ(Onsets(none.left), std::vector<std::size_t>{});
}

TEST(MetronomeClick, RenderingAllocatesNothing) {
    const MetronomeClickSamples kit{{std::vector<float>(300, 0.1f)}, {std::vector<float>(300, 0.2f), std::vector<float>(300, 0.3f)}};
    Stereo out(256);
    MetronomeClick samplesClick;
    MetronomeClick toneClick;
    MetronomeClickBlock block = Block(&kit, "HL.-");
    block.tempoBpm = 300.0;
    const MetronomeClickBlock tone = Block(nullptr, "HL");
    // Counting starts here, after the kit, the buffers and the blocks have made their own
    // allocations.
    AllocationScope scope;
    // 400 blocks are 102400 samples. At 300 bpm a beat is 9600, so the kit passes ten beats and
    // meets accent, plain and silence, while the tone at 120 bpm starts five times.
    for (int i = 0; i < 400; ++i) {
        samplesClick.Render(out.left.data(), out.right.data(), 256, block);
        toneClick.Render(out.left.data(), out.right.data(), 256, tone);
    }
    EXPECT_EQ(scope.Count(), 0u);
}

} // namespace
} // namespace guitarfx::testing
