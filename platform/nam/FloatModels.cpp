/*
 * Runs four kinds of network (WaveNet, LSTM, ConvNet and a linear filter) in float, while samples
 * enter and leave as double. Each constructor takes the weights in file order and rearranges them
 * into the column-major layout the kernels work on. PrepareBlocks sizes the block buffers, so it
 * has to run before ProcessBlock, with a size no later block exceeds; the LSTM goes frame by frame
 * and needs none. In the WaveNet and ConvNet each stage writes straight into the BlockHistory of
 * the next, which keeps the past frames its taps look back on.
 */
#include "platform/nam/FloatModels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "platform/nam/ModelConfig.h"
#include "platform/nam/kernels/FloatKernels.h"

namespace guitarfx::platform::namcore {

namespace {

using detail::ActivationKind;
using detail::Count;
using detail::FloatActivation;
using detail::FloatKernelTable;
using detail::WeightReader;

// The switch has no default, so a compiler can warn about a kind without a case; the last return
// only serves a value outside the enum.
FloatActivation ToFloat(ActivationKind kind) {
    switch (kind) {
    case ActivationKind::Tanh: return FloatActivation::Tanh;
    case ActivationKind::Sigmoid: return FloatActivation::Sigmoid;
    case ActivationKind::ReLU: return FloatActivation::ReLU;
    case ActivationKind::LeakyReLU: return FloatActivation::LeakyReLU;
    case ActivationKind::HardTanh: return FloatActivation::HardTanh;
    case ActivationKind::Linear: return FloatActivation::Linear;
    case ActivationKind::Swish: return FloatActivation::Swish;
    case ActivationKind::HardSwish: return FloatActivation::HardSwish;
    }
    return FloatActivation::Tanh;
}

FloatActivation ActivationOf(const nlohmann::json& object) {
    return ToFloat(detail::ActivationNamed(object.value("activation", std::string("Tanh"))));
}

std::vector<float> ToFloats(const std::vector<double>& values) { return {values.begin(), values.end()}; }

// A matrix given row by row in the file, stored column-major for the kernels.
std::vector<float> ColumnMajor(const std::vector<double>& rowByRow, int rows, int cols) {
    // Entry (r, c) moves from r * cols + c to c * rows + r: with 2 rows and 3 columns, file value
    // 1 (row 0, column 1) lands in slot 2.
    std::vector<float> matrix(rowByRow.size());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            matrix[Count(c, rows) + static_cast<std::size_t>(r)] =
                static_cast<float>(rowByRow[Count(r, cols) + static_cast<std::size_t>(c)]);
        }
    }
    return matrix;
}

// The recent input frames of one convolution, column-major, in a linear buffer: the frames of a
// block follow the span of history before them, so every tap reads one contiguous range. When the
// buffer is full the history is moved back to the front.
class BlockHistory {
public:
    BlockHistory(int rows, long long span) : rows(rows), span(static_cast<int>(span)) {
        // Here span is the long long parameter, which hides the int member. A product too large
        // for int is therefore still caught: 4 * 2^30 would narrow to 0 in the member, but is
        // compared as 4294967296.
        if (span > kLongestSpan) {
            throw std::runtime_error("receptive field too long");
        }
    }

    void Prepare(int maxBlockSize) {
        // Room for at least four of the largest blocks keeps the copy back to the front rare:
        // blocks of 2048 give 8192 frames, so the history moves once in four blocks.
        capacity = std::max(4096, 4 * maxBlockSize);
        if (Count(rows, span + capacity) > kMostValues) {
            throw std::runtime_error("model too large");
        }
        values.assign(Count(rows, span + capacity), 0.0f);
        start = span;
    }
    void Clear() {
        std::fill(values.begin(), values.end(), 0.0f);
        start = span;
    }
    // Column of frame 0 of the next block of `frames` frames; earlier columns hold the history.
    float* Block(int frames) {
        if (start + frames > span + capacity) {
            // Only the span frames before start are moved. With span 2, capacity 4096 and blocks
            // of 1024, start runs 2, 1026, 2050, 3074, 4098; the fifth block does not fit, so
            // frames 4096 and 4097 become 0 and 1 and start is 2 again. A forward copy stays right
            // if the ranges overlap, because the target begins before the source.
            std::copy(values.begin() + static_cast<std::ptrdiff_t>(Count(rows, start - span)),
                      values.begin() + static_cast<std::ptrdiff_t>(Count(rows, start)), values.begin());
            start = span;
        }
        return values.data() + Count(rows, start);
    }
    // Turns the block just written into history. Without this call the next Block would return the
    // same columns and they would be overwritten.
    void Advance(int frames) { start += frames; }

private:
    static constexpr long long kLongestSpan = 1 << 20; // about 20 s at 48 kHz
    // The limit holds for one history, not for the model: 2^27 floats are 512 MiB.
    static constexpr std::size_t kMostValues = std::size_t{1} << 27;

