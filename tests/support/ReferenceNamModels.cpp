/*
 * Computes four kinds of ".nam" network (WaveNet, LSTM, ConvNet and Linear) one sample at a time
 * in double precision. LoadReferenceModel gives LoadModel a function that picks the factory by
 * architecture name, and the factory builds the model from its config and weights. Each
 * constructor takes the weights from a WeightReader in sequence, so the order of the reads is the
 * file layout and must not change. ProcessBlock then calls Step for each sample; what a model
 * remembers between samples is in its History buffers or, for the LSTM, its cells, and ClearState
 * resets it.
 */
#include "tests/support/ReferenceNamModels.h"

#include "platform/nam/ModelConfig.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace guitarfx::testing {

namespace {

using platform::namcore::DSP;
using platform::namcore::detail::ActivationKind;
using platform::namcore::detail::ActivationNamed;
using platform::namcore::detail::Count;
using platform::namcore::detail::Dilations;
using platform::namcore::detail::PositiveInt;
using platform::namcore::detail::WeightReader;

// One sample at a time, in double precision.
class StepModel : public DSP {
protected:
    // Advances the model's state by one sample, so samples must come in time order, each exactly
    // once.
    virtual double Step(double x) = 0;
    // Each input is read before the output at the same index is written, so both may be the same
    // buffer.
    void ProcessBlock(const double* input, double* output, int numFrames) override {
        for (int t = 0; t < numFrames; ++t) {
            output[t] = Step(input[t]);
        }
    }
};

double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Worked values: LeakyReLU turns -2 into -0.02; HardSwish turns 1 into 1 * 4 / 6 = 0.667 and gives
// 0 from -3 downwards.
double Activate(ActivationKind kind, double x) {
    switch (kind) {
    case ActivationKind::Tanh: return std::tanh(x);
    case ActivationKind::Sigmoid: return Sigmoid(x);
    case ActivationKind::ReLU: return x > 0.0 ? x : 0.0;
    case ActivationKind::LeakyReLU: return x > 0.0 ? x : 0.01 * x;
    case ActivationKind::HardTanh: return std::clamp(x, -1.0, 1.0);
    case ActivationKind::Linear: return x;
    case ActivationKind::Swish: return x * Sigmoid(x);
    case ActivationKind::HardSwish: return x * std::clamp(x + 3.0, 0.0, 6.0) / 6.0;
    }
    return x;
}

// The recent input vectors of one convolution, newest last; Back(delay) is the vector `delay`
// samples ago.
class History {
public:
    // A placeholder of no channels, so that layers and blocks can be made before their sizes are
    // known. Its length of 1 keeps the modulo in Push and Back from dividing by zero.
    History() = default;
    // A ring of longestDelay + 1 vectors: a delay of 4 needs 5, the present one included. The
    // delay is capped before it is cast to int because the initializers run before the check below
    // can throw.
    History(int channels, long long longestDelay)
        : channels(channels), length(static_cast<int>(std::min(longestDelay, kLongestDelay)) + 1) {
        if (longestDelay > kLongestDelay || Count(channels, length) > kMostValues) {
            throw std::runtime_error("receptive field too long");
        }
        values.resize(Count(channels, length));
    }

    // Overwrites the oldest vector. The frame must hold `channels` values, and from here on
    // Back(0) is this frame.
    void Push(const double* frame) {
        newest = (newest + 1) % length;
        std::copy(frame, frame + channels, values.begin() + static_cast<std::ptrdiff_t>(newest * channels));
    }
    // The delay must lie between 0 and length - 1; adding length keeps the modulo from going
    // negative. With length 5 and newest 1, Back(4) is slot (1 - 4 + 5) % 5 = 2, the one the next
    // Push overwrites. Slots not yet pushed read as zeros.
    const double* Back(int delay) const {
        return values.data() + static_cast<std::ptrdiff_t>(((newest - delay + length) % length) * channels);
    }
    void Clear() {
        std::fill(values.begin(), values.end(), 0.0);
        newest = 0;
    }

private:
    static constexpr long long kLongestDelay = 1 << 20; // about 20 s at 48 kHz
    // 16,777,216 doubles, which is 128 MiB for one history.
    static constexpr std::size_t kMostValues = 1 << 24;

