#pragma once

// Kernel tables, one per processor level. Each table is compiled in its own source file with that
// level's target flags; this header is the only thing those files share with the rest of the code,
// so it holds plain declarations and nothing that the compiler could instantiate with wider
// instructions than a caller's processor supports.

namespace guitarfx::activations::detail {

// The activation a fused layer kernel applies to its sums in registers; `Other` hands the sums to
// `otherActivation` instead.
enum class FusedActivation { Tanh, Sigmoid, Relu, Linear, Other };

// One non-gated WaveNet layer over a block, for C = 8 or 16 channels and a condition of one row.
// Signal blocks are column-major, C floats per frame. For each frame t below numFrames:
//   z = convBias + sum over taps k of W_k * input[t + (k - K + 1) * dilation] + mixin * condition[t]
//   z = activation(z); head[t] += z; output[t] = input[t] + residualBias + R * z
// convWeights holds W_0 .. W_{K-1}, each C x C column-major; residualWeights is C x C column-major.
struct LayerBlock {
    const float* input = nullptr; // column of frame 0; earlier columns hold the history
    float* output = nullptr;
    float* head = nullptr;
    const float* condition = nullptr;
    const float* convWeights = nullptr;
    const float* convBias = nullptr;
    const float* mixin = nullptr;
    const float* residualWeights = nullptr;
    const float* residualBias = nullptr;
    int channels = 0;
    int kernelSize = 0;
    int dilation = 0;
    int numFrames = 0;
    FusedActivation activation = FusedActivation::Tanh;
    void (*otherActivation)(const void* context, float* data, int count) = nullptr;
    const void* otherContext = nullptr;
};

// out[:, t] = weights * in[:, t] (+ bias), outRows a multiple of 8, both column-major.
struct PointwiseBlock {
    const float* input = nullptr;
    float* output = nullptr;
    const float* weights = nullptr;
    const float* bias = nullptr; // may be null
    int inRows = 0;
    int outRows = 0;
    int numFrames = 0;
};

// One LSTM cell step. Gate rows: input, forget, candidate, output, H each; weights are 4H x (X + H)
// column-major over xh = the cell's input (X values) followed by its hidden state (H values).
//   gates = bias + weights * xh; i, f, o = sigmoid; g = tanh
//   cell = f * cell + i * g; hidden (the tail of xh) = o * tanh(cell)
// gates is 4H floats of scratch.
struct LstmCellBlock {
    const float* weights = nullptr;
    const float* bias = nullptr;
    float* xh = nullptr;
    float* cell = nullptr;
    float* gates = nullptr;
    int inputSize = 0;
    int hiddenSize = 0;
};

// A stack of LSTM layers run over a block, on weights packed for it: hidden units in fullGroups
// groups of kLstmGroup, then, with halfGroup, one group of kLstmGroup / 2; the last group is padded
// with units whose rows are zero (they stay at 0). Within a group come the rows of the input,
// forget, candidate and output gates, one row per unit each. A weight column holds 4 rows per
// (padded) unit. The rows (and biases) of the three sigmoid gates hold half the model's values,
// which the sigmoid would otherwise compute first. Results equal LstmCellBlock's within float
// rounding.
constexpr int kLstmGroup = 8;
constexpr int kLstmMaxGroups = 4; // hidden sizes up to 32
constexpr int kLstmChunk = 32;    // frames per pass through the stack

struct LstmLayerRun {
    const float* inputWeights = nullptr;     // 1 column for the first layer, H for the others
    const float* recurrentWeights = nullptr; // H columns, over the previous hidden state
    const float* bias = nullptr;             // one column
    float* hidden = nullptr;                 // one float per padded unit
    float* cell = nullptr;                   // one float per padded unit
};

struct LstmRunBlock {
    const LstmLayerRun* layers = nullptr;
    int numLayers = 0;
    int hiddenSize = 0; // 1 .. kLstmGroup * kLstmMaxGroups
    int fullGroups = 0;
    bool halfGroup = false;
    const float* input = nullptr;
    float* output = nullptr;
    int numFrames = 0;
    const float* headWeights = nullptr; // H values
    float headBias = 0.0f;
    float* products = nullptr;  // kLstmChunk + 2 columns of gate sums
    float* sequences = nullptr; // two chunks of hidden states: 2 * kLstmChunk * padded units
};

struct KernelTable {
    void (*tanh)(float* data, int count);
    void (*sigmoid)(float* data, int count);
    void (*relu)(float* data, int count);
    void (*gatedTanhSigmoid)(float* top, const float* bottom, int count);
    void (*layer)(const LayerBlock& block);
    void (*pointwise)(const PointwiseBlock& block);
    // The LSTM step with fixed-size paths for hidden sizes 8, 12, 16, 24 and 32; lstmCellGeneric is
    // the path for any size, which the fixed ones equal within float rounding.
    void (*lstmCell)(const LstmCellBlock& block);
    void (*lstmCellGeneric)(const LstmCellBlock& block);
    int width; // floats per vector register of this level
    // The whole stack over a block, one pass per layer and chunk: the input-side sums of a chunk
    // are computed together, only the hidden-state part runs frame by frame.
    void (*lstmRun)(const LstmRunBlock& block);
};

const KernelTable& ScalarKernels();
const KernelTable& Sse2Kernels();
const KernelTable& AvxKernels();
const KernelTable& Avx2Kernels();

} // namespace guitarfx::activations::detail
