/*
 * Runs a WaveNet, a chain of layer arrays built from dilated convolutions, over a mono signal. The
 * constructor checks the weight count and reads the list in file order, Reset sizes the buffers
 * and prewarms, and Process cuts the signal into blocks that fit. For a block, ProcessBlock picks
 * the kernels, makes room in the history buffers and passes two signals from array to array: the
 * layer output and the head sum. Layers look back into columns before bufferStart, so that
 * position and the buffers must move together. The first row of the last head, scaled, is the
 * output.
 */
#include "nam/OptimizedWaveNetDSP.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace guitarfx::nam {

namespace {

using activations::detail::KernelTable;

// Walks the flat weight list from the front. The constructor checks the count first, so running
// past the end here would be a fault of this file's own walk.
class WeightCursor {
public:
    explicit WeightCursor(const std::vector<float>& weights) : weights(weights) {}

    float Next() {
        if (position >= weights.size()) {
            throw std::runtime_error("Weight mismatch: the weight list ends early");
        }
        return weights[position++];
    }
    // Row by row: every input column of output row 0, then of row 1, ...
    void FillRowByRow(Eigen::MatrixXf& matrix) {
        for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
            for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
                matrix(r, c) = Next();
            }
        }
    }
    void Fill(Eigen::VectorXf& vector) {
        for (Eigen::Index i = 0; i < vector.size(); ++i) {
            vector[i] = Next();
        }
    }
    bool AtEnd() const { return position == weights.size(); }

private:
    // A reference, so the list has to outlive the cursor; the constructor uses it within a single
    // call.
    const std::vector<float>& weights;
    std::size_t position = 0;
};

// Lets a kernel call an Activation through a plain function pointer. The context has to be the
// Activation that FusedBlock stores next to it.
void ApplyOtherActivation(const void* context, float* data, int count) {
    static_cast<const activations::Activation*>(context)->Apply(data, count);
}

// Compares addresses, not behaviour: a match depends on GetActivation returning the same object
// the layer was given. Anything else becomes Other, for which FusedBlock supplies
// ApplyOtherActivation.
activations::detail::FusedActivation FusedActivationOf(const activations::Activation* activation) {
    using activations::GetActivation;
    using activations::detail::FusedActivation;
    if (activation == GetActivation("Tanh")) {
        return FusedActivation::Tanh;
    }
    if (activation == GetActivation("Sigmoid")) {
        return FusedActivation::Sigmoid;
    }
    if (activation == GetActivation("ReLU")) {
        return FusedActivation::Relu;
    }
    if (activation == GetActivation("Linear")) {
        return FusedActivation::Linear;
    }
    return FusedActivation::Other;
}

// Per-frame sums for a layer of C channels (G = 2C gated, C otherwise) known at compile time, so
// the sums stay in registers. `channels` and `gates` are C and G when those are 0 (any size).
template <int FixedC, int FixedG>
void LayerSums(const float* input, float* z, const float* taps, const float* convBias, const float* mixin,
               int kernelSize, int dilation, const float* condition, int numFrames, int channels, int gates) {
    const int c = FixedC > 0 ? FixedC : channels;
    const int g = FixedG > 0 ? FixedG : gates;
    for (int t = 0; t < numFrames; ++t) {
        // Frames lie one after another, g floats apart, matching the columns of z.
        float* zt = z + static_cast<long>(t) * g;
        const auto accumulate = [&](float* acc) {
            for (int r = 0; r < g; ++r) {
                acc[r] = convBias[r];
            }
            for (int k = 0; k < kernelSize; ++k) {
                // Tap 0 is the oldest. With kernel size 3 and dilation 4 the taps read 8, 4 and 0
                // frames back, so the caller must have (kernelSize - 1) * dilation frames of
                // history in front of input.
                const float* in = input + static_cast<long>(t + (k - kernelSize + 1) * dilation) * c;
                // The taps are stored by column, with c columns of g rows per tap. For c = 2 and g
                // = 4, tap 1 starts at float 8, and its channel 1, row 3 is float 8 + 4 + 3 = 15.
                const float* weights = taps + static_cast<long>(k) * c * g;
                for (int i = 0; i < c; ++i) {
                    const float x = in[i];
                    for (int r = 0; r < g; ++r) {
                        acc[r] += weights[i * g + r] * x;
                    }
                }
            }
            // There is one condition value per frame, so mixin is a single column of g weights.
            const float x = condition[t];
            for (int r = 0; r < g; ++r) {
                acc[r] += mixin[r] * x;
            }
        };
        // A local array cannot overlap the input or the weights, which lets the compiler hold the
        // sums in registers. With sizes known only at run time they are built directly in z.
        if constexpr (FixedG > 0) {
            float acc[FixedG];
            accumulate(acc);
            for (int r = 0; r < g; ++r) {
                zt[r] = acc[r];
            }
        } else {
            accumulate(zt);
        }
    }
}