    int channels = 0;
    int length = 1;
    std::vector<double> values;
    int newest = 0;
};

// y = W x (+ b), W given row by row; bias may be empty.
void Dense(const std::vector<double>& weights, const std::vector<double>& bias, const double* x, int cols,
           double* y, int rows) {
    // x and y must not overlap: a row's result is stored while later rows still read x. With 3
    // columns, row 1, column 2 is weight 1 * 3 + 2 = 5.
    for (int r = 0; r < rows; ++r) {
        double sum = bias.empty() ? 0.0 : bias[static_cast<std::size_t>(r)];
        for (int c = 0; c < cols; ++c) {
            sum += weights[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] * x[c];
        }
        y[r] = sum;
    }
}

class ReferenceWaveNet : public StepModel {
public:
    // Reads, for each array, the rechannel weights, then each layer's convolution, bias, mix-in,
    // residual weights and residual bias, then the head and its optional bias; the head scale
    // closes the file. With every size 1, one ungated layer and no head bias that is 1 + 5 + 1 + 1
    // = 8 weights.
    ReferenceWaveNet(const nlohmann::json& config, const std::vector<double>& weights) {
        WeightReader reader(weights);
        for (const auto& shape : platform::namcore::detail::ReadWaveNetArrays(config)) {
            Array array;
            array.inputSize = shape.inputSize;
            array.headSize = shape.headSize;
            array.channels = shape.channels;
            const int kernelSize = shape.kernelSize;
            const auto& dilations = shape.dilations;
            array.gated = shape.gated;
            array.headBias = shape.headBias;
            array.activation = shape.activation;
            const int c = array.channels;
            // A gated layer computes two values per channel, one for the activation and one for
            // its gate: 8 channels need 16 convolution outputs.
            const int g = array.gated ? 2 * c : c;
            array.rechannel = reader.Take(Count(c, array.inputSize));
            for (const int d : dilations) {
                Layer layer;
                layer.kernelSize = kernelSize;
                layer.dilation = d;
                layer.conv = reader.Take(Count(g, c, kernelSize));
                layer.convBias = reader.Take(static_cast<std::size_t>(g));
                layer.mixin = reader.Take(static_cast<std::size_t>(g));
                layer.residual = reader.Take(Count(c, c));
                layer.residualBias = reader.Take(static_cast<std::size_t>(c));
                // Sized only once the weights proved the sizes real.
                layer.history = History(c, static_cast<long long>(kernelSize - 1) * d);
                // The reach of the layer's oldest tap, the same number its history is sized for:
                // kernel size 3 and dilation 4 reach 2 * 4 = 8 samples back.
                platform::namcore::detail::AddSettleSamples(settleSamples, static_cast<long long>(kernelSize - 1) * d);
                array.layers.push_back(std::move(layer));
            }
            array.head = reader.Take(Count(array.headSize, c));
            if (array.headBias) {
                array.headBiasValues = reader.Take(static_cast<std::size_t>(array.headSize));
            }
            array.v.resize(static_cast<std::size_t>(c));
            array.z.resize(static_cast<std::size_t>(g));
            array.top.resize(static_cast<std::size_t>(c));
            array.residualOut.resize(static_cast<std::size_t>(c));
            array.headSum.resize(static_cast<std::size_t>(c));
            array.headOut.resize(static_cast<std::size_t>(array.headSize));
            arrays.push_back(std::move(array));
        }
        // Stands in for the head output of an array before the first. front() needs at least one
        // array here.
        firstHead.assign(static_cast<std::size_t>(arrays.front().channels), 0.0);
        // The scale that Step applies comes from the weights, after everything else, not from a
        // config entry.
        headScale = reader.Next();
        reader.ExpectEnd();
    }

protected:
    // Scratch vectors are sized at construction: a step allocates nothing.
    double Step(double x) override {
        // The first array sees the bare sample as a vector of one. Later arrays get the previous
        // array's channels and head output through the same two pointers.
        const double* layerInput = &x;
        int inputSize = 1;
        std::fill(firstHead.begin(), firstHead.end(), 0.0);
        const double* headInput = firstHead.data();
        for (Array& array : arrays) {
            const int c = array.channels;
            const int g = array.gated ? 2 * c : c;
            // The weights were taken for array.inputSize columns but are indexed by the width that
            // really arrives, so the two must agree: 1 for the first array, the previous array's
            // channel count after that.
            Dense(array.rechannel, {}, layerInput, inputSize, array.v.data(), c);
            // The head sum continues from the previous array's head output, which therefore must
            // supply c values.
            std::copy(headInput, headInput + c, array.headSum.begin());
            for (Layer& layer : array.layers) {
                // Pushed before the convolution so that delay 0 is the present sample, and before
                // the residual below changes v.
                layer.history.Push(array.v.data());
                for (int o = 0; o < g; ++o) {
                    // The mix-in weighs the model's raw input sample in every layer, not the
                    // layer's own input.
                    double sum = layer.convBias[static_cast<std::size_t>(o)] + layer.mixin[static_cast<std::size_t>(o)] * x;
                    // With kernel size 3 and dilation 4, taps 0, 1 and 2 read delays 8, 4 and 0.
                    for (int k = 0; k < layer.kernelSize; ++k) {
                        // Tap k weighs the input (K-1-k)·d samples back: the last tap is now.
                        const double* past = layer.history.Back((layer.kernelSize - 1 - k) * layer.dilation);
                        for (int i = 0; i < c; ++i) {
                            // Output first, then input, then tap. With 2 channels and kernel size
                            // 3, output 1, input 0, tap 2 is weight (1 * 2 + 0) * 3 + 2 = 8.
                            sum += layer.conv[static_cast<std::size_t>((o * c + i) * layer.kernelSize + k)] * past[i];
                        }
                    }
                    array.z[static_cast<std::size_t>(o)] = sum;
                }
                for (int i = 0; i < c; ++i) {
                    const auto index = static_cast<std::size_t>(i);
                    // A gated layer: its activation on the top half, the sigmoid on the bottom half.
                    double top = Activate(array.activation, array.z[index]);
                    if (array.gated) {
                        top *= Sigmoid(array.z[index + static_cast<std::size_t>(c)]);
                    }
                    array.top[index] = top;
                    // The head collects the activated value itself, before the residual weights
                    // are applied to it.
                    array.headSum[index] += top;
                }
                Dense(layer.residual, layer.residualBias, array.top.data(), c, array.residualOut.data(), c);
                // v becomes the next layer's input: this layer's input plus its weighted output.
                // After the last layer it goes to the next array.
                for (int i = 0; i < c; ++i) {
                    array.v[static_cast<std::size_t>(i)] += array.residualOut[static_cast<std::size_t>(i)];
                }
            }
            Dense(array.head, array.headBiasValues, array.headSum.data(), c, array.headOut.data(), array.headSize);
            // Both pointers lead into this array's own scratch, which stays untouched while the
            // next array computes.
            layerInput = array.v.data();
            inputSize = c;
            headInput = array.headOut.data();
        }
        // The output is the first head value of the last array; further head values would not be
        // heard.
        return headScale * headInput[0];
    }

