#pragma once

namespace guitarfx {

// Decides, block by block, whether the mixer's slots run spread over the worker pool or one after
// another on the audio thread. Spreading pays only when the slots cost enough: waking workers and
// moving each slot's output between cores has a price that light slots never earn back.
//
// The figure behind the choice is the time spreading saves per block, smoothed over the last
// blocks. Before spreading it is predicted from the slots' own times (their sum against the larger
// of the sum shared out and the slowest slot); while spreading it is measured (the sum against the
// time from hand-out to the last finished job), so a pool that does not deliver, on a busy machine
// for example, is left again. Two thresholds keep the path from flipping every block. When the pool
// is left although the slots are heavy, it is not tried again for a while, a while that doubles
// each time it happens in a row; slots that simply became light are no reason to wait.
//
// Used by the audio thread only.
class SlotPathChooser {
public:
    struct BlockCosts {
        double totalUs = 0.0;        // the spreadable slots' processing times, summed
        double largestUs = 0.0;      // the slowest of them
        int jobs = 0;                // how many there were
        int threads = 1;             // workers + the audio thread
        bool parallel = false;       // the path the block took
        double parallelWallUs = 0.0; // parallel path: from the hand-out until the last job finished
    };

    static constexpr double kEnterSavingUs = 40.0;
    static constexpr double kLeaveSavingUs = 10.0;
    static constexpr double kSmoothing = 0.125;
    static constexpr int kFirstHoldOffBlocks = 64;
    static constexpr int kLongestHoldOffBlocks = 4096;
    // Blocks on the parallel path, still paying, after which a later retreat starts a fresh hold-off.
    static constexpr int kProvenBlocks = 1024;

    SlotPathChooser() = default;
    // Savings per block above which the pool is taken and below which it is left again.
    SlotPathChooser(double enterSavingUs, double leaveSavingUs) : enterUs(enterSavingUs), leaveUs(leaveSavingUs) {}

    bool UseParallel() const { return parallel; }
    double PredictedSavingUs() const { return predictedSavingUs; }
    double MeasuredSavingUs() const { return measuredSavingUs; }
    void Record(const BlockCosts& costs);
    void Reset();

private:
    double enterUs = kEnterSavingUs;
    double leaveUs = kLeaveSavingUs;
    double predictedSavingUs = 0.0;
    double measuredSavingUs = 0.0;
    bool parallel = false;
    int holdOffBlocks = 0;
    int nextHoldOffBlocks = kFirstHoldOffBlocks;
    int parallelBlocks = 0;
};

} // namespace guitarfx
