#include "engine/MixerWorkerPool.h"

#include <algorithm>

#include "engine/DenormalGuard.h"

#if defined(__SSE2__) || defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace guitarfx {
namespace {

inline void CpuPause() {
#if defined(__SSE2__) || defined(__x86_64__)
    _mm_pause();
#endif
}

} // namespace

MixerWorkerPool::~MixerWorkerPool() { Stop(); }

int MixerWorkerPool::DefaultWorkerCount() {
    const unsigned hardwareThreads = std::thread::hardware_concurrency();
    if (hardwareThreads <= 1) {
        return 0;
    }
    return std::min(static_cast<int>(hardwareThreads) - 1, kMaxWorkers);
}

void MixerWorkerPool::Start(int count) {
    Stop();
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        stopRequested.store(false);
        handout.store(0);
        completedJobs.store(0);
    }
    const int wanted = std::clamp(count, 0, kMaxWorkers);
    workers.reserve(static_cast<std::size_t>(wanted));
    for (int i = 0; i < wanted; ++i) {
        workers.emplace_back([this] { WorkerLoop(); });
    }
}

void MixerWorkerPool::Stop() {
    if (workers.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        stopRequested.store(true);
    }
    poolCondition.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
    workers.clear();
}

std::uint64_t MixerWorkerPool::Generation() const {
    return handout.load(std::memory_order_acquire) >> kGenerationShift;
}

void MixerWorkerPool::SetWorkerHookForTesting(WorkerHook hook, void* context) {
    workerHookContext.store(context);
    workerHook.store(hook);
}

void MixerWorkerPool::Run(int jobCount, JobFunction function, void* context) {
    if (jobCount <= 0 || function == nullptr) {
        return;
    }
    const auto count = static_cast<std::uint64_t>(std::min(jobCount, kMaxJobs));
    // No job of the previous generation is running any more (the last Run waited for all of them),
    // so the function, the context and the counter can be rewritten before the new hand-out.
    jobFunction = function;
    jobContext = context;
    completedJobs.store(0, std::memory_order_relaxed);

    std::uint64_t word = 0;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        const std::uint64_t generation = (handout.load(std::memory_order_relaxed) >> kGenerationShift) + 1;
        word = (generation << kGenerationShift) | (count << kCountShift);
        handout.store(word, std::memory_order_release);
    }
    if (!workers.empty()) {
        poolCondition.notify_all();
    }

    TakeJobs(word, false);
    while (completedJobs.load(std::memory_order_acquire) < static_cast<int>(count)) {
        CpuPause();
    }
}

void MixerWorkerPool::TakeJobs(std::uint64_t expected, bool callHook) {
    const std::uint64_t generation = expected >> kGenerationShift;
    std::uint64_t word = handout.load(std::memory_order_acquire);
    for (;;) {
        if ((word >> kGenerationShift) != generation) {
            return;
        }
        const std::uint64_t next = word & kFieldMask;
        const std::uint64_t count = (word >> kCountShift) & kFieldMask;
        if (next >= count) {
            return;
        }
        if (callHook) {
            if (WorkerHook hook = workerHook.load(std::memory_order_relaxed)) {
                hook(workerHookContext.load(std::memory_order_relaxed));
            }
        }
        // Generation, count and index are compared and advanced as one word: a stale view fails here.
        if (handout.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            jobFunction(jobContext, static_cast<int>(next));
            completedJobs.fetch_add(1, std::memory_order_release);
            word = handout.load(std::memory_order_acquire);
        }
    }
}

void MixerWorkerPool::WorkerLoop() {
    std::uint64_t seen = 0;
    for (;;) {
        std::uint64_t word = 0;
        {
            std::unique_lock<std::mutex> lock(poolMutex);
            poolCondition.wait(lock, [&] {
                return stopRequested.load() || (handout.load(std::memory_order_acquire) >> kGenerationShift) != seen;
            });
            if (stopRequested.load()) {
                return;
            }
            word = handout.load(std::memory_order_acquire);
        }
        seen = word >> kGenerationShift;
        DenormalGuard denormals;
        TakeJobs(word, true);
    }
}

} // namespace guitarfx