    // The histories are all that lasts from one sample to the next. The scratch vectors are
    // rewritten in each step before they are read.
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
        History history;
        int kernelSize = 1;
        int dilation = 1;
        std::vector<double> conv; // [out][in][tap]
        std::vector<double> convBias;
        std::vector<double> mixin;
        std::vector<double> residual;
        std::vector<double> residualBias;
    };
    struct Array {
        int inputSize = 1;
        int headSize = 1;
        int channels = 1;
        bool gated = false;
        bool headBias = false;
        ActivationKind activation = ActivationKind::Tanh;
        std::vector<double> rechannel;
        std::vector<Layer> layers;
        std::vector<double> head;
        std::vector<double> headBiasValues;
        // Scratch of one step.
        std::vector<double> v, z, top, residualOut, headSum, headOut;
    };

    std::vector<Array> arrays;
    std::vector<double> firstHead;
    double headScale = 1.0;
    long long settleSamples = 1;
};

class ReferenceLstm : public StepModel {
public:
    // Each layer stores its gate weights, gate bias, initial hidden state and initial cell state
    // in that order; the head follows the last layer. With hidden size 3, the first layer has 12
    // rows of 1 + 3 columns, 48 gate weights, and later layers have 12 * (3 + 3) = 72.
    ReferenceLstm(const nlohmann::json& config, const std::vector<double>& weights)
        : hiddenSize(PositiveInt(config, "hidden_size")) {
        const int numLayers = config.at("num_layers").get<int>();
        if (numLayers < 0 || config.at("input_size").get<int>() != 1) {
            throw std::runtime_error("an LSTM takes one input and a layer count of 0 or more");
        }
        WeightReader reader(weights);
        for (int l = 0; l < numLayers; ++l) {
            Cell cell;
            cell.inputWidth = l == 0 ? 1 : hiddenSize;
            cell.gates = reader.Take(Count(4, hiddenSize, cell.inputWidth + hiddenSize));
            cell.gateBias = reader.Take(Count(4, hiddenSize));
            // Kept apart from the running state so that ClearState can go back to the stored start
            // as often as needed.
            cell.initialHidden = reader.Take(static_cast<std::size_t>(hiddenSize));
            cell.initialCell = reader.Take(static_cast<std::size_t>(hiddenSize));
            cell.xh.resize(Count(cell.inputWidth + hiddenSize));
            cell.gateValues.resize(Count(4, hiddenSize));
            cells.push_back(std::move(cell));
        }
        headWeights = reader.Take(static_cast<std::size_t>(hiddenSize));
        headBias = reader.Next();
        // Gives hidden and cell their size as well as their values; Step indexes both without a
        // check.
        ClearState();
    }

protected:
    double Step(double x) override {
        // Without layers the sample passes unchanged and the head is not applied; cells.back()
        // below needs at least one cell.
        if (cells.empty()) {
            return x;
        }
        const auto h = static_cast<std::size_t>(hiddenSize);
        const double* input = &x;
        for (Cell& cell : cells) {
            std::copy(input, input + cell.inputWidth, cell.xh.begin());
            // This is still the hidden state of the previous sample. It is copied because the loop
            // below overwrites it.
            std::copy(cell.hidden.begin(), cell.hidden.end(), cell.xh.begin() + cell.inputWidth);
            Dense(cell.gates, cell.gateBias, cell.xh.data(), cell.inputWidth + hiddenSize, cell.gateValues.data(),
                  4 * hiddenSize);
            const std::vector<double>& g = cell.gateValues;
            for (std::size_t k = 0; k < h; ++k) {
                // The rows come in four blocks of h: input gate, forget gate, candidate, output
                // gate. With h = 3, unit 1 uses rows 1, 4, 7 and 10.
                const double inputGate = Sigmoid(g[k]);
                const double forgetGate = Sigmoid(g[h + k]);
                const double candidate = std::tanh(g[2 * h + k]);
                const double outputGate = Sigmoid(g[3 * h + k]);
                // Must come before the hidden state, which is made from the new cell value and not
                // the old one.
                cell.cell[k] = forgetGate * cell.cell[k] + inputGate * candidate;
                cell.hidden[k] = outputGate * std::tanh(cell.cell[k]);
            }
            // The next layer reads this layer's hidden state of the same sample, so stacking
            // layers adds no delay.
            input = cell.hidden.data();
        }
        double y = headBias;
        for (std::size_t k = 0; k < h; ++k) {
            y += headWeights[k] * cells.back().hidden[k];
        }
        return y;
    }

