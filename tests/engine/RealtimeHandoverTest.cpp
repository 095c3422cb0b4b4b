#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/RealtimeHandover.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

struct Coefficients {
    std::array<double, 8> values{};
};

std::unique_ptr<Coefficients> Filled(double value) {
    auto set = std::make_unique<Coefficients>();
    set->values.fill(value);
    return set;
}

TEST(RealtimeHandoverTest, ConsumerSeesTheLatestPublishedSet) {
    RealtimeHandover<Coefficients> handover(Filled(1.0));
    EXPECT_EQ(handover.Acquire()->values[0], 1.0);
    handover.Publish(Filled(2.0));
    handover.Publish(Filled(3.0));
    EXPECT_EQ(handover.Acquire()->values[0], 3.0);
    EXPECT_EQ(handover.Current()->values[7], 3.0);
    handover.Publish(Filled(4.0));
    EXPECT_EQ(handover.Acquire()->values[0], 4.0);
}

TEST(RealtimeHandoverTest, AcquireNeitherAllocatesNorFrees) {
    RealtimeHandover<Coefficients> handover(Filled(1.0));
    handover.Publish(Filled(2.0));
    testing::AllocationScope scope;
    EXPECT_EQ(handover.Acquire()->values[0], 2.0);
    EXPECT_EQ(scope.Count(), 0u);
}

// Every set the consumer sees is whole: all eight values come from one publication.
TEST(RealtimeHandoverTest, ConsumerNeverSeesAMixedSet) {
    RealtimeHandover<Coefficients> handover(Filled(0.0));
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        while (!done.load()) {
            const Coefficients* set = handover.Acquire();
            for (double v : set->values) {
                ASSERT_EQ(v, set->values[0]);
            }
        }
    });
    for (int i = 1; i <= 20000; ++i) {
        handover.Publish(Filled(i));
    }
    done = true;
    consumer.join();
}

// A published value reaches a running consumer without waiting for a later Publish, even when the
// consumer takes the previous value while the publisher is part-way through.
TEST(RealtimeHandoverTest, EveryPublishedValueReachesARunningConsumer) {
    RealtimeHandover<Coefficients> handover(Filled(0.0));
    std::atomic<double> seen{0.0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        while (!done.load()) {
            seen.store(handover.Acquire()->values[0]);
        }
    });
    int stuck = 0;
    for (int i = 1; i <= 5000 && stuck == 0; ++i) {
        handover.Publish(Filled(i));
        if (i % 2 == 0) {
            continue; // every other value is published while the previous one may be in flight
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (seen.load() != static_cast<double>(i) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        if (seen.load() != static_cast<double>(i)) {
            stuck = i;
        }
    }
    done = true;
    consumer.join();
    EXPECT_EQ(stuck, 0) << "value " << stuck << " never arrived";
}

} // namespace
} // namespace guitarfx
