#include "engine/MixerWorkerPool.h"

#include <algorithm>
#include <bit>
#include <chrono>

#include "engine/DenormalGuard.h"

#if defined(__SSE2__) || defined(__x86_64__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace guitarfx {
namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker spins before it sleeps: long enough to bridge the gap between two
// blocks that follow closely, short enough that an idle mixer costs nothing.
constexpr auto kSpinTime = std::chrono::microseconds(100);
// Pauses between two looks at the hand-out grow to this, so a spinning worker leaves the shared
// cache line alone most of the time.
constexpr int kLongestPauseRun = 64;

// A real-time caller that has waited this long for other threads' jobs yields between looks.
constexpr auto kYieldAfter = std::chrono::microseconds(500);
constexpr auto kStepAsideTime = std::chrono::microseconds(20);
constexpr int kPausesBetweenClockReads = 256;

// A scheduling class packed for the workers: a set flag, the policy and the priority.
constexpr std::uint64_t kSchedulingSet = std::uint64_t{1} << 63;

// The calling thread's scheduling when it is real-time, else 0. Asks the kernel directly: a class
// given to the thread from outside (by a sound server, say) is not in the thread library's cache.
std::uint64_t CallerRealTimeScheduling() {
#if defined(__linux__)
    int policy = sched_getscheduler(0);
#if defined(SCHED_RESET_ON_FORK)
    policy &= ~SCHED_RESET_ON_FORK;
#endif
    if (policy != SCHED_FIFO && policy != SCHED_RR) {
        return 0;
    }
    sched_param param{};
    if (sched_getparam(0, &param) != 0) {
        return 0;
    }
    return kSchedulingSet | (static_cast<std::uint64_t>(policy) << 32) | static_cast<std::uint32_t>(param.sched_priority);
#else
    return 0;
#endif
}

// False when the thread library refused (no right to real-time scheduling): the thread stays as
// it is.
bool ApplySchedulingToThisThread(std::uint64_t scheduling) {
#if defined(__linux__)
    if ((scheduling & kSchedulingSet) == 0) {
        return true;
    }
    sched_param param{};
    param.sched_priority = static_cast<int>(static_cast<std::uint32_t>(scheduling));
    return pthread_setschedparam(pthread_self(), static_cast<int>((scheduling >> 32) & 0xffu), &param) == 0;
#else
    static_cast<void>(scheduling);
    return true;
#endif
}

// Lets a thread queued on this core run: one of the same real-time priority by yielding, an
// ordinary one (a worker that could not follow the caller) only by leaving the core for a moment.
void LetOthersRun(bool othersAreOrdinary) {
#if defined(__linux__)
    if (othersAreOrdinary) {
        std::this_thread::sleep_for(kStepAsideTime);
    } else {
        sched_yield();
    }
#else
    static_cast<void>(othersAreOrdinary);
#endif
}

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
    stopRequested.store(false);
    handout.store(0);
    completedJobs.store(0);
    workerScheduling.store(0);
    workerSchedulingRefused.store(false);
    callerSchedulingRead = false;
    callerRealTime = false;
    const int wanted = std::clamp(count, 0, kMaxWorkers);
    threadCount = wanted + 1;
    workers.reserve(static_cast<std::size_t>(wanted));
    for (int i = 0; i < wanted; ++i) {
        workers.emplace_back([this, i] { WorkerLoop(i + 1); });
    }
}

void MixerWorkerPool::Stop() {
    if (workers.empty()) {
        return;
    }
    stopRequested.store(true);
    wakeSignal.fetch_add(1);
    wakeSignal.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
    workers.clear();
    threadCount = 1;
}

std::uint64_t MixerWorkerPool::Generation() const {
    return handout.load(std::memory_order_acquire) >> kGenerationShift;
}

void MixerWorkerPool::SetWorkerHookForTesting(WorkerHook hook, void* context) {
    workerHookContext.store(context);
    workerHook.store(hook);
}