    void ClearState() override {
        for (Cell& cell : cells) {
            cell.hidden = cell.initialHidden;
            cell.cell = cell.initialCell;
        }
    }

    // Half a second at the trained rate (48 kHz when the file does not say).
    long long SettleSamples() const override {
        return platform::namcore::detail::RecurrentSettleSamples(expectedSampleRate);
    }

private:
    struct Cell {
        int inputWidth = 1;
        std::vector<double> gates; // 4H rows of [input, hidden]
        std::vector<double> gateBias;
        std::vector<double> initialHidden;
        std::vector<double> initialCell;
        std::vector<double> hidden;
        std::vector<double> cell;
        std::vector<double> xh; // scratch: input, then hidden state
        std::vector<double> gateValues;
    };

    int hiddenSize;
    std::vector<Cell> cells;
    std::vector<double> headWeights;
    double headBias = 0.0;
};

class ReferenceConvNet : public StepModel {
public:
    // Each block stores its convolution, then either five batch normalization entries (mean,
    // variance, weight, bias and a single eps) or a plain bias. The head weights and the head bias
    // come last.
    ReferenceConvNet(const nlohmann::json& config, const std::vector<double>& weights)
        : channels(PositiveInt(config, "channels")),
          activation(ActivationNamed(config.value("activation", std::string("Tanh")))) {
        const bool batchnorm = config.value("batchnorm", false);
        const int groups = config.value("groups", 1);
        if (groups < 1 || channels % groups != 0) {
            throw std::runtime_error("\"groups\" must divide the channel count");
        }
        WeightReader reader(weights);
        int inputChannels = 1;
        for (const int d : Dilations(config)) {
            // A single input channel cannot be split: the first block is never grouped.
            const int blockGroups = inputChannels % groups == 0 ? groups : 1;
            Block block;
            block.dilation = d;
            block.inputChannels = inputChannels;
            block.groups = blockGroups;
            // Each output has two taps for every input of its own group. With 8 channels and 4
            // groups the first block takes 8 * 1 * 2 = 16 weights, a later one 8 * 2 * 2 = 32.
            block.conv = reader.Take(Count(channels, inputChannels / blockGroups, 2));
            if (batchnorm) {
                const auto mean = reader.Take(static_cast<std::size_t>(channels));
                const auto variance = reader.Take(static_cast<std::size_t>(channels));
                const auto weight = reader.Take(static_cast<std::size_t>(channels));
                const auto bias = reader.Take(static_cast<std::size_t>(channels));
                const double eps = reader.Next();
                // (x - mean) / sqrt(var + eps) * weight + bias, as one scale and offset.
                for (int o = 0; o < channels; ++o) {
                    const auto i = static_cast<std::size_t>(o);
                    // With mean 2, variance 3, eps 1, weight 4 and bias 1 the scale is 4 / 2 = 2
                    // and the offset 1 - 2 * 2 = -3. An input of 5 gives 7, as the full formula
                    // does.
                    const double scale = weight[i] / std::sqrt(variance[i] + eps);
                    block.scale.push_back(scale);
                    block.offset.push_back(bias[i] - mean[i] * scale);
                }
            } else {
                // A scale of 1 and the bias as offset let Step use one formula with or without
                // batch normalization.
                block.scale.assign(static_cast<std::size_t>(channels), 1.0);
                block.offset = reader.Take(static_cast<std::size_t>(channels));
            }
            // The kernel has two taps, now and d samples ago, so d is the longest delay.
            block.history = History(inputChannels, d);
            block.output.resize(static_cast<std::size_t>(channels));
            platform::namcore::detail::AddSettleSamples(settleSamples, d);
            blocks.push_back(std::move(block));
            inputChannels = channels;
        }
        headWeights = reader.Take(static_cast<std::size_t>(channels));
        headBias = reader.Next();
        reader.ExpectEnd();
    }

protected:
    double Step(double x) override {
        const double* v = &x;
        for (Block& block : blocks) {
            // Copies the input in before either pointer is taken, so `now` is the present vector
            // and `older` the one a dilation earlier.
            block.history.Push(v);
            const double* older = block.history.Back(block.dilation);
            const double* now = block.history.Back(0);
            const int perGroupIn = block.inputChannels / block.groups;
            const int perGroupOut = channels / block.groups;
            for (int o = 0; o < channels; ++o) {
                // The first input of the output's group. With 8 channels in 4 groups, output 5 is
                // in group 5 / 2 = 2 and reads inputs 4 and 5.
                const int firstInput = (o / perGroupOut) * perGroupIn;
                double sum = 0.0;
                for (int i = 0; i < perGroupIn; ++i) {
                    const std::size_t w = static_cast<std::size_t>((o * perGroupIn + i) * 2);
                    sum += block.conv[w] * older[firstInput + i] + block.conv[w + 1] * now[firstInput + i];
                }
                const auto index = static_cast<std::size_t>(o);
                block.output[index] = Activate(activation, sum * block.scale[index] + block.offset[index]);
            }
            // Stays valid for the next block, which copies it into its own history.
            v = block.output.data();
        }
        double out = headBias;
        for (int o = 0; o < channels; ++o) {
            out += headWeights[static_cast<std::size_t>(o)] * v[static_cast<std::size_t>(o)];
        }
        return out;
    }

