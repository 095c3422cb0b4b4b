#pragma once

#include <atomic>
#include <memory>

namespace guitarfx {

// Hands a group of values that must change together (coefficients, a sequence, a convolver set)
// from the message thread to the audio thread whole, without locks or frees on the audio thread.
//
// The message thread prepares a new object aside and calls Publish. The audio thread calls Acquire
// at the start of a block and uses the returned object for the whole block. The object it
// replaced is parked and freed later by the message thread (next Publish or CollectRetired).
// One publisher thread and one consumer thread at a time.
template <typename T>
class RealtimeHandover {
public:
    RealtimeHandover() = default;
    explicit RealtimeHandover(std::unique_ptr<T> initial) : current(initial.release()) {}
    RealtimeHandover(const RealtimeHandover&) = delete;
    RealtimeHandover& operator=(const RealtimeHandover&) = delete;
    ~RealtimeHandover() {
        delete pending.load();
        delete retired.load();
        delete current;
    }

    // Message thread. A value published twice before the audio thread takes it: the last wins.
    // Publishing null does nothing.
    void Publish(std::unique_ptr<T> next) {
        if (!next) {
            return;
        }
        CollectRetired();
        delete pending.exchange(next.release(), std::memory_order_acq_rel);
        // The consumer may have parked its old value while this call ran; collect it so that the
        // value just published is taken at the next Acquire, not after some later Publish.
        CollectRetired();
    }

    // Message thread: frees what the audio thread has let go of.
    void CollectRetired() { delete retired.exchange(nullptr, std::memory_order_acq_rel); }

    // Audio thread (or the message thread while the audio thread is held off): takes a pending
    // value when there is one. Never allocates or frees.
    T* Acquire() {
        if (pending.load(std::memory_order_acquire) != nullptr &&
            retired.load(std::memory_order_acquire) == nullptr) {
            // Park the old value before taking the new one, so that a Publish running meanwhile
            // always finds the slot filled and collects it. Only this thread empties `pending`
            // and Publish never stores null, so the exchange yields a value.
            retired.store(current, std::memory_order_release);
            current = pending.exchange(nullptr, std::memory_order_acq_rel);
        }
        return current;
    }

    // The value the consumer uses now (null before the first value is taken).
    T* Current() const { return current; }

private:
    std::atomic<T*> pending{nullptr};
    std::atomic<T*> retired{nullptr};
    T* current = nullptr;
};

} // namespace guitarfx