    int rows;
    int span;
    int capacity = 0;
    int start = 0;
    std::vector<float> values;
};

// Arrays of dilated convolution layers. Layer output runs on from layer to layer, while a separate
// head sum is gathered on the way; the head output of the last array, scaled, is the result.
class FloatWaveNet : public DSP {
public:
    FloatWaveNet(const nlohmann::json& config, const std::vector<double>& weights)
        : kernels(detail::FloatKernels()) {
        WeightReader reader(weights);
        // The reader hands out weights in sequence: rechannel, then for each layer conv, convBias,
        // mixin, residual and residualBias, then head and the optional head bias, and after the
        // last array headScale. Moving one Take would shift the weights behind it into the wrong
        // places.
        for (const auto& shape : detail::ReadWaveNetArrays(config)) {
            Array array;
            array.inputSize = shape.inputSize;
            array.headSize = shape.headSize;
            array.channels = shape.channels;
            array.kernelSize = shape.kernelSize;
            array.gated = shape.gated;
            array.activation = ToFloat(shape.activation);
            const auto& dilations = shape.dilations;
            const bool headBias = shape.headBias;
            const int c = array.channels;
            const int g = array.Rows();
            const int k = array.kernelSize;
            array.rechannel = ColumnMajor(reader.Take(Count(c, array.inputSize)), c, array.inputSize);
            for (const int d : dilations) {
                // BlockHistory has no default constructor, so a Layer is built as an aggregate and
                // the braces must follow its member order. The span is the reach of the oldest
                // tap: kernel size 3 with dilation 4 looks 8 frames back.
                Layer layer{d, {}, {}, {}, {}, {}, BlockHistory(c, static_cast<long long>(k - 1) * d)};
                const auto conv = reader.Take(Count(g, c, k)); // [out][in][tap]
                layer.conv.resize(conv.size());
                for (int o = 0; o < g; ++o) {
                    for (int i = 0; i < c; ++i) {
                        for (int tap = 0; tap < k; ++tap) {
                            // File index (o * c + i) * k + tap becomes tap * g * c + i * g + o,
                            // which gives each tap a matrix of its own. With g = 2, c = 2 and k =
                            // 3, the weight for o = 1, i = 0, tap = 2 moves from 8 to 9.
                            layer.conv[Count(tap, g, c) + Count(i, g) + static_cast<std::size_t>(o)] =
                                static_cast<float>(conv[Count(o * c + i, k) + static_cast<std::size_t>(tap)]);
                        }
                    }
                }
                layer.convBias = ToFloats(reader.Take(static_cast<std::size_t>(g)));
                layer.mixin = ToFloats(reader.Take(static_cast<std::size_t>(g)));
                layer.residual = ColumnMajor(reader.Take(Count(c, c)), c, c);
                layer.residualBias = ToFloats(reader.Take(static_cast<std::size_t>(c)));
                detail::AddSettleSamples(settleSamples, static_cast<long long>(k - 1) * d);
                array.layers.push_back(std::move(layer));
            }
            array.head = ColumnMajor(reader.Take(Count(array.headSize, c)), array.headSize, c);
            // When the model has no head bias nothing is taken from the reader, and zeros let
            // RunArray copy it in either case.
            array.headBias = headBias ? ToFloats(reader.Take(static_cast<std::size_t>(array.headSize)))
                                      : std::vector<float>(static_cast<std::size_t>(array.headSize), 0.0f);
            arrays.push_back(std::move(array));
        }
        headScale = static_cast<float>(reader.Next());
        reader.ExpectEnd();
    }

protected:
    void PrepareBlocks(int maxBlockSize) override {
        const auto frames = static_cast<std::size_t>(maxBlockSize);
        condition.assign(frames, 0.0f);
        // ProcessBlock only reads firstHead, so the first array starts its head sum from zeros in
        // every block.
        firstHead.assign(frames * static_cast<std::size_t>(arrays.front().channels), 0.0f);
        for (Array& array : arrays) {
            for (Layer& layer : array.layers) {
                layer.history.Prepare(maxBlockSize);
            }
            array.z.assign(frames * static_cast<std::size_t>(array.Rows()), 0.0f);
            array.headSum.assign(frames * static_cast<std::size_t>(array.channels), 0.0f);
            array.headOut.assign(frames * static_cast<std::size_t>(array.headSize), 0.0f);
            array.output.assign(frames * static_cast<std::size_t>(array.channels), 0.0f);
        }
    }

