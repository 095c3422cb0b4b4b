/*
 * Checks that model slots share parsed file content through the resource cache, and how a slot
 * answers a broken or an absent file. Both tests compare the cache's live entry count with the
 * value taken at their start, so entries held from elsewhere do not disturb them. Ramp supplies
 * the signal and RunModel pushes it through a slot in the block size given to Load.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "engine/SharedResourceCache.h"
#include "nam/NamModelSlot.h"
#include "tests/nam/NamTestFiles.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

std::vector<float> RunModel(NamModelSlot& slot, const std::vector<float>& input) {
    std::vector<float> output(input.size());
    // The input length must be a multiple of 64, since each pass hands over a full block: 512
    // samples make eight calls.
    for (std::size_t i = 0; i < input.size(); i += 64) {
        slot.Process(&input[i], &output[i], 64);
    }
    return output;
}

std::vector<float> Ramp(std::size_t length) {
    std::vector<float> signal(length);
    for (std::size_t i = 0; i < length; ++i) {
        // A sawtooth from -0.3 (i = 0) to 0.3 (i = 96). The cast to int comes before the
        // subtraction, because an unsigned remainder below 48 would wrap.
        signal[i] = 0.3f * static_cast<float>(static_cast<int>(i % 97) - 48) / 48.0f;
    }
    return signal;
}

// A model file is read and parsed once while any graph holds a model of it: a rebuilt graph, or a
// preset switched back to, loads from what is held. Each slot still runs a model of its own.
TEST(NamModelSlot, SlotsLoadingOneFileShareItsParsedContentUntilTheLastLetsGo) {
    SharedResourceCache& cache = SharedResourceCache::Instance();
    for (const bool preferOptimized : {true, false}) {
        SCOPED_TRACE(preferOptimized ? "own loader" : "model library layer");
        const std::size_t before = cache.LiveEntryCount();
        const auto path = testing::TestModel("wavenet.nam");
        const std::vector<float> input = Ramp(512);
        {
            NamModelSlot first;
            NamModelSlot second;
            ASSERT_TRUE(first.Load(path, preferOptimized, 48000.0, 64));
            ASSERT_TRUE(second.Load(path, preferOptimized, 48000.0, 64));
            EXPECT_EQ(first.UsingOptimized(), preferOptimized);
            EXPECT_EQ(cache.LiveEntryCount(), before + 1);
            const std::vector<float> firstOut = RunModel(first, input);
            EXPECT_EQ(RunModel(second, input), firstOut) << "two models, each with its own state";
            // The second slot still holds the content, so the entry must survive; it goes when the
            // scope ends.
            first.Release();
            EXPECT_EQ(cache.LiveEntryCount(), before + 1);
        }
        EXPECT_EQ(cache.LiveEntryCount(), before);
    }
}

TEST(NamModelSlot, AFileThatIsNoJsonThrowsEachTimeAndIsNotKept) {
    testing::TempFolder folder;
    const auto path = folder.Path() / "broken.nam";
    std::ofstream(path) << "{ not json";
    const std::size_t before = SharedResourceCache::Instance().LiveEntryCount();
    for (int attempt = 0; attempt < 2; ++attempt) {
        NamModelSlot slot;
        EXPECT_ANY_THROW(slot.Load(path, true, 48000.0, 64));
        EXPECT_FALSE(slot.HasModel());
    }
    EXPECT_EQ(SharedResourceCache::Instance().LiveEntryCount(), before);
    // An absent file gives a plain false, unlike malformed content, which throws.
    NamModelSlot missing;
    EXPECT_FALSE(missing.Load(folder.Path() / "missing.nam", true, 48000.0, 64));
}

} // namespace
} // namespace guitarfx
