#pragma once

#include <cstddef>

namespace guitarfx::testing {

// Counts global operator new calls made on the current thread while a scope is active.
// Real-time code is tested with it: `AllocationScope scope; Process(...); EXPECT_EQ(scope.Count(), 0);`
class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    std::size_t Count() const;
    // Largest single request made on this thread while this scope was active.
    std::size_t LargestBytes() const;

private:
    std::size_t start;
    bool wasActive;
    std::size_t outerLargest;
};

} // namespace guitarfx::testing