    void ProcessBlock(const double* input, double* output, int numFrames) override {
        // The input serves twice: as the first array's layer input and as the condition that is
        // mixed into each layer of each array.
        std::copy(input, input + numFrames, condition.begin());
        const float* layerInput = condition.data();
        const float* headInput = firstHead.data(); // zeros
        for (Array& array : arrays) {
            // RunArray reads inputSize values per frame from layerInput and channels values from
            // headInput. For a later array these have to match the previous array's channels and
            // headSize.
            RunArray(array, layerInput, headInput, numFrames);
            layerInput = array.output.data();
            headInput = array.headOut.data();
        }
        const Array& last = arrays.back();
        for (int t = 0; t < numFrames; ++t) {
            // Of each frame's headSize values, only the first reaches the output.
            output[t] = static_cast<double>(headScale * last.headOut[Count(t, last.headSize)]);
        }
    }

    void ClearState() override {
        for (Array& array : arrays) {
            for (Layer& layer : array.layers) {
                layer.history.Clear();
            }
        }
    }

    long long SettleSamples() const override { return settleSamples; }

private:
    struct Layer {
        int dilation;
        std::vector<float> conv; // K matrices of G x C, column-major, tap 0 first
        std::vector<float> convBias;
        std::vector<float> mixin;
        std::vector<float> residual; // C x C, column-major
        std::vector<float> residualBias;
        BlockHistory history; // this layer's input
    };
    struct Array {
        int inputSize = 1;
        int headSize = 1;
        int channels = 1;
        int kernelSize = 1;
        bool gated = false;
        FloatActivation activation = FloatActivation::Tanh;
        std::vector<float> rechannel; // C x I
        std::vector<Layer> layers;
        std::vector<float> head; // H x C
        std::vector<float> headBias;
        // One block each, column-major.
        std::vector<float> z, headSum, headOut, output;

        // A gated layer computes a second set of channels for its gate, so z and the convolution
        // have twice the rows: 16 channels give 32.
        int Rows() const { return gated ? 2 * channels : channels; }
    };

