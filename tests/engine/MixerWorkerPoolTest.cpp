#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "engine/MixerWorkerPool.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

// Aborts the test program when a scope does not finish in time, naming how far it came: a pool
// that loses a job leaves the audio thread spinning for ever.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, const std::atomic<int>& progress, int total)
        : thread([this, limit, &progress, total] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!condition.wait_for(lock, limit, [this] { return done; })) {
                  std::fprintf(stderr, "watchdog: completed %d of %d blocks\n", progress.load(), total);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        condition.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    std::thread thread;
};

// One block's job table: every entry carries the block it was written for; running a job records
// which thread took it and whether the entry belonged to the block being run.
struct JobTable {
    std::array<int, MixerWorkerPool::kMaxJobs> blockOfEntry{};
    std::array<std::atomic<int>, MixerWorkerPool::kMaxJobs> runs{};
    std::array<std::thread::id, MixerWorkerPool::kMaxJobs> runBy{};
    std::atomic<int> currentBlock{-1};
    std::atomic<int> foreignRuns{0};

    void Fill(int block, int count) {
        for (int i = 0; i < MixerWorkerPool::kMaxJobs; ++i) {
            runs[i].store(0);
            if (i < count) {
                blockOfEntry[i] = block;
            }
        }
        currentBlock.store(block);
    }

    std::atomic<int> runsByOthers{0};
    std::thread::id caller = std::this_thread::get_id();

    static void Run(void* context, int index) {
        auto& table = *static_cast<JobTable*>(context);
        if (std::this_thread::get_id() != table.caller) {
            table.runsByOthers.fetch_add(1);
        }
        if (table.blockOfEntry[index] != table.currentBlock.load()) {
            table.foreignRuns.fetch_add(1);
        }
        table.runBy[index] = std::this_thread::get_id();
        table.runs[index].fetch_add(1);
    }
};

TEST(MixerWorkerPoolTest, StartsAtMostSevenWorkersAndRestartsTheGeneration) {
    struct Case {
        int requested;
        int expected;
    };
    for (const Case c : {Case{15, 7}, Case{3, 3}, Case{7, 7}, Case{1, 1}, Case{0, 0}, Case{-2, 0}}) {
        MixerWorkerPool pool;
        pool.Start(c.requested);
        EXPECT_EQ(pool.WorkerCount(), c.expected) << c.requested;
        JobTable table;
        table.Fill(0, 4);
        pool.Run(4, &JobTable::Run, &table);
        EXPECT_EQ(pool.Generation(), 1u);
        pool.Start(c.requested);
        EXPECT_EQ(pool.Generation(), 0u) << "a new set of workers starts a new count";
        EXPECT_EQ(pool.WorkerCount(), c.expected);
    }
    EXPECT_GE(MixerWorkerPool::DefaultWorkerCount(), 0);
    EXPECT_LE(MixerWorkerPool::DefaultWorkerCount(), MixerWorkerPool::kMaxWorkers);
}

TEST(MixerWorkerPoolTest, StopWithoutWorkersReturnsAndTheCallerRunsEveryJob) {
    MixerWorkerPool pool;
    pool.Stop();
    JobTable table;
    table.Fill(0, 16);
    pool.Run(16, &JobTable::Run, &table);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(table.runs[i].load(), 1);
        EXPECT_EQ(table.runBy[i], std::this_thread::get_id());
    }
    // More than the table holds is cut to the table.
    table.Fill(1, 16);
    pool.Run(40, &JobTable::Run, &table);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(table.runs[i].load(), 1);
    }
}

TEST(MixerWorkerPoolTest, RunAllocatesNothing) {
    MixerWorkerPool pool;
    pool.Start(3);
    JobTable table;
    table.Fill(0, 8);
    pool.Run(8, &JobTable::Run, &table); // first wake-ups out of the way
    testing::AllocationScope scope;
    for (int block = 1; block < 50; ++block) {
        table.Fill(block, 8);
        pool.Run(8, &JobTable::Run, &table);
    }
    EXPECT_EQ(scope.Count(), 0u);
}

// Holds every worker between reading a hand-out and taking from it until released.
struct Gate {
    std::atomic<bool> closed{true};
    std::atomic<int> waiting{0};
    static void Hold(void* context) {
        auto& gate = *static_cast<Gate*>(context);
        gate.waiting.fetch_add(1);
        while (gate.closed.load()) {
            std::this_thread::yield();
        }
        gate.waiting.fetch_sub(1);
    }
};