    void ClearState() override {
        for (Block& block : blocks) {
            block.history.Clear();
        }
    }

    long long SettleSamples() const override { return settleSamples; }

private:
    struct Block {
        History history;
        int dilation = 1;
        int inputChannels = 1;
        int groups = 1;
        std::vector<double> conv; // [out][in of its group][tap], tap 0 the older sample
        std::vector<double> scale;
        std::vector<double> offset;
        std::vector<double> output;
    };

    int channels;
    ActivationKind activation;
    std::vector<Block> blocks;
    std::vector<double> headWeights;
    double headBias = 0.0;
    long long settleSamples = 1;
};

class ReferenceLinear : public StepModel {
public:
    // The present sample counts towards the receptive field, so the longest delay is one less: a
    // field of 1 keeps no past at all. The optional bias follows the taps in the weights.
    ReferenceLinear(const nlohmann::json& config, const std::vector<double>& weights)
        : history(1, PositiveInt(config, "receptive_field") - 1) {
        WeightReader reader(weights);
        taps = reader.Take(static_cast<std::size_t>(config.at("receptive_field").get<int>()));
        bias = config.value("bias", false) ? reader.Next() : 0.0;
        reader.ExpectEnd();
    }

protected:
    double Step(double x) override {
        // Must come before the sum, as tap 0 weighs this very sample.
        history.Push(&x);
        double y = bias;
        for (std::size_t k = 0; k < taps.size(); ++k) {
            y += taps[k] * *history.Back(static_cast<int>(k)); // tap 0 the newest
        }
        return y;
    }
    void ClearState() override { history.Clear(); }
    // After this many samples every tap reads a sample pushed since the start, none of the initial
    // zeros.
    long long SettleSamples() const override { return static_cast<long long>(taps.size()); }

private:
    History history;
    std::vector<double> taps;
    double bias = 0.0;
};

} // namespace

