#pragma once

#include <vector>

#include <Eigen/Core>

#include "nam/OptimizedDSP.h"
#include "nam/kernels/VectorKernels.h"

namespace guitarfx::nam {

// One LSTM layer. Gate rows: input gate, forget gate, cell candidate, output gate, H rows each.
struct LstmCell {
    LstmCell(int inputSize, int hiddenSize);

    int inputSize;
    int hiddenSize;
    Eigen::MatrixXf gateWeights; // 4H x (X + H); columns: the input, then the previous hidden state
    Eigen::VectorXf gateBias;
    Eigen::VectorXf xh;          // the current input followed by the hidden state
    Eigen::VectorXf gateValues;
    Eigen::VectorXf cellState;

    const float* Hidden() const { return xh.data() + inputSize; }
};

class OptimizedLSTMDSP : public OptimizedDSP {
public:
    // Throws std::runtime_error when the weight list ends before the head bias; values after it
    // are ignored.
    OptimizedLSTMDSP(int numLayers, int inputSize, int hiddenSize, const std::vector<float>& weights,
                     double expectedSampleRate);

    void Process(const float* input, float* output, int numFrames) override;
    void Reset(double sampleRate, int maxBufferSize) override;
    void Prewarm() override;

    // The number of weights up to and including the head bias.
    static long long WeightCount(int numLayers, int inputSize, int hiddenSize);

    // Silence frames that Prewarm feeds: half a second at the model's rate (rates above
    // kMaxSettlingSampleRate count as that rate), at least one block.
    long long PrewarmFrames() const;
    static constexpr double kMaxSettlingSampleRate = 192000.0;

    // Off runs every hidden size on the generic cell step, frame by frame. For tests and
    // benchmarks; by default hidden sizes up to 32 run the whole stack a block at a time on packed
    // weights (fixed-size code per group of 8 units), larger ones the per-step kernels.
    void UseFixedSizePaths(bool use);

    void KeepSettledState() override;
    void ResetState() override;

private:
    void Step(LstmCell& cell, const float* x);
    void ProcessFrames(const float* input, float* output, int numFrames);
    void PackLayers();
    // Copies the hidden and cell states between the cells and the packed layers.
    void StatesToPacked();
    void StatesFromPacked();
    bool RunsPacked() const { return fixedSizePaths && !packedLayers.empty(); }

    std::vector<LstmCell> cells;
    Eigen::VectorXf headWeights;
    float headBias = 0.0f;
    int hiddenSize;
    double sampleRate = -1.0;
    int maxBufferSize = 0;
    bool fixedSizePaths = true;

    // Each cell's hidden state, then its cell state, as the last Reset left them.
    std::vector<float> settledState;

    // The packed weights and states, the scratch of a chunk (all sized at construction); empty when
    // the hidden size has no packed path.
    std::vector<float> packedStorage;
    std::vector<activations::detail::LstmLayerRun> packedLayers;
    float* packedProducts = nullptr;
    int fullGroups = 0;
    bool halfGroup = false;
    float* packedSequences = nullptr;
};

} // namespace guitarfx::nam
