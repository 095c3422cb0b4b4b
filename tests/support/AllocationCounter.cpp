/*
 * Replaces the global allocation operators for the whole program and counts calls while an
 * AllocationScope is alive. The operators pass through a few helpers that update per-thread
 * counters, and a scope reports the difference from the values it saw when it began. Scopes may be
 * nested if they end in reverse order on the thread that created them.
 */
#include "tests/support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

// Being per thread, these counters need no locking, and work on other threads does not disturb a
// measurement.
thread_local std::size_t allocationCount = 0;
thread_local bool counting = false;
thread_local std::size_t largestAllocation = 0;
thread_local std::size_t freeCount = 0;

void Release(void* memory) {
    // Deleting null is allowed and frees nothing, so it is not counted.
    if (counting && memory != nullptr)
        ++freeCount;
    std::free(memory);
}

void Note(std::size_t size) {
    if (counting) {
        ++allocationCount;
        largestAllocation = size > largestAllocation ? size : largestAllocation;
    }
}

void* CountedAllocate(std::size_t size) {
    Note(size);
    // malloc may return null for zero bytes, which would look like a failure here, while operator
    // new must return a valid pointer.
    if (size == 0) {
        size = 1;
    }
    if (void* memory = std::malloc(size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void* CountedAllocateAligned(std::size_t size, std::align_val_t alignment) {
    Note(size);
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc expects a multiple of the alignment: 100 bytes at alignment 64 become 163 / 64
    // * 64 = 128. Zero stays zero and is replaced by one full alignment below. The size noted is
    // still the 100 requested.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded)) {
        return memory;
    }
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return CountedAllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return CountedAllocateAligned(size, alignment); }
// The non-throwing forms too (std::stable_sort's buffer uses them): otherwise they would come from
// another allocator than the delete above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    Note(size);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    Note(size);
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept { Release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { Release(memory); }
void operator delete(void* memory) noexcept { Release(memory); }
void operator delete[](void* memory) noexcept { Release(memory); }
void operator delete(void* memory, std::size_t) noexcept { Release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Release(memory); }
// Memory from aligned_alloc is released with free like any other, so the aligned forms need no
// path of their own.
void operator delete(void* memory, std::align_val_t) noexcept { Release(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { Release(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { Release(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { Release(memory); }

namespace guitarfx::testing {

AllocationScope::AllocationScope()
    : start(allocationCount), freeStart(freeCount), wasActive(counting), outerLargest(largestAllocation) {
    counting = true;
    // The maximum starts afresh for this scope; the surrounding scope's value is kept in
    // outerLargest until the end.
    largestAllocation = 0;
}

AllocationScope::~AllocationScope() {
    // Counting goes on if a surrounding scope had already turned it on.
    counting = wasActive;
    // The larger value is handed back: with 100 outside and 40 inside the outer scope still sees
    // 100, with 400 inside it sees 400.
    largestAllocation = largestAllocation > outerLargest ? largestAllocation : outerLargest;
}

// The running total is not reset by inner scopes, so their allocations are included in the outer
// count.
std::size_t AllocationScope::Count() const { return allocationCount - start; }

std::size_t AllocationScope::Frees() const { return freeCount - freeStart; }

std::size_t AllocationScope::LargestBytes() const { return largestAllocation; }

} // namespace guitarfx::testing