// Finishes a layer once z is activated: z is added to the head, and the output is the input plus a
// C x C product of z and a bias. The stride through z is gates, but just the first C values of a
// frame are read, so a gated layer must have its result there.
template <int FixedC>
void LayerOutputs(const float* input, float* output, float* head, const float* z, const float* residual,
                  const float* residualBias, int numFrames, int channels, int gates) {
    const int c = FixedC > 0 ? FixedC : channels;
    for (int t = 0; t < numFrames; ++t) {
        const float* zt = z + static_cast<long>(t) * gates;
        const float* in = input + static_cast<long>(t) * c;
        float* out = output + static_cast<long>(t) * c;
        float* headColumn = head + static_cast<long>(t) * c;
        for (int r = 0; r < c; ++r) {
            // Added, not assigned, because the layers of an array share one head sum.
            headColumn[r] += zt[r];
        }
#pragma GCC unroll 8
        for (int r = 0; r < c; ++r) {
            float sum = residualBias[r];
#pragma GCC unroll 8
            for (int i = 0; i < c; ++i) {
                // Stored by column: i * c + r is row r, column i.
                sum += residual[i * c + r] * zt[i];
            }
            out[r] = in[r] + sum;
        }
    }
}

using LayerSumsFunction = void (*)(const float*, float*, const float*, const float*, const float*, int, int,
                                   const float*, int, int, int);
using LayerOutputsFunction = void (*)(const float*, float*, float*, const float*, const float*, const float*, int,
                                      int, int);

// Indexed by the gated flag: kSums<3>[true] is LayerSums<3, 6>.
template <int C>
constexpr LayerSumsFunction kSums[2] = {LayerSums<C, C>, LayerSums<C, 2 * C>};

LayerSumsFunction SumsFor(int channels, bool gated) {
    switch (channels) {
    case 1: return kSums<1>[gated];
    case 2: return kSums<2>[gated];
    case 3: return kSums<3>[gated];
    case 4: return kSums<4>[gated];
    case 5: return kSums<5>[gated];
    case 6: return kSums<6>[gated];
    case 7: return kSums<7>[gated];
    case 8: return kSums<8>[gated];
    // Takes its sizes from the arguments: 12 gated channels run with c = 12 and g = 24.
    default: return LayerSums<0, 0>;
    }
}

// The gate count is not fixed here, as it serves only as the stride through z; gated and plain
// layers therefore share these functions.
LayerOutputsFunction OutputsFor(int channels) {
    switch (channels) {
    case 1: return LayerOutputs<1>;
    case 2: return LayerOutputs<2>;
    case 3: return LayerOutputs<3>;
    case 4: return LayerOutputs<4>;
    case 5: return LayerOutputs<5>;
    case 6: return LayerOutputs<6>;
    case 7: return LayerOutputs<7>;
    case 8: return LayerOutputs<8>;
    default: return LayerOutputs<0>;
    }
}

} // namespace

PointwiseConv::PointwiseConv(int inChannels, int outChannels, bool withBias)
    : weight(Eigen::MatrixXf::Zero(outChannels, inChannels)),
      bias(Eigen::VectorXf::Zero(withBias ? outChannels : 0)),
      hasBias(withBias) {}