// Sequentially consistent on both sides: either the sleeper sees the new hand-out before it waits,
// or this sees the sleeper and changes the value it waits on.
void MixerWorkerPool::WakeWorkers() {
    if (sleepingWorkers.load() > 0) {
        wakeSignal.fetch_add(1);
        wakeSignal.notify_all();
    }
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
    if (!callerSchedulingRead) {
        // Once per Start: two system calls that do not block.
        callerSchedulingRead = true;
        const std::uint64_t scheduling = CallerRealTimeScheduling();
        callerRealTime = scheduling != 0;
        workerScheduling.store(scheduling, std::memory_order_relaxed);
    }

    const std::uint64_t generation = (handout.load(std::memory_order_relaxed) >> kGenerationShift) + 1;
    const std::uint64_t word = (generation << kGenerationShift) | (count << kCountShift);
    handout.store(word);
    if (!workers.empty()) {
        WakeWorkers();
    }

    TakeJobs(word, 0, false);
    if (!callerRealTime) {
        while (completedJobs.load(std::memory_order_acquire) < static_cast<int>(count)) {
            CpuPause();
        }
        return;
    }
    // A worker of the same real-time priority that the kernel queued on this core would wait for
    // this spin for ever; a wait far longer than a job normally takes lets it in.
    const auto waitStart = Clock::now();
    for (int pauses = 1; completedJobs.load(std::memory_order_acquire) < static_cast<int>(count); ++pauses) {
        CpuPause();
        if (pauses % kPausesBetweenClockReads == 0 && Clock::now() - waitStart > kYieldAfter) {
            LetOthersRun(workerSchedulingRefused.load(std::memory_order_relaxed));
        }
    }
}

void MixerWorkerPool::TakeJobs(std::uint64_t expected, int threadIndex, bool callHook) {
    const std::uint64_t generation = expected >> kGenerationShift;
    std::uint64_t word = handout.load(std::memory_order_acquire);
    for (;;) {
        if ((word >> kGenerationShift) != generation) {
            return;
        }
        const auto count = static_cast<int>((word >> kCountShift) & kCountMask);
        const std::uint64_t free = ~word & kTakenMask & ((std::uint64_t{1} << count) - 1);
        if (free == 0) {
            return;
        }
        int index = -1;
        for (int i = threadIndex; i < count; i += threadCount) {
            if ((free >> i) & 1u) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            index = std::bit_width(free) - 1;
        }
        if (callHook) {
            if (WorkerHook hook = workerHook.load(std::memory_order_relaxed)) {
                hook(workerHookContext.load(std::memory_order_relaxed));
            }
        }
        // Generation, count and taken jobs are compared and changed as one word: a stale view fails.
        if (handout.compare_exchange_weak(word, word | (std::uint64_t{1} << index), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            jobFunction(jobContext, index);
            completedJobs.fetch_add(1, std::memory_order_release);
            word = handout.load(std::memory_order_acquire);
        }
    }
}

bool MixerWorkerPool::HandoutChanged(std::uint64_t seen) const {
    return stopRequested.load() || (handout.load() >> kGenerationShift) != seen;
}

void MixerWorkerPool::WaitForHandout(std::uint64_t seen) {
    for (;;) {
        const auto spinEnd = Clock::now() + kSpinTime;
        int pauses = 1;
        for (;;) {
            if (HandoutChanged(seen)) {
                return;
            }
            for (int i = 0; i < pauses; ++i) {
                CpuPause();
            }
            if (pauses < kLongestPauseRun) {
                pauses *= 2;
            } else if (Clock::now() >= spinEnd) {
                break;
            }
        }
        sleepingWorkers.fetch_add(1);
        const std::uint32_t signal = wakeSignal.load();
        if (!HandoutChanged(seen)) {
            wakeSignal.wait(signal);
        }
        sleepingWorkers.fetch_sub(1);
        // Woken for a hand-out that is still to come, or for nothing: spin again for a while.
    }
}

void MixerWorkerPool::WorkerLoop(int threadIndex) {
    std::uint64_t seen = 0;
    std::uint64_t appliedScheduling = 0;
    for (;;) {
        WaitForHandout(seen);
        if (stopRequested.load()) {
            return;
        }
        const std::uint64_t word = handout.load(std::memory_order_acquire);
        seen = word >> kGenerationShift;
        // Before taking a job: an ordinary thread holding a job that a real-time caller spins for
        // may not get the core back. Once per Start.
        if (const std::uint64_t wanted = workerScheduling.load(std::memory_order_relaxed); wanted != appliedScheduling) {
            appliedScheduling = wanted;
            if (!ApplySchedulingToThisThread(wanted)) {
                workerSchedulingRefused.store(true, std::memory_order_relaxed);
            }
        }
        DenormalGuard denormals;
        TakeJobs(word, threadIndex, true);
    }
}

} // namespace guitarfx
