#include "engine/SlotPathChooser.h"

#include <algorithm>

namespace guitarfx {

void SlotPathChooser::Record(const BlockCosts& costs) {
    double predicted = 0.0;
    if (const int spread = std::min(costs.jobs, costs.threads); spread > 1) {
        predicted = costs.totalUs - std::max(costs.largestUs, costs.totalUs / spread);
    }
    predictedSavingUs += kSmoothing * (predicted - predictedSavingUs);

    if (!parallel) {
        if (holdOffBlocks > 0) {
            --holdOffBlocks;
        } else if (predictedSavingUs > enterUs) {
            parallel = true;
            parallelBlocks = 0;
            measuredSavingUs = predictedSavingUs; // trusted until the pool's own figures say otherwise
        }
        return;
    }
    if (costs.parallel) {
        measuredSavingUs += kSmoothing * (costs.totalUs - costs.parallelWallUs - measuredSavingUs);
    }
    if (measuredSavingUs < leaveUs) {
        parallel = false;
        // Slots that became light are no reason to wait; a pool that failed to deliver is.
        if (predictedSavingUs > enterUs) {
            holdOffBlocks = nextHoldOffBlocks;
            nextHoldOffBlocks = std::min(2 * nextHoldOffBlocks, kLongestHoldOffBlocks);
        }
    } else if (++parallelBlocks >= kProvenBlocks) {
        nextHoldOffBlocks = kFirstHoldOffBlocks;
    }
}

void SlotPathChooser::Reset() { *this = SlotPathChooser{enterUs, leaveUs}; }

} // namespace guitarfx