// Mixes the channels of each frame separately, without history. A chosen fixed-size kernel goes
// first, then the general kernel for row counts divisible by 8, such as 16; a head of one row or
// 12 channels without a fixed kernel uses the loops below.
void PointwiseConv::Process(const KernelTable& kernels, const float* input, float* output, int numFrames) const {
    const int outRows = static_cast<int>(weight.rows());
    const int inRows = static_cast<int>(weight.cols());
    if (fixedKernel != nullptr || outRows % 8 == 0) {
        activations::detail::PointwiseBlock block;
        block.input = input;
        block.output = output;
        block.weights = weight.data();
        // Without a bias the vector is empty, so null is passed instead of its data pointer.
        block.bias = hasBias ? bias.data() : nullptr;
        block.inRows = inRows;
        block.outRows = outRows;
        block.numFrames = numFrames;
        (fixedKernel != nullptr ? fixedKernel : kernels.pointwise)(block);
        return;
    }
    // Few rows (the last head, odd channel counts): plain sums, frame by frame, so the result of a
    // frame does not depend on how many frames the block holds.
    for (int t = 0; t < numFrames; ++t) {
        const float* in = input + static_cast<long>(t) * inRows;
        float* out = output + static_cast<long>(t) * outRows;
        for (int r = 0; r < outRows; ++r) {
            float sum = hasBias ? bias[r] : 0.0f;
            for (int c = 0; c < inRows; ++c) {
                sum += weight(r, c) * in[c];
            }
            out[r] = sum;
        }
    }
}

// The taps sit side by side in one matrix: three taps of 8 input channels make 24 columns, with
// channel i of tap k in column k * 8 + i.
DilatedConv::DilatedConv(int inChannels, int outChannels, int kernelSize, int dilation)
    : taps(Eigen::MatrixXf::Zero(outChannels, static_cast<Eigen::Index>(inChannels) * kernelSize)),
      bias(Eigen::VectorXf::Zero(outChannels)),
      kernelSize(kernelSize),
      dilation(dilation) {}

// Gating doubles the rows of the convolution and the mixin, while the residual stays C x C. The
// fused kernel is limited to plain layers with one condition value and 8 or 16 channels, so a
// gated layer of 16 channels gets 32 rows and takes the general path.
WaveNetLayer::WaveNetLayer(int conditionSize, int channels, int kernelSize, int dilation, bool gated,
                           const activations::Activation* activation)
    : conv(channels, gated ? 2 * channels : channels, kernelSize, dilation),
      inputMixin(conditionSize, gated ? 2 * channels : channels, false),
      residual(channels, channels, true),
      activation(activation),
      gated(gated),
      channels(channels),
      useFusedKernel(!gated && conditionSize == 1 && (channels == 8 || channels == 16)),
      fusedActivation(FusedActivationOf(activation)) {}

void WaveNetLayer::Resize(int maxBufferSize) {
    // The fused kernel keeps z in registers; only the general path needs the matrix.
    z.setZero(useFusedKernel ? 0 : conv.taps.rows(), useFusedKernel ? 0 : maxBufferSize);
}

// Gathers pointers into the layer's own matrices and the caller's buffers. Nothing is copied, so
// the block is valid just for the call it is built for. As in LayerSums, input has to have the
// layer's history in front of it.
activations::detail::LayerBlock WaveNetLayer::FusedBlock(const float* input, float* output, const float* condition,
                                                        float* head, int numFrames) const {
    activations::detail::LayerBlock block;
    block.input = input;
    block.output = output;
    block.head = head;
    block.condition = condition;
    block.convWeights = conv.taps.data();
    block.convBias = conv.bias.data();
    block.mixin = inputMixin.weight.data();
    block.residualWeights = residual.weight.data();
    block.residualBias = residual.bias.data();
    block.channels = channels;
    block.kernelSize = conv.kernelSize;
    block.dilation = conv.dilation;
    block.numFrames = numFrames;
    block.activation = fusedActivation;
    block.otherActivation = ApplyOtherActivation;
    block.otherContext = activation;
    return block;
}