TEST(MixerWorkerPoolTest, ABlockNoWorkerReachesInTimeIsFinishedByTheCallerAndLateWorkersTakeNothing) {
    MixerWorkerPool pool;
    Gate gate;
    pool.SetWorkerHookForTesting(&Gate::Hold, &gate);
    pool.Start(2);
    static Gate* heldGate = nullptr;
    heldGate = &gate;
    JobTable table;
    table.Fill(0, 2);
    // The caller's first job lasts until both workers hold a view of this two-job hand-out.
    pool.Run(2, [](void* context, int index) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (index == 0 && heldGate->waiting.load() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        JobTable::Run(context, index);
    }, &table);
    ASSERT_EQ(gate.waiting.load(), 2);
    EXPECT_EQ(table.runs[0].load(), 1);
    EXPECT_EQ(table.runs[1].load(), 1);
    EXPECT_EQ(table.runBy[0], std::this_thread::get_id());
    EXPECT_EQ(table.runBy[1], std::this_thread::get_id());

    table.Fill(1, 1);
    pool.Run(1, &JobTable::Run, &table);
    gate.closed.store(false);
    pool.SetWorkerHookForTesting(nullptr, nullptr);
    pool.Stop();
    EXPECT_EQ(table.runs[0].load(), 1);
    EXPECT_EQ(table.runs[1].load(), 0) << "a worker ran an index of an earlier, larger hand-out";
    EXPECT_EQ(table.foreignRuns.load(), 0);
}

// One block of 16 jobs that each nap a little, long enough for a worker to wake and join in;
// false when a job did not run exactly once.
bool RunNappingBlock(MixerWorkerPool& pool, JobTable& table, int block) {
    table.Fill(block, 16);
    pool.Run(16, [](void* context, int index) {
        JobTable::Run(context, index);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }, &table);
    for (int i = 0; i < 16; ++i) {
        if (table.runs[i].load() != 1) {
            return false;
        }
    }
    return true;
}

TEST(MixerWorkerPoolTest, WorkersShareTheJobsOfABlock) {
    MixerWorkerPool pool;
    pool.Start(3);
    std::set<std::thread::id> takers;
    JobTable table;
    for (int block = 0; block < 2000 && takers.size() < 2; ++block) {
        ASSERT_TRUE(RunNappingBlock(pool, table, block));
        for (int i = 0; i < 16; ++i) {
            takers.insert(table.runBy[i]);
        }
    }
    EXPECT_GE(takers.size(), 2u) << "no worker ever took a job";
}

// Waits until every worker of the pool sleeps; false when they keep spinning for 10 s.
bool AllAsleep(const MixerWorkerPool& pool) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.SleepingWorkerCount() < pool.WorkerCount() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pool.SleepingWorkerCount() == pool.WorkerCount();
}

TEST(MixerWorkerPoolTest, IdleWorkersSleepAndTheNextHandOutWakesThem) {
    MixerWorkerPool pool;
    pool.Start(3);
    ASSERT_TRUE(AllAsleep(pool)) << "an idle pool keeps spinning";
    JobTable table;
    for (int block = 0; block < 200 && table.runsByOthers.load() == 0; ++block) {
        ASSERT_TRUE(AllAsleep(pool));
        ASSERT_TRUE(RunNappingBlock(pool, table, block));
    }
    EXPECT_GT(table.runsByOthers.load(), 0) << "sleeping workers never woke for a hand-out";
    // Woken ahead of a hand-out that does not come, they go back to sleep.
    pool.WakeWorkers();
    EXPECT_TRUE(AllAsleep(pool));
    EXPECT_EQ(table.foreignRuns.load(), 0);
}

// Which thread ran each job of each block and under which scheduling class. In the first block
// every job waits (bounded) until each thread of the pool holds one, so every worker takes a job of
// that block whatever the scheduler does; a thread holds one job at a time, so the first arrivals
// are distinct threads.
struct PolicyLog {
    static constexpr int kBlocks = 120;
    static constexpr int kJobs = 8;
    static constexpr auto kMeetingWait = std::chrono::seconds(60);
    struct Entry {
        std::thread::id thread;
        int policy = -1;
        int priority = -1;
    };
    std::array<std::array<Entry, kJobs>, kBlocks> entries{};
    int block = 0;
    int threads = 0;
    std::atomic<int> firstBlockArrivals{0};

