#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace guitarfx {

// Worker threads that share one block's jobs with the audio thread.
//
// A hand-out (one generation) is a job count, a job function and its context. Each job index of a
// generation is taken by exactly one thread: the generation, the count and the next index live in
// one atomic word, so a worker that read an older generation can never take an index of a newer
// one, and nobody takes an index at or beyond the count it was handed out with. The caller keeps
// the job table; it may rewrite it between two calls of Run, because Run returns only after every
// job of its generation has finished.
//
// Threads: Start and Stop on the message thread while no Run is in progress; Run on the audio
// thread, one call at a time. Run never sleeps and allocates nothing: it takes jobs itself and
// spins only for jobs that other threads have already taken.
class MixerWorkerPool {
public:
    using JobFunction = void (*)(void* context, int jobIndex);

    static constexpr int kMaxWorkers = 7;
    static constexpr int kMaxJobs = 16;

    MixerWorkerPool() = default;
    ~MixerWorkerPool();
    MixerWorkerPool(const MixerWorkerPool&) = delete;
    MixerWorkerPool& operator=(const MixerWorkerPool&) = delete;

    // Hardware threads minus one, at most kMaxWorkers; 0 on a machine with one thread or none.
    static int DefaultWorkerCount();

    // Stops the running workers, then starts min(count, kMaxWorkers) new ones (none for count <= 0).
    // The generation starts again at 0.
    void Start(int count);
    // Wakes and joins every worker; nothing when none runs.
    void Stop();

    int WorkerCount() const { return static_cast<int>(workers.size()); }
    std::uint64_t Generation() const;

    // Runs jobs 0 … jobCount - 1 (clamped to kMaxJobs) once each across the workers and the calling
    // thread, and returns when all have finished.
    void Run(int jobCount, JobFunction function, void* context);

    // Test seam: called by a worker after it has read the hand-out and before it tries to take an
    // index, so a test can hold a worker there across later hand-outs.
    using WorkerHook = void (*)(void* context);
    void SetWorkerHookForTesting(WorkerHook hook, void* context);

private:
    void WorkerLoop();
    // Takes and runs jobs of `expected`'s generation until none is left or the generation moved on.
    void TakeJobs(std::uint64_t expected, bool callHook);

    // Hand-out word: generation in the high 48 bits, job count in bits 8..15, next index in 0..7.
    static constexpr unsigned kCountShift = 8;
    static constexpr unsigned kGenerationShift = 16;
    static constexpr std::uint64_t kFieldMask = 0xffu;

    std::atomic<std::uint64_t> handout{0};
    std::atomic<int> completedJobs{0};
    // Written by Run before the hand-out word is published; read only by a thread that has taken an
    // index of that hand-out.
    JobFunction jobFunction = nullptr;
    void* jobContext = nullptr;

    std::atomic<bool> stopRequested{false};
    std::mutex poolMutex;
    std::condition_variable poolCondition;
    std::vector<std::thread> workers;

    std::atomic<WorkerHook> workerHook{nullptr};
    std::atomic<void*> workerHookContext{nullptr};
};

} // namespace guitarfx
