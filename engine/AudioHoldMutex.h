#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace guitarfx {

// The lock a message thread holds while it changes what the audio block plays. The audio block
// only tries it, and a block that finds it held is silent, so every hold counts: holds taken with
// lock() are counted, and a test may run something (an audio block) inside each of them.
class AudioHoldMutex {
public:
    void lock() {
        mutex.lock();
        holds.fetch_add(1, std::memory_order_relaxed);
        if (holdHook)
            holdHook();
    }
    void unlock() { mutex.unlock(); }
    // The audio block's side: never waits, never counted.
    bool try_lock() { return mutex.try_lock(); }

    std::uint64_t HoldCount() const { return holds.load(std::memory_order_relaxed); }
    // Runs inside every hold taken with lock(), on the locking thread. Set while nothing locks.
    void SetHoldHook(std::function<void()> hook) { holdHook = std::move(hook); }

private:
    std::mutex mutex;
    std::atomic<std::uint64_t> holds{0};
    std::function<void()> holdHook;
};

} // namespace guitarfx