    // Runs n frames through one array. x is a pointer into the history of the layer that reads it,
    // so handing a block to the next layer costs no copy. z is started anew by each layer, while
    // headSum gathers over all of them before the head matrix is applied.
    void RunArray(Array& array, const float* layerInput, const float* headInput, int n) {
        const int c = array.channels;
        const int g = array.Rows();
        const int k = array.kernelSize;
        const std::size_t frames = static_cast<std::size_t>(n);
        float* x = array.layers.front().history.Block(n);
        // multiplyAdd adds to its target, and these columns may still hold frames from before the
        // last move, so they are zeroed first.
        std::fill(x, x + Count(c, n), 0.0f);
        kernels.multiplyAdd(array.rechannel.data(), c, array.inputSize, layerInput, array.inputSize, x, c, n);
        std::copy(headInput, headInput + Count(c, frames), array.headSum.begin());
        float* z = array.z.data();
        for (std::size_t j = 0; j < array.layers.size(); ++j) {
            Layer& layer = array.layers[j];
            // The next layer's history is not advanced until that layer has run, so the frames
            // written here are the block it then reads as x. The last layer has no successor and
            // writes to the array's output.
            float* out = j + 1 < array.layers.size() ? array.layers[j + 1].history.Block(n) : array.output.data();
            kernels.layerStart(z, layer.convBias.data(), layer.mixin.data(), condition.data(), g, n);
            for (int tap = 0; tap < k; ++tap) {
                // Tap k weighs the input (K-1-k)·d frames back: the last tap is the current frame.
                const float* past = x - static_cast<std::ptrdiff_t>(k - 1 - tap) * layer.dilation * c;
                kernels.multiplyAdd(layer.conv.data() + Count(tap, g, c), g, c, past, c, z, g, n);
            }
            if (array.gated) {
                for (int t = 0; t < n; ++t) {
                    // The two halves of a frame's rows are combined here. What follows takes its
                    // result from the first c rows: the residual product steps by g from frame to
                    // frame, but reads only c values of each.
                    kernels.gate(array.activation, z + Count(t, g), z + Count(t, g) + static_cast<std::size_t>(c), c);
                }
            } else {
                kernels.activate(array.activation, z, g * n);
            }
            // This has to come before the residual product: out is not cleared here, and that
            // product adds to what it finds there.
            kernels.layerEnd(z, g, x, layer.residualBias.data(), array.headSum.data(), out, c, n);
            kernels.multiplyAdd(layer.residual.data(), c, c, z, g, out, c, n);
            layer.history.Advance(n);
            x = out;
        }
        const int h = array.headSize;
        for (int t = 0; t < n; ++t) {
            std::copy(array.headBias.begin(), array.headBias.end(), array.headOut.begin() + static_cast<std::ptrdiff_t>(Count(t, h)));
        }
        kernels.multiplyAdd(array.head.data(), h, c, array.headSum.data(), c, array.headOut.data(), h, n);
    }

    const FloatKernelTable& kernels;
    std::vector<Array> arrays;
    std::vector<float> condition;
    std::vector<float> firstHead;
    float headScale = 1.0f;
    long long settleSamples = 1;
};

// A stack of recurrent layers, run one frame at a time because each step needs the hidden state of
// the frame before. That state lives in xh and cell and carries over from block to block.
class FloatLstm : public DSP {
public:
    FloatLstm(const nlohmann::json& config, const std::vector<double>& weights)
        : kernels(detail::FloatKernels()), hiddenSize(detail::PositiveInt(config, "hidden_size")) {
        const int numLayers = config.at("num_layers").get<int>();
        if (numLayers < 0 || numLayers > 1024 || config.at("input_size").get<int>() != 1) {
            throw std::runtime_error("an LSTM takes one input and a layer count of 0 or more");
        }
        WeightReader reader(weights);
        const int h = hiddenSize;
        const int p = PaddedHidden();
        for (int l = 0; l < numLayers; ++l) {
            Cell cell;
            cell.inputWidth = l == 0 ? 1 : h;
            const int cols = cell.inputWidth + h;
            // Each gate block starts on a whole vector: rows q * P + k hold the file's rows q * H + k.
            const auto gates = reader.Take(Count(4, h, cols));
            const auto bias = reader.Take(Count(4, h));
            cell.gates.assign(Count(4, p, cols), 0.0f);
            cell.gateBias.assign(Count(4, p), 0.0f);
            for (int q = 0; q < 4; ++q) {
                for (int k = 0; k < h; ++k) {
                    const std::size_t row = Count(q, h) + static_cast<std::size_t>(k);
                    const std::size_t paddedRow = Count(q, p) + static_cast<std::size_t>(k);
                    for (int c = 0; c < cols; ++c) {
                        // With h = 3, p = 8 and 4 columns, gate q = 1 and unit k = 2 are file row
                        // 5 and padded row 10; column 1 of that row moves from 5 * 4 + 1 = 21 to 1
                        // * 32 + 10 = 42. The padding rows stay zero.
                        cell.gates[Count(c, 4, p) + paddedRow] = static_cast<float>(gates[Count(row, cols) + static_cast<std::size_t>(c)]);
                    }
                    cell.gateBias[paddedRow] = static_cast<float>(bias[row]);
                }
            }
            cell.initialHidden = ToFloats(reader.Take(static_cast<std::size_t>(h)));
            cell.initialCell = ToFloats(reader.Take(static_cast<std::size_t>(h)));
            // Padded to p, so that ClearState can assign it to the cell state without changing the
            // length lstmStep works on.
            cell.initialCell.resize(static_cast<std::size_t>(p), 0.0f);
            cell.xh.assign(Count(cols), 0.0f);
            cell.gateValues.assign(Count(5, p), 0.0f);
            cell.cell.assign(static_cast<std::size_t>(p), 0.0f);
            cells.push_back(std::move(cell));
        }
        headWeights = ToFloats(reader.Take(static_cast<std::size_t>(h)));
        headBias = static_cast<float>(reader.Next());
        // The state buffers were only zeroed above; this loads the file's initial state, so the
        // first block does not depend on a separate reset.
        ClearState();
    }

protected:
    void ProcessBlock(const double* input, double* output, int numFrames) override {
        // With no layers the input passes through unchanged, and the head weights, though read
        // from the file, are not applied.
        if (cells.empty()) {
            std::copy(input, input + numFrames, output);
            return;
        }
        const auto h = static_cast<std::size_t>(hiddenSize);
        for (int t = 0; t < numFrames; ++t) {
            float x = static_cast<float>(input[t]);
            const float* layerInput = &x;
            for (Cell& cell : cells) {
                // Only the first inputWidth values are replaced. The hidden state behind them was
                // left there by the previous frame's step and is the layer's feedback.
                std::copy(layerInput, layerInput + cell.inputWidth, cell.xh.begin());
                kernels.lstmStep(cell.gates.data(), cell.gateBias.data(), cell.xh.data(), cell.cell.data(),
                                 cell.gateValues.data(), cell.inputWidth, hiddenSize, PaddedHidden());
                const float* hidden = cell.xh.data() + cell.inputWidth;
                layerInput = hidden;
            }
            float y = headBias;
            for (std::size_t k = 0; k < h; ++k) {
                y += headWeights[k] * layerInput[k];
            }
            output[t] = static_cast<double>(y);
        }
    }

