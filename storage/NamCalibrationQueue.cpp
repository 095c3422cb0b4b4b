/*
 * Measures models in the background, one job at a time, and gives each result to the nodes waiting
 * for that model. Queue turns a binding into a path and content hash, then answers from the cache
 * or adds a job; ProcessQueue starts the front job, and Tick must be called repeatedly to collect
 * it through Finish. calibrationMutex guards the waiting nodes, pending hashes and queued jobs.
 * The task itself is tested and replaced without that lock, so Queue and Tick must not run at the
 * same time.
 */
#include "storage/NamCalibrationQueue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "storage/FileUtilities.h"
#include "storage/NamCalibrationCache.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string Dump(const json& message) {
    try {
        return message.dump();
    } catch (const json::type_error&) {
        return {}; // a node id that is not UTF-8: nothing is sent
    }
}

double Param(const GraphNode& node, const char* key) {
    const auto found = node.params.find(key);
    return found == node.params.end() ? 0.0 : found->second;
}

std::string FormatLevel(double levelDb) {
    char text[64];
    // "%f" gives six decimals: in the C locale -18.5 becomes "-18.500000".
    std::snprintf(text, sizeof text, "%f", levelDb);
    return text;
}

bool IsReady(const std::future<NamCalibrationResult>& future) {
    // A zero wait polls without blocking. The future must be valid.
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Carries the job's identity into a failure, because Finish finds the waiting nodes by modelHash.
// The levels are left at their defaults.
NamCalibrationResult FailedResult(const NamCalibrationJob& job, std::string error) {
    return NamCalibrationResult{.modelHash = job.modelHash,
                                .modelPath = job.modelPath,
                                .resourceType = job.resourceType,
                                .resourceId = job.resourceId,
                                .error = std::move(error)};
}

} // namespace

std::string MakeNamCalibrationStatusMessage(const std::string& nodeId, const std::string& status) {
    return Dump({{"type", "namCalibrationStatus"}, {"nodeId", nodeId}, {"status", status}});
}

std::string MakeNamCalibrationAppliedMessage(const std::string& nodeId, const GraphNode& node) {
    // The values come from the node, so they show what it holds after the levels were applied; a
    // parameter it lacks is sent as 0.
    return Dump({{"type", "namCalibrationApplied"},
                 {"nodeId", nodeId},
                 {"params",
                  {{"autoLevelInput", Param(node, "autoLevelInput")},
                   {"autoLevelOutput", Param(node, "autoLevelOutput")},
                   {"calibrationInputLevel", Param(node, "calibrationInputLevel")},
                   {"calibrationOutputLevel", Param(node, "calibrationOutputLevel")}}}});
}

NamCalibrationQueue::NamCalibrationQueue(Owner& owner, ResourceLibraryIndex& resourceIndex, fs::path cacheFile,
                                         JobRunner runJob)
    : owner(owner), resourceIndex(resourceIndex), cacheFile(std::move(cacheFile)), runJob(std::move(runJob)) {}

NamCalibrationQueue::~NamCalibrationQueue() {
    // Only the running job is waited for. Its result is not collected, and jobs still queued never
    // start.
    WaitForTask();
}

void NamCalibrationQueue::WaitForTask() const {
    // Waiting on a future without a task is undefined, hence the test. The result stays in the
    // future for Tick to take.
    if (task.valid()) {
        task.wait();
    }
}

std::optional<NamCalibrationLevels> NamCalibrationQueue::LookupCache(const std::string& modelHash) const {
    return LookupNamCalibrationCache(cacheFile, modelHash);
}

bool NamCalibrationQueue::StoreCache(const std::string& modelHash, const NamCalibrationLevels& levels) const {
    return StoreNamCalibrationCache(cacheFile, modelHash, levels);
}

void NamCalibrationQueue::RemoveCacheEntry(const std::string& modelHash) const {
    RemoveNamCalibrationCacheEntry(cacheFile, modelHash);
}

void NamCalibrationQueue::Post(const std::string& nodeId, const std::string& status) {
    const std::string text = MakeNamCalibrationStatusMessage(nodeId, status);
    if (!text.empty()) {
        owner.PostCalibrationMessage(text);
    }
}

