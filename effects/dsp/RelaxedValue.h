#pragma once

#include <atomic>

namespace guitarfx {

// One setting that the message thread (or the graph, for "bpm") writes while the audio thread reads
// it. A relaxed atomic: no torn reads, no ordering cost; each value stands on its own.
template <typename T>
class RelaxedValue {
public:
    RelaxedValue(T initial = T{}) : value(initial) {}
    RelaxedValue(const RelaxedValue&) = delete;
    RelaxedValue& operator=(const RelaxedValue&) = delete;

    T Load() const { return value.load(std::memory_order_relaxed); }
    void Store(T next) { value.store(next, std::memory_order_relaxed); }

private:
    static_assert(std::atomic<T>::is_always_lock_free, "audio-thread values must be lock-free");
    std::atomic<T> value;
};

} // namespace guitarfx