    void ClearState() override {
        for (Cell& cell : cells) {
            std::copy(cell.initialHidden.begin(), cell.initialHidden.end(), cell.xh.begin() + cell.inputWidth);
            cell.cell = cell.initialCell;
        }
    }

    // Half a second at the trained rate (48 kHz when the file does not say).
    long long SettleSamples() const override {
        return detail::RecurrentSettleSamples(expectedSampleRate);
    }

private:
    // Rounds up to a multiple of 8: 3 gives 8, 16 stays 16 and 17 gives 24.
    int PaddedHidden() const { return (hiddenSize + 7) / 8 * 8; }

    struct Cell {
        int inputWidth = 1;
        std::vector<float> gates; // 4P x (X + H), column-major, P = H padded to whole vectors
        std::vector<float> gateBias;
        std::vector<float> initialHidden;
        std::vector<float> initialCell;
        std::vector<float> xh; // the layer's input, then its hidden state
        std::vector<float> gateValues;
        std::vector<float> cell;
    };

    const FloatKernelTable& kernels;
    int hiddenSize;
    std::vector<Cell> cells;
    std::vector<float> headWeights;
    float headBias = 0.0f;
};

// A chain of two-tap dilated convolutions, each followed by a scale, an offset and the activation;
// one weight per channel and a bias then reduce the last block to a single output.
class FloatConvNet : public DSP {
public:
    FloatConvNet(const nlohmann::json& config, const std::vector<double>& weights)
        : kernels(detail::FloatKernels()), channels(detail::PositiveInt(config, "channels")),
          activation(ActivationOf(config)) {
        const bool batchnorm = config.value("batchnorm", false);
        const int groups = config.value("groups", 1);
        if (groups < 1 || channels % groups != 0) {
            throw std::runtime_error("\"groups\" must divide the channel count");
        }
        WeightReader reader(weights);
        int inputChannels = 1;
        for (const int d : detail::Dilations(config)) {
            // A single input channel cannot be split: the first block is never grouped.
            const int blockGroups = inputChannels % groups == 0 ? groups : 1;
            Block block{d, inputChannels, blockGroups, {}, {}, {}, BlockHistory(inputChannels, d), {}};
            const int perGroupIn = inputChannels / blockGroups;
            const int perGroupOut = channels / blockGroups;
            const auto conv = reader.Take(Count(channels, perGroupIn, 2)); // [out][in of its group][tap]
            // Per tap and group, a perGroupOut x perGroupIn column-major matrix.
            block.conv.resize(conv.size());
            for (int o = 0; o < channels; ++o) {
                const int group = o / perGroupOut;
                for (int i = 0; i < perGroupIn; ++i) {
                    for (int tap = 0; tap < 2; ++tap) {
                        const std::size_t matrix = Count(tap * blockGroups + group, perGroupOut, perGroupIn);
                        // With 4 input and output channels in 2 groups, o = 2, i = 1, tap 0
                        // belongs to group 1, row 0: file value (2 * 2 + 1) * 2 = 10 goes to 1 * 4
                        // + 1 * 2 + 0 = 6.
                        block.conv[matrix + Count(i, perGroupOut) + static_cast<std::size_t>(o % perGroupOut)] =
                            static_cast<float>(conv[Count(o * perGroupIn + i, 2) + static_cast<std::size_t>(tap)]);
                    }
                }
            }
            if (batchnorm) {
                const auto mean = reader.Take(static_cast<std::size_t>(channels));
                const auto variance = reader.Take(static_cast<std::size_t>(channels));
                const auto weight = reader.Take(static_cast<std::size_t>(channels));
                const auto bias = reader.Take(static_cast<std::size_t>(channels));
                const double eps = reader.Next();
                // (x - mean) / sqrt(var + eps) * weight + bias, as one scale and offset.
                for (std::size_t o = 0; o < static_cast<std::size_t>(channels); ++o) {
                    // Weight 2 with variance plus eps 4 gives scale 1; mean 3 and bias 5 then give
                    // offset 5 - 3 * 1 = 2. Both are worked out in double and narrowed last.
                    const double scale = weight[o] / std::sqrt(variance[o] + eps);
                    block.scale.push_back(static_cast<float>(scale));
                    block.offset.push_back(static_cast<float>(bias[o] - mean[o] * scale));
                }
            } else {
                // Without batch normalisation the file holds a plain bias per channel instead; a
                // scale of 1 lets ProcessBlock treat both cases alike.
                block.scale.assign(static_cast<std::size_t>(channels), 1.0f);
                block.offset = ToFloats(reader.Take(static_cast<std::size_t>(channels)));
            }
            detail::AddSettleSamples(settleSamples, d);
            blocks.push_back(std::move(block));
            inputChannels = channels;
        }
        headWeights = ToFloats(reader.Take(static_cast<std::size_t>(channels)));
        headBias = static_cast<float>(reader.Next());
        reader.ExpectEnd();
    }

protected:
    void PrepareBlocks(int maxBlockSize) override {
        headOut.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
        for (Block& block : blocks) {
            block.history.Prepare(maxBlockSize);
            block.output.assign(Count(channels, maxBlockSize), 0.0f);
        }
    }