    static void Run(void* context, int index) {
        auto& log = *static_cast<PolicyLog*>(context);
        sched_param param{};
        sched_getparam(0, &param);
        log.entries[static_cast<std::size_t>(log.block)][static_cast<std::size_t>(index)] = {
            std::this_thread::get_id(), sched_getscheduler(0), param.sched_priority};
        if (log.block == 0) {
            log.firstBlockArrivals.fetch_add(1);
            // Sleeps rather than spins: a worker woken onto this core must get it.
            const auto deadline = std::chrono::steady_clock::now() + kMeetingWait;
            while (log.firstBlockArrivals.load() < log.threads && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
};

// The workers are started from an ordinary thread, as Prepare starts them, and run with a caller
// that has real-time scheduling, as an audio device's callback has: from the first block on, every
// job runs under the caller's class and priority, on a worker as on the caller. Skipped without the
// right to real-time scheduling.
TEST(MixerWorkerPoolTest, WorkersTakeTheRealTimeClassOfTheThreadThatHandsOutJobs) {
    constexpr int kWorkers = 2;
    MixerWorkerPool pool;
    pool.Start(kWorkers);
    {
        JobTable table;
        table.Fill(0, 4);
        pool.Run(4, &JobTable::Run, &table);
        EXPECT_FALSE(pool.WorkersFollowRealTimeCaller()) << "an ordinary caller";
    }
    pool.Start(kWorkers);
    PolicyLog log;
    log.threads = kWorkers + 1;
    bool raised = false;
    int priority = 0;
    std::thread::id audioThread;
    std::thread audio([&] {
        audioThread = std::this_thread::get_id();
        sched_param param{};
        param.sched_priority = priority = sched_get_priority_min(SCHED_FIFO);
        raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        if (!raised) {
            return;
        }
        for (log.block = 0; log.block < PolicyLog::kBlocks; ++log.block) {
            pool.Run(PolicyLog::kJobs, &PolicyLog::Run, &log);
        }
    });
    audio.join();
    if (!raised) {
        GTEST_SKIP() << "no right to real-time scheduling here";
    }
    EXPECT_TRUE(pool.WorkersFollowRealTimeCaller());
    std::set<std::thread::id> firstBlockWorkers;
    for (const auto& entry : log.entries[0]) {
        if (entry.thread != audioThread) {
            firstBlockWorkers.insert(entry.thread);
        }
    }
    EXPECT_EQ(firstBlockWorkers.size(), static_cast<std::size_t>(kWorkers))
        << "not every worker took a job of the first block within " << PolicyLog::kMeetingWait.count() << " s";
    for (int b = 0; b < PolicyLog::kBlocks; ++b) {
        for (const auto& entry : log.entries[static_cast<std::size_t>(b)]) {
            EXPECT_EQ(entry.policy, SCHED_FIFO) << "block " << b;
            EXPECT_EQ(entry.priority, priority) << "block " << b;
        }
    }
    pool.Start(kWorkers);
    EXPECT_FALSE(pool.WorkersFollowRealTimeCaller()) << "a new start reads its caller again";
}

// A job of a few microseconds, so that woken workers find jobs left to take.
void BusyJob(void* context, int index) {
    volatile double sink = 0.0;
    for (int i = 0; i < 300 + 200 * (index % 4); ++i) {
        sink = sink + std::sqrt(static_cast<double>(i));
    }
    JobTable::Run(context, index);
}

class MixerWorkerPoolStressTest : public ::testing::TestWithParam<int> {};

// Workers are delayed at random between reading a hand-out and taking an index, while hand-outs of
// 16, 2 and 16 jobs follow each other: every block finishes, each job runs once, and no job runs
// with the table of another block.
TEST_P(MixerWorkerPoolStressTest, EveryJobOfEveryBlockRunsExactlyOnce) {
    constexpr int kBlocks = 10000;
    struct Delay {
        std::atomic<std::uint32_t> seed{12345};
        static void Wait(void* context) {
            auto& delay = *static_cast<Delay*>(context);
            // A cheap shared generator: the exact sequence does not matter, only that some waits are long.
            const std::uint32_t r = delay.seed.fetch_add(2654435761u) * 2246822519u;
            switch (r >> 29) {
            case 0:
                std::this_thread::sleep_for(std::chrono::microseconds(r % 200));
                break;
            case 1:
            case 2:
                std::this_thread::yield();
                break;
            default:
                break;
            }
        }
    } delay;

    MixerWorkerPool pool;
    pool.SetWorkerHookForTesting(&Delay::Wait, &delay);
    pool.Start(GetParam());
    ASSERT_EQ(pool.WorkerCount(), GetParam());
    JobTable table;
    std::atomic<int> finished{0};
    int badBlocks = 0;
    {
        Watchdog watchdog(std::chrono::seconds(240), finished, kBlocks);
        for (int block = 0; block < kBlocks; ++block) {
            const int count = block % 3 == 1 ? 2 : 16;
            table.Fill(block, count);
            pool.Run(count, &BusyJob, &table);
            for (int i = 0; i < MixerWorkerPool::kMaxJobs; ++i) {
                if (table.runs[i].load() != (i < count ? 1 : 0)) {
                    ++badBlocks;
                    break;
                }
            }
            finished.store(block + 1);
        }
    }
    pool.Stop();
    EXPECT_EQ(badBlocks, 0);
    EXPECT_EQ(table.foreignRuns.load(), 0);
    EXPECT_GT(table.runsByOthers.load(), 0) << "the workers never took part";
    EXPECT_EQ(pool.Generation(), static_cast<std::uint64_t>(kBlocks));
}

INSTANTIATE_TEST_SUITE_P(WorkerCounts, MixerWorkerPoolStressTest, ::testing::Range(2, 8));

} // namespace
} // namespace guitarfx