std::unique_ptr<DSP> MakeReferenceLinear(const nlohmann::json& config, const std::vector<double>& weights) {
    return std::make_unique<ReferenceLinear>(config, weights);
}

// The return type is spelled out because the branches return different things: plain functions, or
// an empty factory for a name not listed here. Names are matched exactly, upper and lower case
// included.
std::unique_ptr<DSP> LoadReferenceModel(const std::filesystem::path& path) {
    return platform::namcore::LoadModel(path, [](const std::string& architecture) -> platform::namcore::ModelFactory {
        if (architecture == "WaveNet") {
            return MakeReferenceWaveNet;
        }
        if (architecture == "LSTM") {
            return MakeReferenceLstm;
        }
        if (architecture == "ConvNet") {
            return MakeReferenceConvNet;
        }
        if (architecture == "Linear") {
            return MakeReferenceLinear;
        }
        return {};
    });
}

// Like the other factories, it passes on what the constructor throws, so a caller gets a complete
// model or an exception.
std::unique_ptr<DSP> MakeReferenceWaveNet(const nlohmann::json& config, const std::vector<double>& weights) {
    return std::make_unique<ReferenceWaveNet>(config, weights);
}

std::unique_ptr<DSP> MakeReferenceLstm(const nlohmann::json& config, const std::vector<double>& weights) {
    return std::make_unique<ReferenceLstm>(config, weights);
}

// Throws too when the group count is below 1 or does not divide the channels.
std::unique_ptr<DSP> MakeReferenceConvNet(const nlohmann::json& config, const std::vector<double>& weights) {
    return std::make_unique<ReferenceConvNet>(config, weights);
}

} // namespace guitarfx::testing