    void ProcessBlock(const double* samples, double* output, int numFrames) override {
        const int n = numFrames;
        float* x = blocks.front().history.Block(n);
        std::copy(samples, samples + n, x);
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            Block& block = blocks[b];
            float* z = b + 1 < blocks.size() ? blocks[b + 1].history.Block(n) : block.output.data();
            // z is the next block's history or, for the last block, its output buffer. It is
            // cleared because the products of both taps and all groups add up in it.
            std::fill(z, z + Count(channels, n), 0.0f);
            const int perGroupIn = block.inputChannels / block.groups;
            const int perGroupOut = channels / block.groups;
            for (int tap = 0; tap < 2; ++tap) {
                // Tap 0 is the older frame, d back; tap 1 the current one.
                const float* source = x - static_cast<std::ptrdiff_t>(1 - tap) * block.dilation * block.inputChannels;
                for (int group = 0; group < block.groups; ++group) {
                    // The matrix covers one group while the frame steps are full channel counts,
                    // so each product picks its own rows out of every frame: with 4 channels in 2
                    // groups, group 1 reads and writes rows 2 and 3.
                    kernels.multiplyAdd(block.conv.data() + Count(tap * block.groups + group, perGroupOut, perGroupIn),
                                        perGroupOut, perGroupIn, source + group * perGroupIn, block.inputChannels,
                                        z + group * perGroupOut, channels, n);
                }
            }
            for (int t = 0; t < n; ++t) {
                for (std::size_t o = 0; o < static_cast<std::size_t>(channels); ++o) {
                    float& value = z[Count(t, channels) + o];
                    value = value * block.scale[o] + block.offset[o];
                }
            }
            kernels.activate(activation, z, channels * n);
            block.history.Advance(n);
            x = z;
        }
        // By now x points at the last block's output. The bias goes in first because the head
        // product adds to it.
        std::fill(headOut.begin(), headOut.begin() + n, headBias);
        kernels.multiplyAdd(headWeights.data(), 1, channels, x, channels, headOut.data(), 1, n);
        for (int t = 0; t < n; ++t) {
            output[t] = static_cast<double>(headOut[static_cast<std::size_t>(t)]);
        }
    }

    void ClearState() override {
        for (Block& block : blocks) {
            block.history.Clear();
        }
    }

    long long SettleSamples() const override { return settleSamples; }

