#include <gtest/gtest.h>

#include <algorithm>

#include "engine/SlotPathChooser.h"

namespace guitarfx {
namespace {

using Costs = SlotPathChooser::BlockCosts;

// `jobs` slots of `slotUs` each on `threads` threads; on the parallel path the hand-out took
// `wallUs` from start to the last finished job.
Costs Block(int jobs, double slotUs, int threads, bool parallel = false, double wallUs = 0.0) {
    return {.totalUs = jobs * slotUs, .largestUs = slotUs, .jobs = jobs, .threads = threads,
            .parallel = parallel, .parallelWallUs = wallUs};
}

// Feeds `blocks` blocks, each on the path the chooser picks, and answers how many ran parallel.
// The pool's measured hand-out time is `wallUs`.
int Feed(SlotPathChooser& chooser, int blocks, int jobs, double slotUs, int threads, double wallUs) {
    int parallelBlocks = 0;
    for (int b = 0; b < blocks; ++b) {
        const bool parallel = chooser.UseParallel();
        parallelBlocks += parallel ? 1 : 0;
        chooser.Record(Block(jobs, slotUs, threads, parallel, wallUs));
    }
    return parallelBlocks;
}

TEST(SlotPathChooserTest, SpreadsOnlySlotsWhoseSharingSavesEnough) {
    struct Case {
        const char* what;
        int jobs;
        double slotUs;
        int threads;
        bool parallel;
    };
    const Case cases[] = {
        {"two light slots", 2, 10.0, 8, false},
        {"four light slots", 4, 8.0, 8, false},
        {"one slot has nothing to share", 1, 2000.0, 8, false},
        {"no worker to share with", 8, 300.0, 1, false},
        {"eight heavy slots", 8, 150.0, 8, true},
        {"two heavy slots", 2, 150.0, 8, true},
        {"sixteen light slots", 16, 7.5, 8, true}, // 120 us of which 105 can be shared
    };
    for (const Case& c : cases) {
        SlotPathChooser chooser;
        Feed(chooser, 200, c.jobs, c.slotUs, c.threads, std::max(c.slotUs, c.jobs * c.slotUs / c.threads));
        EXPECT_EQ(chooser.UseParallel(), c.parallel) << c.what;
    }
}

TEST(SlotPathChooserTest, ThresholdsCanBeRaisedAndSurviveAReset) {
    SlotPathChooser chooser(2000.0, 1000.0);
    Feed(chooser, 200, 8, 150.0, 8, 160.0); // saves 1050 us a block
    EXPECT_FALSE(chooser.UseParallel());
    chooser.Reset();
    Feed(chooser, 200, 8, 400.0, 8, 410.0); // saves 2800 us a block
    EXPECT_TRUE(chooser.UseParallel());
    Feed(chooser, 200, 8, 100.0, 8, 110.0); // saves 690 us a block
    EXPECT_FALSE(chooser.UseParallel());
}

TEST(SlotPathChooserTest, OneUnevenSlotLeavesNothingWorthSharing) {
    SlotPathChooser chooser;
    // 400 us in one slot and 5 us in each of three others: spread, the block still lasts 400 us.
    for (int b = 0; b < 200; ++b) {
        chooser.Record({.totalUs = 415.0, .largestUs = 400.0, .jobs = 4, .threads = 8});
    }
    EXPECT_FALSE(chooser.UseParallel());
    EXPECT_NEAR(chooser.PredictedSavingUs(), 15.0, 0.01);
}

TEST(SlotPathChooserTest, HeavySlotsAreSpreadWithinAFewBlocksAndASingleSlowBlockChangesNothing) {
    SlotPathChooser chooser;
    EXPECT_FALSE(chooser.UseParallel());
    EXPECT_LE(Feed(chooser, 3, 8, 150.0, 8, 160.0), 2);
    EXPECT_TRUE(chooser.UseParallel());

    // Light slots with one block where a slot was held up: the spike is not shared work.
    SlotPathChooser light;
    Feed(light, 100, 4, 8.0, 8, 0.0);
    light.Record({.totalUs = 3024.0, .largestUs = 3000.0, .jobs = 4, .threads = 8});
    EXPECT_FALSE(light.UseParallel());
}

TEST(SlotPathChooserTest, HysteresisKeepsThePathBetweenTheThresholds) {
    SlotPathChooser chooser;
    Feed(chooser, 50, 8, 150.0, 8, 160.0);
    ASSERT_TRUE(chooser.UseParallel());
    // The pool now saves 20 us a block: below the entry threshold, above the exit one.
    EXPECT_EQ(Feed(chooser, 500, 8, 5.0, 8, 20.0), 500);
    EXPECT_TRUE(chooser.UseParallel());
    // Saving 2 us a block is not worth it.
    Feed(chooser, 100, 8, 5.0, 8, 38.0);
    EXPECT_FALSE(chooser.UseParallel());
    // Back on the serial path, a predicted saving of 30 us a block does not bring it back.
    EXPECT_EQ(Feed(chooser, 500, 2, 30.0, 8, 0.0), 0);
}

TEST(SlotPathChooserTest, SlotsThatBecomeLightAndHeavyAgainSwitchAtOnce) {
    SlotPathChooser chooser;
    Feed(chooser, 50, 8, 150.0, 8, 160.0);
    ASSERT_TRUE(chooser.UseParallel());
    Feed(chooser, 100, 8, 2.0, 8, 20.0); // spread light slots cost more than they save
    ASSERT_FALSE(chooser.UseParallel());
    EXPECT_GT(Feed(chooser, 10, 8, 150.0, 8, 160.0), 0) << "light slots are no reason to hold off";
    EXPECT_TRUE(chooser.UseParallel());
}

// Feeds blocks as Feed does until the chooser's path is `parallel`; answers how many it took.
int BlocksUntil(SlotPathChooser& chooser, bool parallel, double wallUs) {
    int blocks = 0;
    while (chooser.UseParallel() != parallel && blocks < 100000) {
        Feed(chooser, 1, 8, 150.0, 8, wallUs);
        ++blocks;
    }
    return blocks;
}

TEST(SlotPathChooserTest, APoolThatDoesNotDeliverIsLeftAndTriedAgainLaterEachTimeLater) {
    // Heavy slots, but spread they take as long as in series (a machine busy with other work).
    constexpr double kSerialUs = 8 * 150.0;
    SlotPathChooser chooser;
    EXPECT_EQ(BlocksUntil(chooser, true, kSerialUs), 1);
    const int tried = BlocksUntil(chooser, false, kSerialUs);
    EXPECT_GT(tried, 5) << "one block without savings is no reason to leave";
    EXPECT_LT(tried, 100);
    EXPECT_EQ(BlocksUntil(chooser, true, kSerialUs), SlotPathChooser::kFirstHoldOffBlocks + 1);
    BlocksUntil(chooser, false, kSerialUs);
    EXPECT_EQ(BlocksUntil(chooser, true, kSerialUs), 2 * SlotPathChooser::kFirstHoldOffBlocks + 1);

    // Once the pool has delivered for long enough, the next failure starts from the first hold-off.
    EXPECT_EQ(Feed(chooser, SlotPathChooser::kProvenBlocks + 10, 8, 150.0, 8, 160.0),
              SlotPathChooser::kProvenBlocks + 10);
    BlocksUntil(chooser, false, kSerialUs);
    EXPECT_EQ(BlocksUntil(chooser, true, kSerialUs), SlotPathChooser::kFirstHoldOffBlocks + 1);

    chooser.Reset();
    EXPECT_FALSE(chooser.UseParallel());
    EXPECT_EQ(chooser.PredictedSavingUs(), 0.0);
}

} // namespace
} // namespace guitarfx
