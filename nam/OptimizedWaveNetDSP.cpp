#include "nam/OptimizedWaveNetDSP.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace guitarfx::nam {

namespace {

using activations::detail::KernelTable;
using ConstMatrixMap = Eigen::Map<const Eigen::MatrixXf>;
using MatrixMap = Eigen::Map<Eigen::MatrixXf>;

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
    const std::vector<float>& weights;
    std::size_t position = 0;
};

void ApplyOtherActivation(const void* context, float* data, int count) {
    static_cast<const activations::Activation*>(context)->Apply(data, count);
}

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

} // namespace

PointwiseConv::PointwiseConv(int inChannels, int outChannels, bool withBias)
    : weight(Eigen::MatrixXf::Zero(outChannels, inChannels)),
      bias(Eigen::VectorXf::Zero(withBias ? outChannels : 0)),
      hasBias(withBias) {}

void PointwiseConv::Process(const KernelTable& kernels, const float* input, float* output, int numFrames) const {
    const int outRows = static_cast<int>(weight.rows());
    const int inRows = static_cast<int>(weight.cols());
    if (outRows % 8 == 0) {
        activations::detail::PointwiseBlock block;
        block.input = input;
        block.output = output;
        block.weights = weight.data();
        block.bias = hasBias ? bias.data() : nullptr;
        block.inRows = inRows;
        block.outRows = outRows;
        block.numFrames = numFrames;
        kernels.pointwise(block);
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

DilatedConv::DilatedConv(int inChannels, int outChannels, int kernelSize, int dilation)
    : taps(Eigen::MatrixXf::Zero(outChannels, static_cast<Eigen::Index>(inChannels) * kernelSize)),
      bias(Eigen::VectorXf::Zero(outChannels)),
      kernelSize(kernelSize),
      dilation(dilation) {}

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

void WaveNetLayer::Process(const KernelTable& kernels, const float* input, float* output, const float* condition,
                           float* head, int numFrames) {
    const int taps = conv.kernelSize;
    if (useFusedKernel) {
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
        block.kernelSize = taps;
        block.dilation = conv.dilation;
        block.numFrames = numFrames;
        block.activation = fusedActivation;
        block.otherActivation = ApplyOtherActivation;
        block.otherContext = activation;
        kernels.layer(block);
        return;
    }

    const int c = channels;
    auto zBlock = z.leftCols(numFrames);
    for (int k = 0; k < taps; ++k) {
        const long offset = static_cast<long>(k - taps + 1) * conv.dilation * c;
        ConstMatrixMap in(input + offset, c, numFrames);
        if (k == 0) {
            zBlock.noalias() = conv.taps.middleCols(0, c) * in;
        } else {
            zBlock.noalias() += conv.taps.middleCols(static_cast<Eigen::Index>(k) * c, c) * in;
        }
    }
    zBlock.colwise() += conv.bias;
    zBlock.noalias() += inputMixin.weight * ConstMatrixMap(condition, inputMixin.weight.cols(), numFrames);
    if (gated) {
        for (int t = 0; t < numFrames; ++t) {
            float* column = z.col(t).data();
            kernels.gatedTanhSigmoid(column, column + c, c);
        }
    } else {
        activation->Apply(z.data(), numFrames * c);
    }
    MatrixMap(head, c, numFrames) += zBlock.topRows(c);
    MatrixMap out(output, c, numFrames);
    out = ConstMatrixMap(input, c, numFrames);
    out.noalias() += residual.weight * zBlock.topRows(c);
    out.colwise() += residual.bias;
}

WaveNetLayerArray::WaveNetLayerArray(const LayerArrayConfig& config)
    : rechannel(config.inputSize, config.channels, false),
      headRechannel(config.channels, config.headSize, config.headBias),
      channels(config.channels),
      headSize(config.headSize) {
    const activations::Activation* activation = activations::GetActivation(config.activation);
    receptiveField = 1;
    for (const int dilation : config.dilations) {
        layers.emplace_back(config.conditionSize, config.channels, config.kernelSize, dilation, config.gated,
                            activation);
        receptiveField += layers.back().Span();
    }
    layerBuffers.reserve(layers.size());
    for (std::size_t j = 0; j < layers.size(); ++j) {
        layerBuffers.push_back(Eigen::MatrixXf::Zero(channels, OptimizedDSP::kMaxBlockSize + receptiveField - 1));
    }
    bufferStart = receptiveField - 1;
}

void WaveNetLayerArray::Resize(int maxBufferSize) {
    for (auto& layer : layers) {
        layer.Resize(maxBufferSize);
    }
}

void WaveNetLayerArray::RewindIfNeeded(int numFrames) {
    if (layerBuffers.empty() || bufferStart + numFrames <= layerBuffers[0].cols()) {
        return;
    }
    const long target = receptiveField - 1;
    for (std::size_t j = 0; j < layers.size(); ++j) {
        const long span = layers[j].Span();
        float* data = layerBuffers[j].data();
        // The two ranges overlap when the block before was nearly as long as the buffer.
        std::memmove(data + (target - span) * channels, data + (bufferStart - span) * channels,
                     sizeof(float) * static_cast<std::size_t>(span * channels));
    }
    bufferStart = target;
}

void WaveNetLayerArray::Process(const KernelTable& kernels, const float* layerInput, const float* condition,
                                float* headInput, float* headOutput, float* arrayOutput, int numFrames) {
    const long column = bufferStart * channels;
    rechannel.Process(kernels, layerInput, layerBuffers[0].data() + column, numFrames);
    for (std::size_t j = 0; j < layers.size(); ++j) {
        float* output = j + 1 < layers.size() ? layerBuffers[j + 1].data() + column : arrayOutput;
        layers[j].Process(kernels, layerBuffers[j].data() + column, output, condition, headInput, numFrames);
    }
    headRechannel.Process(kernels, headInput, headOutput, numFrames);
    bufferStart += numFrames;
}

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
    if (given > expected) {
        throw std::runtime_error("Weight mismatch: not all weights consumed");
    }

    arrays.reserve(configs.size());
    for (std::size_t i = 0; i < configs.size(); ++i) {
        arrays.emplace_back(configs[i]);
        arrayOutputs.emplace_back(configs[i].channels, 0);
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
    this->headScale = cursor.Next();
    if (!cursor.AtEnd()) {
        throw std::runtime_error("Weight mismatch: not all weights consumed");
    }

    long long samples = 1;
    for (const auto& array : arrays) {
        samples += array.ReceptiveField() - 1;
    }
    prewarmSamples = static_cast<int>(samples);
}

void OptimizedWaveNetDSP::SizeBuffers(int frames) {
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
    SizeBuffers(std::clamp(newMaxBufferSize, 1, kMaxBlockSize));
    Prewarm();
}

void OptimizedWaveNetDSP::Prewarm() {
    if (maxBufferSize == 0) {
        SizeBuffers(4096);
    }
    const std::vector<float> silence(static_cast<std::size_t>(maxBufferSize), 0.0f);
    std::vector<float> discarded(static_cast<std::size_t>(maxBufferSize));
    for (long long count = 0; count < prewarmSamples; count += maxBufferSize) {
        Process(silence.data(), discarded.data(), maxBufferSize);
    }
}

void OptimizedWaveNetDSP::Process(const float* input, float* output, int numFrames) {
    if (numFrames <= 0) {
        return;
    }
    if (maxBufferSize <= 0) {
        std::fill(output, output + numFrames, 0.0f);
        return;
    }
    // Blocks beyond the prepared size are taken in pieces rather than overrunning the buffers.
    while (numFrames > 0) {
        const int frames = std::min(numFrames, maxBufferSize);
        ProcessBlock(input, output, frames);
        input += frames;
        output += frames;
        numFrames -= frames;
    }
}

void OptimizedWaveNetDSP::ProcessBlock(const float* input, float* output, int numFrames) {
    for (auto& array : arrays) {
        array.RewindIfNeeded(numFrames);
    }
    std::copy(input, input + numFrames, condition.data());
    headArrays[0].leftCols(numFrames).setZero();
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const float* layerInput = i == 0 ? condition.data() : arrayOutputs[i - 1].data();
        arrays[i].Process(*kernels, layerInput, condition.data(), headArrays[i].data(), headArrays[i + 1].data(),
                          arrayOutputs[i].data(), numFrames);
    }
    const Eigen::MatrixXf& last = headArrays.back();
    const Eigen::Index rows = last.rows();
    for (int t = 0; t < numFrames; ++t) {
        output[t] = headScale * last.data()[t * rows];
    }
}

} // namespace guitarfx::nam