void WaveNetLayer::UseKernels(const activations::detail::WaveNetKernelTable& table, bool fixedSizePaths) {
    // Set to null when the fixed paths are off, so a kernel from an earlier choice does not stay
    // in use. Process then falls back to the fused kernel or the general path.
    fixedKernel = fixedSizePaths && useFusedKernel ? table.fixedLayer(channels, fusedActivation) : nullptr;
}

void WaveNetLayer::Process(const KernelTable& kernels, const float* input, float* output, const float* condition,
                           float* head, int numFrames) {
    // Can be tested first because UseKernels sets it for fused layers only.
    if (fixedKernel != nullptr) {
        fixedKernel(FusedBlock(input, output, condition, head, numFrames));
        return;
    }
    if (useFusedKernel) {
        kernels.layer(FusedBlock(input, output, condition, head, numFrames));
        return;
    }

    // The general path: any channel count, gated or not, frame by frame. At these sizes a general
    // matrix product spends its time packing rather than multiplying.
    const int c = channels;
    const int g = static_cast<int>(conv.taps.rows());
    SumsFor(c, gated)(input, z.data(), conv.taps.data(), conv.bias.data(), inputMixin.weight.data(), conv.kernelSize,
                      conv.dilation, condition, numFrames, c, g);
    if (gated) {
        for (int t = 0; t < numFrames; ++t) {
            float* zt = z.data() + static_cast<long>(t) * g;
            // The two halves of a frame go in separately: with 4 channels, floats 0 to 3 and 4 to
            // 7. LayerOutputs then takes the first half as the result.
            kernels.gatedTanhSigmoid(zt, zt + c, c);
        }
    } else {
        // Without gating z has exactly c rows, so the frames are contiguous and one call covers
        // the block.
        activation->Apply(z.data(), numFrames * c);
    }
    OutputsFor(c)(input, output, head, z.data(), residual.weight.data(), residual.bias.data(), numFrames, c, g);
}

WaveNetLayerArray::WaveNetLayerArray(const LayerArrayConfig& config)
    : rechannel(config.inputSize, config.channels, false),
      headRechannel(config.channels, config.headSize, config.headBias),
      channels(config.channels),
      headSize(config.headSize) {
    const activations::Activation* activation = activations::GetActivation(config.activation);
    // Starts at 1 for the current frame, and each layer adds its span. Spans of 2, 4 and 8 give
    // 15.
    receptiveField = 1;
    for (const int dilation : config.dilations) {
        layers.emplace_back(config.conditionSize, config.channels, config.kernelSize, dilation, config.gated,
                            activation);
        receptiveField += layers.back().Span();
    }
    // One buffer per layer, holding that layer's input; the last layer's output goes to the
    // caller's array instead.
    layerBuffers.resize(layers.size());
    // Leaves receptiveField - 1 columns in front of the first block. A single layer's span is no
    // larger than that, so looking back cannot go before column 0.
    bufferStart = receptiveField - 1;
}

void WaveNetLayerArray::Resize(int maxBufferSize) {
    for (auto& layer : layers) {
        layer.Resize(maxBufferSize);
    }
    // Room for at least the largest block ahead of the history. A few thousand columns keep the
    // buffers of a standard-size model in the processor's caches (room for 65,536 frames made
    // every block write to memory last touched seconds earlier); the rewind that this makes more
    // frequent copies only the spans. Sized buffers start as silence; Reset prewarms them anyway.
    const long columns = receptiveField - 1 + std::max<long>(maxBufferSize, kMinHistoryRoom);
    // The buffers share one size, so the first stands for them all. With the size unchanged, the
    // history and position are kept, and the prewarm after a Reset replaces the old signal with
    // silence.
    if (!layerBuffers.empty() && layerBuffers[0].cols() == columns) {
        return;
    }
    for (auto& buffer : layerBuffers) {
        buffer.setZero(channels, columns);
    }
    bufferStart = receptiveField - 1;
}

