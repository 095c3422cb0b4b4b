#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace guitarfx {

// Worker threads that share one block's jobs with the audio thread.
//
// A hand-out (one generation) is a job count, a job function and its context. Each job index of a
// generation is taken by exactly one thread: the generation, the count and the set of taken jobs
// live in one atomic word, so a worker that read an older generation can never take a job of a
// newer one, and nobody takes an index at or beyond the count it was handed out with. The caller
// keeps the job table; it may rewrite it between two calls of Run, because Run returns only after
// every job of its generation has finished.
//
// Every thread has its own jobs (the caller index 0, worker k the indices k, k + threads, ...) and
// takes those first, so a slot keeps running on the same core from block to block while the load
// allows it; then it takes whatever is left, the highest index first.
//
// Waking: an idle worker spins for a short while (pause instructions, backing off), then sleeps on
// a futex. Run takes no lock and allocates nothing, and sleeps only in the one case told below; it
// only issues a wake-up call when a worker is asleep. It takes jobs itself and spins only for jobs other threads have taken.
//
// Scheduling: a worker the audio thread waits for must not be preempted by ordinary work, or the
// block is late. The workers are started from the message thread, so on the first Run after Start
// the pool reads the caller's scheduling class once; when it is real-time (SCHED_FIFO or SCHED_RR)
// every worker takes the same class and priority, applied by the worker itself before it takes a
// job. Without the right to do so the workers stay as they are. A real-time caller that has waited
// unusually long for a job lets other threads have its core now and then (a yield; a short sleep
// when a worker could not follow it, since no yield lets an ordinary thread in), so a worker
// queued behind it on that core can finish.
//
// Threads: Start and Stop on the message thread while no Run is in progress; Run and WakeWorkers
// on the audio thread, one call at a time.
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
    // Workers currently asleep (not spinning, not working).
    int SleepingWorkerCount() const { return sleepingWorkers.load(std::memory_order_relaxed); }
    // Whether the last Start's first Run found a real-time caller whose class the workers follow.
    bool WorkersFollowRealTimeCaller() const { return workerScheduling.load(std::memory_order_relaxed) != 0; }

    // Wakes sleeping workers ahead of a hand-out, so that their wake-up overlaps the caller's own
    // work; they spin until the hand-out comes or their spin time runs out. One atomic read when
    // no worker sleeps.
    void WakeWorkers();

    // Runs jobs 0 … jobCount - 1 (clamped to kMaxJobs) once each across the workers and the calling
    // thread, and returns when all have finished.
    void Run(int jobCount, JobFunction function, void* context);

    // Test seam: called by a worker after it has read the hand-out and before it tries to take an
    // index, so a test can hold a worker there across later hand-outs.
    using WorkerHook = void (*)(void* context);
    void SetWorkerHookForTesting(WorkerHook hook, void* context);

private:
    void WorkerLoop(int threadIndex);
    // Returns once the generation differs from `seen` or a stop is requested.
    void WaitForHandout(std::uint64_t seen);
    bool HandoutChanged(std::uint64_t seen) const;
    // Takes and runs jobs of `expected`'s generation until none is left or the generation moved on.
    void TakeJobs(std::uint64_t expected, int threadIndex, bool callHook);

    // Hand-out word: generation in the high 40 bits, job count in bits 16..23, the taken jobs as a
    // mask in bits 0..15.
    static constexpr unsigned kCountShift = 16;
    static constexpr unsigned kGenerationShift = 24;
    static constexpr std::uint64_t kCountMask = 0xffu;
    static constexpr std::uint64_t kTakenMask = 0xffffu;

    std::atomic<std::uint64_t> handout{0};
    std::atomic<int> completedJobs{0};
    // Written by Run before the hand-out word is published; read only by a thread that has taken an
    // index of that hand-out.
    JobFunction jobFunction = nullptr;
    void* jobContext = nullptr;

    std::atomic<bool> stopRequested{false};
    // A sleeping worker waits for this to change; the waker bumps it only when someone sleeps.
    std::atomic<std::uint32_t> wakeSignal{0};
    std::atomic<int> sleepingWorkers{0};
    std::vector<std::thread> workers;
    // Workers + the caller; set before the workers start, so they may read it without a lock.
    int threadCount = 1;

    // The caller's real-time class for the workers to adopt, packed (0: none). Written by the first
    // Run after Start, before its hand-out is published.
    std::atomic<std::uint64_t> workerScheduling{0};
    std::atomic<bool> workerSchedulingRefused{false}; // some worker could not take that class
    bool callerSchedulingRead = false; // the audio thread's own; cleared by Start
    bool callerRealTime = false;

    std::atomic<WorkerHook> workerHook{nullptr};
    std::atomic<void*> workerHookContext{nullptr};
};

} // namespace guitarfx
