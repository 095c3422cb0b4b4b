/*
 * Checks that a folder has one lock holder at a time and that a ring reaches the listener of its
 * own folder. The lock lasts as long as the object that Acquire returns, so the tests end or
 * extend it through scopes, a move and a killed child process. Probes made as unnamed temporaries
 * let go at the end of their statement and do not disturb later ones.
 */
#include "platform/InstanceLock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Outcome = InstanceLock::Outcome;

TEST(InstanceLockTest, OneHolderPerFolderUntilItLetsGo) {
    TempFolder temp;
    const fs::path folder = temp / "Tollhaven Guitar";
    {
        const InstanceLock first = InstanceLock::Acquire(folder);
        ASSERT_EQ(first.GetOutcome(), Outcome::Held) << first.Reason();
        EXPECT_TRUE(fs::is_regular_file(folder / InstanceLock::kFileName));

        // The same folder spelt another way is the same folder.
        EXPECT_EQ(InstanceLock::Acquire(folder).GetOutcome(), Outcome::HeldByAnother);
        EXPECT_EQ(InstanceLock::Acquire(temp / "." / "Tollhaven Guitar" / "").GetOutcome(), Outcome::HeldByAnother);
        // Another folder is free.
        EXPECT_EQ(InstanceLock::Acquire(temp / "other").GetOutcome(), Outcome::Held);
    }
    EXPECT_EQ(InstanceLock::Acquire(folder).GetOutcome(), Outcome::Held);
}

TEST(InstanceLockTest, AMovedLockKeepsHoldingAndTheEmptyOneHoldsNothing) {
    TempFolder temp;
    InstanceLock moved;
    {
        InstanceLock first = InstanceLock::Acquire(temp.Path());
        // The moved-from lock is destroyed at the end of this scope. If it still owned the lock,
        // it would let go there, and the probe below would get the folder.
        moved = std::move(first);
    }
    EXPECT_EQ(moved.GetOutcome(), Outcome::Held);
    EXPECT_EQ(InstanceLock::Acquire(temp.Path()).GetOutcome(), Outcome::HeldByAnother);
}

TEST(InstanceLockTest, ALockLeftByAKilledProcessDoesNotBlockTheNextStart) {
    TempFolder temp;
    // The child reports through this pipe after trying the lock, so the parent does not probe too
    // early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const InstanceLock lock = InstanceLock::Acquire(temp.Path());
        const char held = lock.GetOutcome() == Outcome::Held ? 'y' : 'n';
        [[maybe_unused]] const auto written = ::write(ready[1], &held, 1);
        // The child must not return into the test runner. Waiting here until SIGKILL also means
        // that no destructor releases the lock.
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char held = 0;
    // With the parent's write end closed, a child that dies early gives end of file, so the read
    // returns 0 instead of blocking.
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');
    EXPECT_EQ(InstanceLock::Acquire(temp.Path()).GetOutcome(), Outcome::HeldByAnother);

    ::kill(child, SIGKILL);
    int status = 0;
    // The signal is only sent by kill; the lock may stay held until the child has really ended.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(InstanceLock::Acquire(temp.Path()).GetOutcome(), Outcome::Held);
}

TEST(InstanceLockTest, ALockFileThatIsNotARegularFileIsNeverFollowed) {
    TempFolder temp;
    fs::create_directories(temp / "elsewhere");
    fs::create_directories(temp / "folder");
    // The link points to a file that does not exist, so creating the lock through it would leave a
    // file in the other folder.
    fs::create_symlink(temp / "elsewhere" / "planted", temp / "folder" / InstanceLock::kFileName);
    const InstanceLock linked = InstanceLock::Acquire(temp / "folder");
    EXPECT_EQ(linked.GetOutcome(), Outcome::Unavailable);
    EXPECT_FALSE(linked.Reason().empty());
    EXPECT_FALSE(fs::exists(temp / "elsewhere" / "planted"));

    fs::create_directories(temp / "dir" / InstanceLock::kFileName);
    EXPECT_EQ(InstanceLock::Acquire(temp / "dir").GetOutcome(), Outcome::Unavailable);
}

TEST(InstanceLockTest, TheSecondStartSaysWhichFolderIsInUse) {
    EXPECT_EQ(DescribeFolderInUse("/home/me/.config/Tollhaven Guitar"),
              "Tollhaven Guitar is already running with /home/me/.config/Tollhaven Guitar");
}

TEST(InstanceDoorbellTest, ARingReachesTheCopyOfThatFolderOnly) {
    TempFolder temp;
    // Declared before the doorbell because the callback refers to it, and atomic because the
    // callback may run on another thread.
    std::atomic<int> rings{0};
    {
        InstanceDoorbell doorbell;
        ASSERT_TRUE(doorbell.Listen(temp / "a", [&] { ++rings; }));
        // Only one listener per folder.
        InstanceDoorbell twin;
        EXPECT_FALSE(twin.Listen(temp / "a", [] {}));

        EXPECT_FALSE(InstanceDoorbell::Ring(temp / "b"));
        EXPECT_TRUE(InstanceDoorbell::Ring(temp / "a"));
        EXPECT_TRUE(InstanceDoorbell::Ring(temp / "." / "a"));
        // The callback may run after Ring has returned, so the test polls for up to ten seconds
        // and stops once both rings are counted.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (rings < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(rings, 2);
    }
    // Gone with its owner.
    EXPECT_FALSE(InstanceDoorbell::Ring(temp / "a"));
}

} // namespace
} // namespace guitarfx