// Moves the recent history back to the front when the block does not fit. Take a receptive field
// of 15, 4,110 columns and a block of 512 at column 4,000: a layer with span 8 has columns 3,992
// to 3,999 moved to 6 to 13, and the block starts at 14. It then fits, since Resize leaves room
// for the largest block after the history.
void WaveNetLayerArray::RewindIfNeeded(int numFrames) {
    if (layerBuffers.empty() || bufferStart + numFrames <= layerBuffers[0].cols()) {
        return;
    }
    const long target = receptiveField - 1;
    for (std::size_t j = 0; j < layers.size(); ++j) {
        // Just the columns this layer can still look back to are moved, ending right before the
        // new start.
        const long span = layers[j].Span();
        float* data = layerBuffers[j].data();
        // The two ranges overlap when the block before was nearly as long as the buffer.
        std::memmove(data + (target - span) * channels, data + (bufferStart - span) * channels,
                     sizeof(float) * static_cast<std::size_t>(span * channels));
    }
    // Changed after the loop, because the source ranges are computed from the old position.
    bufferStart = target;
}

// Runs one block through the array. RewindIfNeeded must have been called with the same frame
// count, as nothing here checks the room left. headInput arrives holding the sum to add to, and at
// least one layer is needed for the first buffer.
void WaveNetLayerArray::Process(const KernelTable& kernels, const float* layerInput, const float* condition,
                                float* headInput, float* headOutput, float* arrayOutput, int numFrames) {
    // An offset in floats: a column holds the channels of one frame.
    const long column = bufferStart * channels;
    rechannel.Process(kernels, layerInput, layerBuffers[0].data() + column, numFrames);
    for (std::size_t j = 0; j < layers.size(); ++j) {
        // The output is written at the same column of the next layer's buffer, which makes it that
        // layer's history and keeps the buffers in step under one position.
        float* output = j + 1 < layers.size() ? layerBuffers[j + 1].data() + column : arrayOutput;
        layers[j].Process(kernels, layerBuffers[j].data() + column, output, condition, headInput, numFrames);
    }
    // Waits for the loop, since the head sum is complete only after the last layer has added to
    // it.
    headRechannel.Process(kernels, headInput, headOutput, numFrames);
    bufferStart += numFrames;
}

// Example: input and condition size 1, 8 channels, kernel size 3, no gating, ten dilations, head
// size 1 with bias. A layer has 192 + 8 + 8 + 64 + 8 = 280 weights, so the array has 8 + 2,800 + 8
// + 1 = 2,817, and the head scale makes 2,818. The terms must follow the constructor's walk.
long long OptimizedWaveNetDSP::WeightCount(const std::vector<LayerArrayConfig>& configs) {
    long long count = 0;
    for (const auto& config : configs) {
        const long long c = config.channels;
        const long long g = config.gated ? 2 * c : c;
        const long long perLayer = g * c * config.kernelSize + g + g * config.conditionSize + c * c + c;
        count += c * config.inputSize + perLayer * static_cast<long long>(config.dilations.size()) +
                 config.headSize * c + (config.headBias ? config.headSize : 0);
    }
    return count + 1;
}

