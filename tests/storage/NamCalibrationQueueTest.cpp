/*
 * Drives the calibration queue from request to result. Queue hashes the model file and either
 * answers from the cache at once or has a job measure it on another thread; WaitForTask and Tick
 * then bring the result back to the test's thread. The owner receives the levels, status messages
 * and log lines, and the fake one here records them in order. One job runs at a time while others
 * wait, and a runner with a gate can hold the running one so that the waiting ones can be
 * examined.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "storage/FileUtilities.h"
#include "storage/JsonDocument.h"
#include "storage/NamCalibrationCache.h"
#include "storage/NamCalibrationQueue.h"
#include "tests/support/FileText.h"
#include "tests/support/GainModelFile.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands for the controller: a stored graph, and everything the queue posts and logs.
class FakeOwner : public NamCalibrationQueue::Owner {
public:
    GraphDefinition graph;
    std::vector<json> messages;
    std::vector<std::string> log;
    double sampleRate = 48000.0;
    int blockSize = 128;

    // A node missing from the graph is passed over, since it may be gone by the time the queue
    // names it.
    void PrepareNodeForCalibration(const std::string& nodeId, const std::string& modelHash) override {
        if (auto* node = graph.FindNode(nodeId)) {
            PrepareNodeForNamCalibration(*node, modelHash);
        }
    }
    void ApplyCalibrationToNode(const std::string& nodeId, const std::string& modelHash,
                                const NamCalibrationLevels& levels) override {
        auto* node = graph.FindNode(nodeId);
        // The message goes out only if the node still exists and accepts the levels for this hash,
        // so an "applied" entry in the record means the graph was changed.
        if (node && ApplyNamCalibrationLevels(*node, modelHash, levels)) {
            PostCalibrationMessage(MakeNamCalibrationAppliedMessage(nodeId, *node));
        }
    }
    // Parsing throws on malformed text, so a broken message fails the test here.
    void PostCalibrationMessage(const std::string& text) override { messages.push_back(json::parse(text)); }
    void AppendCalibrationLog(const std::string& line) override { log.push_back(line); }
    double GetCalibrationSampleRate() override { return sampleRate; }
    int GetCalibrationBlockSize() override { return blockSize; }

    // "type:nodeId:status" per message, in order.
    std::vector<std::string> Sequence() const {
        std::vector<std::string> sequence;
        for (const auto& message : messages) {
            // An applied message has no status and becomes "applied:amp"; a status message
            // becomes, for example, "status:amp:ready".
            std::string type = message["type"] == "namCalibrationApplied" ? "applied" : "status";
            sequence.push_back(type + ":" + message["nodeId"].get<std::string>() +
                               (message.contains("status") ? ":" + message["status"].get<std::string>() : ""));
        }
        return sequence;
    }
};

// Counts the jobs run; each can be held until the test lets it go.
struct CountingRunner {
    // Shared, because the runner is copied into the queue, and atomic, because a job's thread adds
    // to it while the test reads it.
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::promise<void>> gate;
    // A shared future can be copied and waited on by several jobs, so one gate serves them all.
    std::shared_future<void> opened;

    CountingRunner() { Reopen(); }
    // Sets up a new, closed gate. Runners made earlier keep the future they captured and still
    // wait on the old one.
    void Reopen() {
        gate = std::make_shared<std::promise<void>>();
        opened = gate->get_future().share();
    }
    // May be called once per gate, as a promise throws on a second set_value. From then on jobs
    // held by this gate pass without waiting.
    void Open() { gate->set_value(); }

    NamCalibrationQueue::JobRunner Runner(bool held) {
        // Copies the shared state instead of capturing this, so the runner does not depend on the
        // struct's lifetime.
        return [runs = runs, opened = opened, held](NamCalibrationJob job, double rate, int block) {
            // Counted before the wait, so a held job already shows as run.
            runs->fetch_add(1);
            if (held) {
                opened.wait();
            }
            return RunNamCalibrationJob(std::move(job), rate, block);
        };
    }
};

class NamCalibrationQueueTest : public ::testing::Test {
protected:
    testing::TempFolder temp;
    // Built from temp, which must therefore be declared first. A queue made inside a test is
    // destroyed before these members, which it uses until its end.
    fs::path cacheFile = GetNamCalibrationCachePath(temp.Path());
    FakeOwner owner;
    ResourceLibraryIndex index;

    GraphNode& AddNode(const std::string& id) {
        owner.graph.nodes.push_back(GraphNode{.id = id, .type = "amp_nam"});
        // The reference points into a vector, so the next AddNode may leave it dangling. Use it at
        // once or look the node up again.
        return owner.graph.nodes.back();
    }
    ResourceBinding Library(const std::string& id, const fs::path& model) {
        index.Upsert(ResourceLibraryEntry{.type = "nam", .id = id, .name = id, .filePath = model});
        // The binding carries only the id, so the queue has to find the model's path through the
        // index.
        return ResourceBinding{.resourceType = "nam", .resourceId = id};
    }
    static void Collect(NamCalibrationQueue& queue) {
        // Tick takes the finished result and starts the next waiting job, so the loop ends when
        // the queue is empty. With a held runner, open the gate first, or WaitForTask blocks
        // forever.
        while (queue.HasTask()) {
            queue.WaitForTask();
            queue.Tick();
        }
    }
};

TEST_F(NamCalibrationQueueTest, HalfGainModelIsMeasuredAppliedAndRecorded) {
    const fs::path model = testing::WriteGainModel(temp / "half.nam", 0.5);
    const std::string hash = ComputeFileHash(model);
    AddNode("amp");
    NamCalibrationQueue queue(owner, index, cacheFile);

    queue.Queue("amp", Library("local:half", model), false);
    // The status is posted inside Queue, before any result is collected.
    EXPECT_EQ(owner.Sequence(), (std::vector<std::string>{"status:amp:calibrating"}));
    EXPECT_TRUE(queue.IsPending(hash));
    Collect(queue);

    EXPECT_EQ(owner.Sequence(),
              (std::vector<std::string>{"status:amp:calibrating", "applied:amp", "status:amp:ready"}));
    const json& applied = owner.messages[1];
    // The input has an RMS of sqrt(0.5), which is -3.0103 dB. A gain of 0.5 takes off another
    // 6.0206 dB, so the output is at -9.0309 dB.
    EXPECT_NEAR(applied["params"]["calibrationInputLevel"].get<double>(), -3.0103, 1e-4);
    EXPECT_NEAR(applied["params"]["calibrationOutputLevel"].get<double>(), -9.0309, 1e-4);
    EXPECT_EQ(applied["params"]["autoLevelInput"], 1.0);
    EXPECT_EQ(applied["params"]["autoLevelOutput"], 1.0);
    EXPECT_EQ(owner.graph.FindNode("amp")->config.at("modelHash"), hash);
    EXPECT_EQ(owner.log, (std::vector<std::string>{"NAM calibration started: " + hash,
                                                   "NAM calibration complete: " + hash}));

    const auto entry = index.Find("nam", "local:half");
    // Library metadata is text, written with six decimals; the cache keeps numbers.
    EXPECT_EQ(entry->metadata.at("calibration.inputLevelDb"), "-3.010300");
    EXPECT_EQ(entry->metadata.at("calibration.outputLevelDb"), "-9.030900");
    const auto cached = LookupNamCalibrationCache(cacheFile, hash);
    ASSERT_TRUE(cached);
    EXPECT_NEAR(cached->outputLevelDb, -9.0309, 1e-4);
    EXPECT_FALSE(queue.IsPending(hash));
}

TEST_F(NamCalibrationQueueTest, TwoNodesOnOneFileRunOneJob) {
    const fs::path model = testing::WriteGainModel(temp / "half.nam", 0.5);
    AddNode("a");
    AddNode("b");
    CountingRunner runner;
    NamCalibrationQueue queue(owner, index, cacheFile, runner.Runner(false));
    const ResourceBinding byPath{.filePath = model}; // not in the library: its own file
    queue.Queue("a", byPath, false);
    queue.Queue("b", byPath, false);
    // The repeat posts its status again but does not list the node twice, so b is told of the
    // result only once.
    queue.Queue("b", byPath, false); // listed once
    Collect(queue);

    EXPECT_EQ(runner.runs->load(), 1);
    // The waiting nodes are answered in the order they joined, each with its levels first and then
    // its status.
    EXPECT_EQ(owner.Sequence(), (std::vector<std::string>{"status:a:calibrating", "status:b:calibrating",
                                                          "status:b:calibrating", "applied:a", "status:a:ready",
                                                          "applied:b", "status:b:ready"}));
}

TEST_F(NamCalibrationQueueTest, CacheHitIsAnsweredAtOnce) {
    const fs::path model = testing::WriteGainModel(temp / "half.nam", 0.5);
    // Measuring this model would give about -3 and -9, so -4 and -10 can only have come from the
    // cache.
    ASSERT_TRUE(StoreNamCalibrationCache(cacheFile, ComputeFileHash(model), {-4.0, -10.0}));
    AddNode("amp").params["calibrationInputLevel"] = 7.0;
    CountingRunner runner;
    NamCalibrationQueue queue(owner, index, cacheFile, runner.Runner(false));

    queue.Queue("amp", Library("m", model), false);
    EXPECT_FALSE(queue.HasTask());
    EXPECT_EQ(runner.runs->load(), 0);
    EXPECT_EQ(owner.Sequence(), (std::vector<std::string>{"applied:amp", "status:amp:ready"}));
    EXPECT_EQ(owner.messages[0]["params"]["calibrationInputLevel"], -4.0);
    // No job was started, so there is nothing to log.
    EXPECT_TRUE(owner.log.empty());
}

TEST_F(NamCalibrationQueueTest, ForcedRerunWhileQueuedDropsTheCacheEntryButAddsNoJob) {
    const fs::path first = testing::WriteGainModel(temp / "first.nam", 0.5);
    const fs::path second = testing::WriteGainModel(temp / "second.nam", 0.25);
    const std::string secondHash = ComputeFileHash(second);
    AddNode("a");
    AddNode("b");
    CountingRunner runner;
    NamCalibrationQueue queue(owner, index, cacheFile, runner.Runner(true));

    // The first job occupies the only running place until the gate opens, which keeps the second
    // in the queue for the checks below.
    queue.Queue("a", {.filePath = first}, false); // runs, held
    queue.Queue("b", {.filePath = second}, false); // waits in the queue
    ASSERT_EQ(queue.QueuedJobCount(), 1u);
    // Put in place by hand while the job waits, so there is an entry for the forced request to
    // drop.
    ASSERT_TRUE(StoreNamCalibrationCache(cacheFile, secondHash, {1.0, 1.0}));

    queue.Queue("b", {.filePath = second}, true);
    EXPECT_EQ(queue.QueuedJobCount(), 1u);
    EXPECT_EQ(LookupNamCalibrationCache(cacheFile, secondHash), std::nullopt);
    EXPECT_EQ(owner.log.back(), "NAM calibration started: " + secondHash);
    // The start is logged for each request that needs a measurement, not when the job begins: b's
    // two requests give two lines for one job.
    EXPECT_EQ(std::count(owner.log.begin(), owner.log.end(), owner.log.back()), 2);

    runner.Open();
    Collect(queue);
    EXPECT_EQ(runner.runs->load(), 2);
    EXPECT_EQ(queue.QueuedJobCount(), 0u);
    // The job that was already waiting still measures: a gain of 0.25 gives about -12.04 - 3.01 =
    // -15.05 dB.
    EXPECT_NEAR(owner.graph.FindNode("b")->params.at("calibrationOutputLevel"), 20.0 * std::log10(0.25 * std::sqrt(0.5)),
                1e-6);
}

TEST_F(NamCalibrationQueueTest, ANodeHearsOnlyOfTheLastModelItWasGiven) {
    const fs::path first = testing::WriteGainModel(temp / "first.nam", 0.5);
    const fs::path second = testing::WriteGainModel(temp / "second.nam", 0.25);
    const fs::path third = testing::WriteGainModel(temp / "third.nam", 0.125);
    AddNode("x");
    AddNode("y");
    CountingRunner runner;
    NamCalibrationQueue queue(owner, index, cacheFile, runner.Runner(true));

    queue.Queue("x", {.filePath = first}, false);  // runs, held
    queue.Queue("y", {.filePath = second}, false); // waits in the queue
    queue.Queue("y", {.filePath = third}, false);  // nobody waits for the second file any more
    // Still one, but a different one: the second file's job lost its last listener and was
    // dropped, and the third file's took its place.
    EXPECT_EQ(queue.QueuedJobCount(), 1u);
    EXPECT_FALSE(queue.IsPending(ComputeFileHash(second)));
    queue.Queue("x", {.filePath = third}, false); // the running first file finishes unheard
    EXPECT_EQ(queue.QueuedJobCount(), 1u);
    // A running job is not dropped when its last node leaves, so its hash stays pending until the
    // result is collected.
    EXPECT_TRUE(queue.IsPending(ComputeFileHash(first)));
    // Clears the "calibrating" messages, so the sequence below holds only results.
    owner.messages.clear();

    runner.Open();
    Collect(queue);
    EXPECT_EQ(runner.runs->load(), 2);
    // Both nodes wait for the third file, y since before x. Nothing is posted for the first file,
    // and the second never ran, hence two runs.
    EXPECT_EQ(owner.Sequence(),
              (std::vector<std::string>{"applied:y", "status:y:ready", "applied:x", "status:x:ready"}));
    EXPECT_FALSE(queue.IsPending(ComputeFileHash(first)));
    // The unheard measurement still fills the cache.
    EXPECT_TRUE(LookupNamCalibrationCache(cacheFile, ComputeFileHash(first)).has_value());
}

TEST_F(NamCalibrationQueueTest, SilentModelFailsEveryWaitingNode) {
    // A gain of 0 makes the output RMS 0, which has no level in decibels. The failure reaches both
    // nodes and leaves neither a cache entry nor a parameter.
    const fs::path model = testing::WriteGainModel(temp / "silent.nam", 0.0);
    const std::string hash = ComputeFileHash(model);
    AddNode("a");
    AddNode("b");
    NamCalibrationQueue queue(owner, index, cacheFile);
    queue.Queue("a", {.filePath = model}, false);
    queue.Queue("b", {.filePath = model}, false);
    Collect(queue);

    EXPECT_EQ(owner.Sequence(), (std::vector<std::string>{"status:a:calibrating", "status:b:calibrating",
                                                          "status:a:failed", "status:b:failed"}));
    EXPECT_EQ(owner.log.back(), "NAM calibration failed: " + hash + " (Calibration produced invalid RMS)");
    EXPECT_EQ(LookupNamCalibrationCache(cacheFile, hash), std::nullopt);
    EXPECT_FALSE(owner.graph.FindNode("a")->params.contains("calibrationInputLevel"));
}

TEST_F(NamCalibrationQueueTest, CorruptCacheIsAMissAndEndsHoldingOnlyTheNewMeasurement) {
    const fs::path model = testing::WriteGainModel(temp / "half.nam", 0.5);
    testing::WriteFileText(cacheFile, "{ not json");
    AddNode("amp");
    NamCalibrationQueue queue(owner, index, cacheFile);
    queue.Queue("amp", {.filePath = model}, false);
    // A damaged cache must not block the request: it is a miss, so a measurement starts.
    EXPECT_TRUE(queue.HasTask());
    Collect(queue);

    const json document = json::parse(testing::ReadFileText(cacheFile));
    EXPECT_EQ(document["models"].size(), 1u);
    EXPECT_TRUE(document["models"].contains(ComputeFileHash(model)));
    EXPECT_EQ(testing::ReadFileText(SetAsidePath(cacheFile)), "{ not json") << "the damaged file was kept aside";
}

TEST_F(NamCalibrationQueueTest, RequestsThatNameNoReadableModelDoNothing) {
    const fs::path model = testing::WriteGainModel(temp / "half.nam", 0.5);
    index.Upsert(ResourceLibraryEntry{.type = "nam", .id = "nofile"});
    NamCalibrationQueue queue(owner, index, cacheFile);
    // In turn: no node id, a file that does not exist, a library entry without a file, and a
    // folder. In the third, the path in the binding is valid but is not used in place of the
    // entry's missing one. None of them posts a message or logs a line.
    queue.Queue("", {.filePath = model}, false);
    queue.Queue("amp", {.filePath = temp / "missing.nam"}, false);
    queue.Queue("amp", {.resourceType = "nam", .resourceId = "nofile", .filePath = model}, false);
    queue.Queue("amp", {.filePath = temp.Path()}, false); // a folder has no hash
    EXPECT_FALSE(queue.HasTask());
    EXPECT_TRUE(owner.messages.empty());
    EXPECT_TRUE(owner.log.empty());
}

TEST_F(NamCalibrationQueueTest, HostWithoutRateOrBlockMeasuresAtTheFloors) {
    const fs::path model = testing::WriteGainModel(temp / "half.nam", 0.5);
    owner.sampleRate = 0.0;
    owner.blockSize = 0;
    // Written on the job's thread and read only after Collect has taken that job's result, so the
    // write comes first.
    auto seen = std::make_shared<std::pair<double, int>>();
    NamCalibrationQueue queue(owner, index, cacheFile, [seen](NamCalibrationJob job, double rate, int block) {
        *seen = {rate, block};
        return RunNamCalibrationJob(std::move(job), rate, block);
    });
    AddNode("amp");
    queue.Queue("amp", {.filePath = model}, false);
    Collect(queue);
    // A rate of 0 is raised to 1 and a block size of 0 to 64 before the job receives them.
    EXPECT_EQ(*seen, (std::pair<double, int>{1.0, 64}));
    EXPECT_EQ(owner.Sequence().back(), "status:amp:failed") << "one silent sample at phase 0";
}

TEST_F(NamCalibrationQueueTest, DestroyingTheQueueWaitsForTheRunningTask) {
    const fs::path model = testing::WriteGainModel(temp / "half.nam", 0.5);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    CountingRunner runner;
    // Declared outside the block, like the runner it refers to, so both outlive the queue.
    std::thread opener;
    {
        NamCalibrationQueue queue(owner, index, cacheFile,
                                  [finished, held = runner.Runner(true)](NamCalibrationJob job, double rate, int block) {
                                      auto result = held(std::move(job), rate, block);
                                      // Set only after the held job has passed the gate and been
                                      // measured, so it marks the end of the task, not its start.
                                      finished->store(true);
                                      return result;
                                  });
        AddNode("amp");
        queue.Queue("amp", {.filePath = model}, false);
        ASSERT_TRUE(queue.HasTask());
        // The queue's destructor blocks this thread while the job is held, so another thread has
        // to open the gate.
        opener = std::thread([&runner] { runner.Open(); });
    }
    // Checked before the join, so that it is the destructor that must have waited for the job.
    EXPECT_TRUE(finished->load());
    opener.join();
}

} // namespace
} // namespace guitarfx
