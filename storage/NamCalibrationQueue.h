#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/GraphDefinition.h"
#include "engine/ResourceLibraryIndex.h"
#include "nam/NamCalibration.h"

namespace guitarfx {

// {"nodeId", "status", "type": "namCalibrationStatus"}; status is "calibrating", "ready" or "failed".
std::string MakeNamCalibrationStatusMessage(const std::string& nodeId, const std::string& status);
// {"nodeId", "params": the node's four levelling parameters, "type": "namCalibrationApplied"}.
std::string MakeNamCalibrationAppliedMessage(const std::string& nodeId, const GraphNode& node);

// The model-level calibration of neural nodes: requests by node, a cache by model hash, a queue of
// jobs measured one at a time on a pool thread, and the results handed back to the waiting nodes.
// Everything but the measurement runs on the owner's message thread; the measurement gets its own
// copies and touches neither the queue nor its owner. Destroying the queue waits for a running task.
class NamCalibrationQueue {
public:
    // What the owner (the controller) does for the queue, always on the message thread.
    class Owner {
    public:
        virtual ~Owner() = default;
        // The stored node is about to be measured for this model (see PrepareNodeForNamCalibration).
        virtual void PrepareNodeForCalibration(const std::string& nodeId, const std::string& modelHash) = 0;
        // Gives the stored and the live node the levels (see ApplyNamCalibrationLevels) and, when the
        // node took them, posts MakeNamCalibrationAppliedMessage and marks the state for publication.
        virtual void ApplyCalibrationToNode(const std::string& nodeId, const std::string& modelHash,
                                            const NamCalibrationLevels& levels) = 0;
        virtual void PostCalibrationMessage(const std::string& text) = 0;
        virtual void AppendCalibrationLog(const std::string& line) = 0;
        virtual double GetCalibrationSampleRate() = 0;
        virtual int GetCalibrationBlockSize() = 0;
    };

    using JobRunner = std::function<NamCalibrationResult(NamCalibrationJob job, double sampleRate, int blockSize)>;

    // The index resolves bindings and receives measured levels in its entries' metadata (memory
    // only). Both references must outlive the queue.
    NamCalibrationQueue(Owner& owner, ResourceLibraryIndex& resourceIndex, std::filesystem::path cacheFile,
                        JobRunner runJob = RunNamCalibrationJob);
    ~NamCalibrationQueue();
    NamCalibrationQueue(const NamCalibrationQueue&) = delete;
    NamCalibrationQueue& operator=(const NamCalibrationQueue&) = delete;

    // Requests levels for a node's model. A cached model is applied at once (unless forced, which
    // drops the cache entry); otherwise the node waits for its model's one job. A node waits for
    // one model only, the last one asked for: a job no node waits for any more is dropped, or,
    // when it runs already, finishes without a word to any node.
    void Queue(const std::string& nodeId, const ResourceBinding& binding, bool force);
    // Starts the next job when no task is held.
    void ProcessQueue();
    // The owner's timer: starts a job, collects a finished one and starts the next.
    void Tick();
    // Hands a result to the nodes waiting for its hash.
    void Finish(const NamCalibrationResult& result);

    std::size_t QueuedJobCount() const;
    bool IsPending(const std::string& modelHash) const;
    bool HasTask() const { return task.valid(); }
    // Blocks until a held task has finished; for shutdown and tests.
    void WaitForTask() const;

    // Gives a node about to be built the levels cached for its first binding's model, as a cache
    // hit of Queue gives the stored node, so that the graph is built with them. False, the node
    // unchanged, when its model cannot be read or has no cached levels.
    bool ApplyCachedLevels(GraphNode& node) const;

    std::optional<NamCalibrationLevels> LookupCache(const std::string& modelHash) const;
    bool StoreCache(const std::string& modelHash, const NamCalibrationLevels& levels) const;
    void RemoveCacheEntry(const std::string& modelHash) const;

private:
    struct Model {
        std::filesystem::path path;
        std::string hash;
    };
    // The file the binding names and its hash; nothing when it names no readable file.
    std::optional<Model> ResolveModel(const ResourceBinding& binding) const;
    void Post(const std::string& nodeId, const std::string& status);
    // Takes the node off every waiting list but the hash's. Callers hold calibrationMutex.
    void StopWaitingForOtherModels(const std::string& nodeId, const std::string& modelHash);
    void WriteLevelsIntoLibrary(const NamCalibrationResult& result);

    Owner& owner;
    ResourceLibraryIndex& resourceIndex;
    std::filesystem::path cacheFile;
    JobRunner runJob;

    mutable std::mutex calibrationMutex; // guards the three members below
    std::deque<NamCalibrationJob> calibrationQueue;
    std::set<std::string> pendingHashes;
    std::map<std::string, std::vector<std::string>> waitingNodes;

    // Created, polled and collected on the message thread only.
    std::future<NamCalibrationResult> task;
    NamCalibrationJob runningJob;
};

} // namespace guitarfx