OptimizedWaveNetDSP::OptimizedWaveNetDSP(const std::vector<LayerArrayConfig>& configs, float headScale,
                                         const std::vector<float>& weights, double expectedSampleRate)
    : headScale(headScale) {
    this->expectedSampleRate = expectedSampleRate;
    // Checked before anything is allocated: the buffers are large.
    const long long expected = WeightCount(configs);
    const auto given = static_cast<long long>(weights.size());
    if (given < expected) {
        throw std::runtime_error("Weight mismatch: the weight list ends early (" + std::to_string(given) + " of " +
                                 std::to_string(expected) + ")");
    }
    // Extra values are refused as well: they would mean that the configuration and the list do not
    // describe the same model.
    if (given > expected) {
        throw std::runtime_error("Weight mismatch: not all weights consumed");
    }

    arrays.reserve(configs.size());
    for (std::size_t i = 0; i < configs.size(); ++i) {
        arrays.emplace_back(configs[i]);
        // Only the row count is settled here; SizeBuffers adds the columns and keeps the rows.
        arrayOutputs.emplace_back(configs[i].channels, 0);
        // There is one more head than arrays: entry i goes into array i and entry i + 1 comes out
        // of it. So the head size of one configuration has to equal the channel count of the next.
        if (i == 0) {
            headArrays.emplace_back(configs[i].channels, 0);
        }
        headArrays.emplace_back(configs[i].headSize, 0);
    }

    WeightCursor cursor(weights);
    for (auto& array : arrays) {
        cursor.FillRowByRow(array.rechannel.weight);
        for (auto& layer : array.layers) {
            const int c = layer.channels;
            const auto g = layer.conv.taps.rows();
            for (Eigen::Index out = 0; out < g; ++out) {
                for (int in = 0; in < c; ++in) {
                    for (int k = 0; k < layer.conv.kernelSize; ++k) {
                        // The list has the taps of one input channel together, while the matrix
                        // has the channels of one tap together. With 8 channels and 3 taps, the
                        // first three values land in row 0, columns 0, 8 and 16.
                        layer.conv.taps(out, static_cast<Eigen::Index>(k) * c + in) = cursor.Next();
                    }
                }
            }
            cursor.Fill(layer.conv.bias);
            cursor.FillRowByRow(layer.inputMixin.weight);
            cursor.FillRowByRow(layer.residual.weight);
            cursor.Fill(layer.residual.bias);
        }
        cursor.FillRowByRow(array.headRechannel.weight);
        if (array.headRechannel.hasBias) {
            cursor.Fill(array.headRechannel.bias);
        }
    }
    // The last value of the list is the scale in use; it replaces the one passed as an argument.
    this->headScale = cursor.Next();
    if (!cursor.AtEnd()) {
        throw std::runtime_error("Weight mismatch: not all weights consumed");
    }

    // The arrays follow one another, so their look-back adds up: two arrays with a receptive field
    // of 15 need 1 + 14 + 14 = 29 frames of silence.
    long long samples = 1;
    for (const auto& array : arrays) {
        samples += array.ReceptiveField() - 1;
    }
    prewarmSamples = static_cast<int>(samples);
}

void OptimizedWaveNetDSP::SizeBuffers(int frames) {
    // Process cuts its pieces to this value, so it has to agree with the sizes given to the
    // buffers below.
    maxBufferSize = frames;
    condition.setZero(1, frames);
    for (auto& head : headArrays) {
        head.setZero(head.rows(), frames);
    }
    for (auto& output : arrayOutputs) {
        output.setZero(output.rows(), frames);
    }
    for (auto& array : arrays) {
        array.Resize(frames);
    }
}

void OptimizedWaveNetDSP::Reset(double newSampleRate, int newMaxBufferSize) {
    sampleRate = newSampleRate;
    // Must come before the prewarm, which runs real blocks through these buffers. A request for
    // 100,000 frames is limited to 65,536.
    SizeBuffers(std::clamp(newMaxBufferSize, 1, kMaxBlockSize));
    Prewarm();
}

void OptimizedWaveNetDSP::Prewarm() {
    // Covers a call made before the first Reset.
    if (maxBufferSize == 0) {
        SizeBuffers(4096);
    }
    const std::vector<float> silence(static_cast<std::size_t>(maxBufferSize), 0.0f);
    std::vector<float> discarded(static_cast<std::size_t>(maxBufferSize));
    // Feeds whole blocks, so it may go past the target: 29 samples with blocks of 16 take two
    // blocks, 32 frames.
    for (long long count = 0; count < prewarmSamples; count += maxBufferSize) {
        Process(silence.data(), discarded.data(), maxBufferSize);
    }
}