std::optional<NamCalibrationQueue::Model> NamCalibrationQueue::ResolveModel(const ResourceBinding& binding) const {
    std::optional<fs::path> path;
    try {
        path = resourceIndex.ResolvePath(binding);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    if (!path) {
        return std::nullopt;
    }
    // The hash covers the file's bytes, so two paths with equal content share one calibration, and
    // an edited file counts as a new model. The whole file is read on the calling thread.
    std::string hash = ComputeFileHash(*path);
    if (hash.empty()) {
        return std::nullopt;
    }
    return Model{std::move(*path), std::move(hash)};
}

bool NamCalibrationQueue::ApplyCachedLevels(GraphNode& node) const {
    if (node.resources.empty()) {
        return false;
    }
    const std::optional<Model> model = ResolveModel(node.resources.front());
    if (!model) {
        return false;
    }
    const std::optional<NamCalibrationLevels> cached = LookupCache(model->hash);
    if (!cached) {
        return false;
    }
    // Reached only on a cache hit, so a miss leaves the node as it was. No job is queued from
    // here.
    PrepareNodeForNamCalibration(node, model->hash);
    return ApplyNamCalibrationLevels(node, model->hash, *cached);
}

void NamCalibrationQueue::Queue(const std::string& nodeId, const ResourceBinding& binding, bool force) {
    if (nodeId.empty()) {
        return;
    }
    // Resolved before the lock is taken, because hashing may read a large file. When it fails, the
    // node's earlier wait stays and no status is posted.
    const std::optional<Model> model = ResolveModel(binding);
    if (!model) {
        return;
    }
    const std::string& hash = model->hash;
    {
        std::lock_guard lock(calibrationMutex);
        StopWaitingForOtherModels(nodeId, hash);
    }
    // The owner is called with the mutex released, so it can call IsPending or QueuedJobCount from
    // here without a deadlock.
    owner.PrepareNodeForCalibration(nodeId, hash);

    if (force) {
        // Dropping the entry first means a failed new measurement does not leave the old levels to
        // be found.
        RemoveCacheEntry(hash);
    } else if (const auto cached = LookupCache(hash)) {
        owner.ApplyCalibrationToNode(nodeId, hash, *cached);
        Post(nodeId, "ready");
        return;
    }

    {
        std::lock_guard lock(calibrationMutex);
        auto& nodes = waitingNodes[hash];
        // A node queued twice for one model is listed once, so it gets one status when the job
        // ends.
        if (std::find(nodes.begin(), nodes.end(), nodeId) == nodes.end()) {
            nodes.push_back(nodeId);
        }
        // insert reports true only for a hash that is neither queued nor running. If nodes "a" and
        // "b" ask for the same model, "a" adds the job and "b" only joins the list; the job keeps
        // the binding of "a".
        if (pendingHashes.insert(hash).second) {
            calibrationQueue.push_back(
                NamCalibrationJob{hash, model->path, binding.resourceType, binding.resourceId});
        }
    }
    // Posted before ProcessQueue, which can fail at once and post "failed"; the other order would
    // leave the node showing "calibrating".
    Post(nodeId, "calibrating");
    owner.AppendCalibrationLog("NAM calibration started: " + hash);
    ProcessQueue();
}

// The caller must hold calibrationMutex; it is not taken here.
void NamCalibrationQueue::StopWaitingForOtherModels(const std::string& nodeId, const std::string& modelHash) {
    for (auto waiting = waitingNodes.begin(); waiting != waitingNodes.end();) {
        // The second test does the removal. When node n moves to model Z, a list [n] under X
        // becomes empty and goes on to be dropped, while [n, m] under Y becomes [m] and stays.
        if (waiting->first == modelHash || std::erase(waiting->second, nodeId) == 0 || !waiting->second.empty()) {
            ++waiting;
            continue;
        }
        // Copied because erasing the list destroys the key.
        const std::string orphan = waiting->first;
        waiting = waitingNodes.erase(waiting);
        // The running job cannot be stopped; it stays pending until the tick collects it.
        const auto queued = std::find_if(calibrationQueue.begin(), calibrationQueue.end(),
                                         [&](const NamCalibrationJob& job) { return job.modelHash == orphan; });
        if (queued != calibrationQueue.end()) {
            calibrationQueue.erase(queued);
            pendingHashes.erase(orphan);
        }
    }
}

void NamCalibrationQueue::ProcessQueue() {
    if (task.valid()) {
        return; // running, or finished and not yet collected
    }
    {
        std::lock_guard lock(calibrationMutex);
        if (calibrationQueue.empty()) {
            return;
        }
        // Kept as a member so that Tick can still name the job when the task ends in an exception.
        // Its hash stays in pendingHashes until Finish.
        runningJob = std::move(calibrationQueue.front());
        calibrationQueue.pop_front();
    }
    const double hostRate = owner.GetCalibrationSampleRate();
    // A rate below 1, or NaN, becomes 1, and a block of 32 becomes 64; 48000 and 512 pass
    // unchanged.
    const double sampleRate = hostRate >= 1.0 ? hostRate : 1.0;
    const int blockSize = std::max(owner.GetCalibrationBlockSize(), 64);
    try {
        // The task gets copies of everything it reads, so the queue may change while it runs.
        task = std::async(std::launch::async, runJob, runningJob, sampleRate, blockSize);
    } catch (const std::exception& exception) {
        // No task exists when the launch throws, so the job is finished here; otherwise its nodes
        // would wait forever and its hash would stay pending. The next job starts at the next
        // Queue or Tick.
        Finish(FailedResult(runningJob, exception.what()));
    }
}

void NamCalibrationQueue::Tick() {
    // Picks up jobs left in the queue after a launch that failed.
    ProcessQueue();
    if (!task.valid() || !IsReady(task)) {
        return;
    }
    NamCalibrationResult result;
    try {
        // get rethrows what the job threw and, either way, leaves the future invalid, which is
        // what lets ProcessQueue start another job.
        result = task.get();
    } catch (const std::exception& exception) {
        result = FailedResult(runningJob, exception.what());
    } catch (...) {
        result = FailedResult(runningJob, "Unknown calibration error");
    }
    Finish(result);
    ProcessQueue();
}

void NamCalibrationQueue::WriteLevelsIntoLibrary(const NamCalibrationResult& result) {
    // Without both parts there is no library entry to look up; the levels are still in the cache.
    if (result.resourceType.empty() || result.resourceId.empty()) {
        return;
    }
    auto entry = resourceIndex.Find(result.resourceType, result.resourceId);
    if (!entry) {
        return;
    }
    entry->metadata["calibration.inputLevelDb"] = FormatLevel(result.inputLevelDb);
    entry->metadata["calibration.outputLevelDb"] = FormatLevel(result.outputLevelDb);
    resourceIndex.Update(result.resourceType, result.resourceId, *entry);
}

void NamCalibrationQueue::Finish(const NamCalibrationResult& result) {
    std::vector<std::string> nodes;
    {
        std::lock_guard lock(calibrationMutex);
        // The list is moved out under the lock and walked later without it, so owner calls may
        // queue nodes again without disturbing the loop. The list may be absent when every node
        // has switched models; the result is stored all the same.
        if (const auto found = waitingNodes.find(result.modelHash); found != waitingNodes.end()) {
            nodes = std::move(found->second);
            waitingNodes.erase(found);
        }
        pendingHashes.erase(result.modelHash);
    }
    if (result.success) {
        owner.AppendCalibrationLog("NAM calibration complete: " + result.modelHash);
        const NamCalibrationLevels levels{result.inputLevelDb, result.outputLevelDb};
        // Stored before the nodes are told, so a lookup made in response can find the levels. A
        // failed store does not keep them from the nodes.
        StoreCache(result.modelHash, levels);
        WriteLevelsIntoLibrary(result);
        for (const auto& nodeId : nodes) {
            owner.ApplyCalibrationToNode(nodeId, result.modelHash, levels);
            Post(nodeId, "ready");
        }
        return;
    }
    // Nothing is cached on failure and the hash is no longer pending, so queueing the model again
    // makes a new attempt.
    std::string line = "NAM calibration failed: " + result.modelHash;
    if (!result.error.empty()) {
        line += " (" + result.error + ")";
    }
    owner.AppendCalibrationLog(line);
    for (const auto& nodeId : nodes) {
        Post(nodeId, "failed");
    }
}

std::size_t NamCalibrationQueue::QueuedJobCount() const {
    std::lock_guard lock(calibrationMutex);
    // The running job has already left the queue and is not counted.
    return calibrationQueue.size();
}

bool NamCalibrationQueue::IsPending(const std::string& modelHash) const {
    std::lock_guard lock(calibrationMutex);
    // True from queueing until Finish, so also for a finished job that Tick has not collected.
    return pendingHashes.contains(modelHash);
}

} // namespace guitarfx