private:
    struct Block {
        int dilation;
        int inputChannels;
        int groups;
        std::vector<float> conv;
        std::vector<float> scale;
        std::vector<float> offset;
        BlockHistory history; // this block's input
        std::vector<float> output; // the last block's output
    };

    const FloatKernelTable& kernels;
    int channels;
    FloatActivation activation;
    std::vector<Block> blocks;
    std::vector<float> headOut;
    std::vector<float> headWeights;
    float headBias = 0.0f;
    long long settleSamples = 1;
};

// A plain FIR filter: each output is the bias plus a weighted sum of the last receptiveField input
// frames.
class FloatLinear : public DSP {
public:
    // receptiveField is declared before history, and members are built in declaration order, so
    // the span can be derived from it. A field of 1 gives span 0 and needs no past frames.
    FloatLinear(const nlohmann::json& config, const std::vector<double>& weights)
        : kernels(detail::FloatKernels()), receptiveField(detail::PositiveInt(config, "receptive_field")),
          history(1, receptiveField - 1) {
        WeightReader reader(weights);
        taps = ToFloats(reader.Take(static_cast<std::size_t>(receptiveField)));
        // The file lists the newest frame's weight first; the window below runs oldest first.
        std::reverse(taps.begin(), taps.end());
        bias = config.value("bias", false) ? static_cast<float>(reader.Next()) : 0.0f;
        reader.ExpectEnd();
    }

protected:
    void PrepareBlocks(int maxBlockSize) override {
        history.Prepare(maxBlockSize);
        out.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
    }

    void ProcessBlock(const double* input, double* output, int numFrames) override {
        float* x = history.Block(numFrames);
        std::copy(input, input + numFrames, x);
        // The filter sum is added onto the bias. For a field of 3, out[t] becomes bias + taps[0] *
        // x[t-2] + taps[1] * x[t-1] + taps[2] * x[t]; the first frames of a block reach into the
        // history before x.
        std::fill(out.begin(), out.begin() + numFrames, bias);
        // Column t of the window matrix is the receptiveField frames that end at frame t.
        kernels.multiplyAdd(taps.data(), 1, receptiveField, x - (receptiveField - 1), 1, out.data(), 1, numFrames);
        history.Advance(numFrames);
        std::copy(out.begin(), out.begin() + numFrames, output);
    }

    void ClearState() override { history.Clear(); }
    long long SettleSamples() const override { return receptiveField; }

private:
    const FloatKernelTable& kernels;
    int receptiveField;
    BlockHistory history;
    std::vector<float> taps; // first the oldest frame (the file's last weight)
    float bias = 0.0f;
    std::vector<float> out;
};

} // namespace

// Callers of the four factories get a DSP they own and never see the concrete class. What a
// constructor throws for a bad config passes straight through.
std::unique_ptr<DSP> MakeFloatWaveNet(const nlohmann::json& config, const std::vector<double>& weights) {
    return std::make_unique<FloatWaveNet>(config, weights);
}

std::unique_ptr<DSP> MakeFloatLstm(const nlohmann::json& config, const std::vector<double>& weights) {
    return std::make_unique<FloatLstm>(config, weights);
}

std::unique_ptr<DSP> MakeFloatConvNet(const nlohmann::json& config, const std::vector<double>& weights) {
    return std::make_unique<FloatConvNet>(config, weights);
}

std::unique_ptr<DSP> MakeFloatLinear(const nlohmann::json& config, const std::vector<double>& weights) {
    return std::make_unique<FloatLinear>(config, weights);
}

} // namespace guitarfx::platform::namcore