void OptimizedWaveNetDSP::Process(const float* input, float* output, int numFrames) {
    if (numFrames <= 0) {
        return;
    }
    // Without sized buffers there is nothing to compute in, so the output is silence.
    if (maxBufferSize <= 0) {
        std::fill(output, output + numFrames, 0.0f);
        return;
    }
    // Blocks beyond the prepared size are taken in pieces rather than overrunning the buffers.
    while (numFrames > 0) {
        // 1,000 frames with a prepared size of 256 run as three pieces of 256 and one of 232. The
        // history carries over between them as it does between calls.
        const int frames = std::min(numFrames, maxBufferSize);
        ProcessBlock(input, output, frames);
        input += frames;
        output += frames;
        numFrames -= frames;
    }
}

void OptimizedWaveNetDSP::UseFixedSizePaths(bool use) {
    fixedSizePaths = use;
    // Marks the present choice as outdated, so PickLayerKernels chooses again before the next
    // block.
    layerKernelsFor = nullptr;
}

// The level can change between blocks (UseSimdLevel), so the layers' kernels follow it here rather
// than at construction.
void OptimizedWaveNetDSP::PickLayerKernels() {
    // Makes the usual call a single comparison, cheap enough to do for every block.
    if (layerKernelsFor == kernels) {
        return;
    }
    const auto& table = activations::detail::WaveNetKernelsFor(*kernels);
    for (auto& array : arrays) {
        for (auto& layer : array.layers) {
            layer.UseKernels(table, fixedSizePaths);
        }
        for (PointwiseConv* conv : {&array.rechannel, &array.headRechannel}) {
            // Columns are the input channels and rows the output channels. A null kernel sends
            // PointwiseConv back to its general code.
            conv->fixedKernel = fixedSizePaths ? table.fixedPointwise(static_cast<int>(conv->weight.cols()),
                                                                      static_cast<int>(conv->weight.rows()))
                                               : nullptr;
        }
    }
    layerKernelsFor = kernels;
}

int OptimizedWaveNetDSP::FixedSizeLayerCount() {
    // Picks first, so the count is right even before a block has been processed or just after the
    // paths were switched.
    PickLayerKernels();
    int count = 0;
    for (const auto& array : arrays) {
        for (const auto& layer : array.layers) {
            count += layer.fixedKernel != nullptr ? 1 : 0;
        }
    }
    return count;
}

void OptimizedWaveNetDSP::ProcessBlock(const float* input, float* output, int numFrames) {
    PickLayerKernels();
    for (auto& array : arrays) {
        // Done before the arrays run, since they write at bufferStart without checking the room.
        array.RewindIfNeeded(numFrames);
    }
    // The input is copied before any output is written, so a block can be processed in place.
    std::copy(input, input + numFrames, condition.data());
    // Only the first head needs clearing: the head output of each array overwrites the entry that
    // the next array adds to.
    headArrays[0].leftCols(numFrames).setZero();
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const float* layerInput = i == 0 ? condition.data() : arrayOutputs[i - 1].data();
        // Every array gets the original input as its condition, while its layer input comes from
        // the array before it.
        arrays[i].Process(*kernels, layerInput, condition.data(), headArrays[i].data(), headArrays[i + 1].data(),
                          arrayOutputs[i].data(), numFrames);
    }
    const Eigen::MatrixXf& last = headArrays.back();
    const Eigen::Index rows = last.rows();
    for (int t = 0; t < numFrames; ++t) {
        // Takes row 0 of each frame; the stride is the head's row count, so further rows are
        // skipped.
        output[t] = headScale * last.data()[t * rows];
    }
}

} // namespace guitarfx::nam

namespace guitarfx::activations::detail {

// Finds the matching WaveNet table by the address of the general one. A table that is none of the
// three tested here gets the scalar kernels.
const WaveNetKernelTable& WaveNetKernelsFor(const KernelTable& kernels) {
    if (&kernels == &Avx2Kernels()) {
        return Avx2WaveNetKernels();
    }
    if (&kernels == &AvxKernels()) {
        return AvxWaveNetKernels();
    }
    if (&kernels == &Sse2Kernels()) {
        return Sse2WaveNetKernels();
    }
    return ScalarWaveNetKernels();
}

} // namespace guitarfx::activations::detail
