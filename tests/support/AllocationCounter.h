#pragma once

#include <cstddef>

namespace guitarfx::testing {

// Counts global operator new and delete calls made on the current thread while a scope is active.
// Real-time code is tested with it: `AllocationScope scope; Process(...); EXPECT_EQ(scope.Count(), 0);`
class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    std::size_t Count() const;
    // Memory released on this thread: real-time code must not free what another thread made either.
    std::size_t Frees() const;
    // Largest single request made on this thread while this scope was active.
    std::size_t LargestBytes() const;

private:
    std::size_t start;
    std::size_t freeStart;
    bool wasActive;
    std::size_t outerLargest;
};

} // namespace guitarfx::testing
