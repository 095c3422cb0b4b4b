/*
 * Rebuilds a network from a model file's JSON and runs it through one virtual Step per sample.
 * MakeNaiveReference picks the class, whose constructor draws its numbers through a WeightList;
 * the order of those draws is the file's weight layout, so moving one shifts everything after it.
 * Step also advances the stored history or cell state, which makes output depend on all earlier
 * calls. There is no reset: a fresh start needs a new object.
 */
#pragma once

// A plain double-precision reading of ".nam" WaveNet and LSTM files, written apart from the
// optimized models: one sample at a time, every sum spelled out, its own walk of the weight list.
// Tests compare the optimized models against it; the benchmark times it for the speed-up ratio.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace guitarfx::testing {

inline double ReferenceTanh(double x) {
    const double y = std::clamp(x, -4.0, 4.0);
    return y * (27.0 + y * y) / (27.0 + 9.0 * y * y);
}

// Uses sigmoid(x) = (1 + tanh(x / 2)) / 2, so the clamp takes effect at 8. There the result is
// about 1.003, not exactly 1.
inline double ReferenceSigmoid(double x) { return 0.5 + 0.5 * ReferenceTanh(0.5 * x); }

// A second, closer approximation: 1 gives about 0.7618. It needs no clamp, because numerator and
// denominator both grow with the fourth power of x and their ratio settles near 1.008.
inline double ReferenceFastTanh(double x) {
    const double ax = std::fabs(x);
    const double x2 = x * x;
    return x * (2.4555075 + 2.4555075 * ax + (0.89322984 + 0.82122666 * ax) * x2) /
           (2.4450665 + (2.4450665 + x2) * std::fabs(x + 0.8146427 * x * ax));
}

enum class ReferenceKind { Tanh, Sigmoid, ReLU, LeakyReLU, HardTanh, Linear, Swish, HardSwish };

// Matches the listed spellings exactly. Any other name, "Tanh" included, ends at the last line, so
// an unknown activation runs as tanh without an error.
inline ReferenceKind ReferenceKindOf(const std::string& name) {
    if (name == "Sigmoid" || name == "sigmoid") {
        return ReferenceKind::Sigmoid;
    }
    if (name == "ReLU" || name == "relu") {
        return ReferenceKind::ReLU;
    }
    if (name == "LeakyReLU" || name == "leaky_relu") {
        return ReferenceKind::LeakyReLU;
    }
    if (name == "HardTanh" || name == "hardtanh") {
        return ReferenceKind::HardTanh;
    }
    if (name == "Linear" || name == "linear" || name == "none") {
        return ReferenceKind::Linear;
    }
    if (name == "Swish" || name == "swish") {
        return ReferenceKind::Swish;
    }
    if (name == "HardSwish" || name == "hardswish") {
        return ReferenceKind::HardSwish;
    }
    return ReferenceKind::Tanh;
}

inline double ReferenceActivation(ReferenceKind kind, double x) {
    switch (kind) {
    case ReferenceKind::Sigmoid: return ReferenceSigmoid(x);
    case ReferenceKind::ReLU: return x > 0.0 ? x : 0.0;
    case ReferenceKind::LeakyReLU: return x > 0.0 ? x : 0.01 * x;
    case ReferenceKind::HardTanh: return std::clamp(x, -1.0, 1.0);
    case ReferenceKind::Linear: return x;
    // Swish takes its sigmoid from the fast tanh, whereas the Sigmoid case uses the clamped one.
    // Swapping them would change the reference values.
    case ReferenceKind::Swish: return x * (0.5 + 0.5 * ReferenceFastTanh(0.5 * x));
    // The pieces meet at both ends: -3 gives 0 and 3 gives 3 * 6 / 6 = 3. In between, 1 gives 4 /
    // 6.
    case ReferenceKind::HardSwish: return x <= -3.0 ? 0.0 : (x >= 3.0 ? x : x * (x + 3.0) / 6.0);
    case ReferenceKind::Tanh: break;
    }
    return ReferenceTanh(x);
}

class NaiveReference {
public:
    virtual ~NaiveReference() = default;
    virtual double Step(double x) = 0;
    // Continues from the state left by earlier calls, so two runs on one object equal a single run
    // over the joined input.
    std::vector<double> Run(const std::vector<float>& input) {
        std::vector<double> out(input.size());
        for (std::size_t i = 0; i < input.size(); ++i) {
            out[i] = Step(input[i]);
        }
        return out;
    }
    // Advances the state and drops the outputs, for settling a model before it is compared. Zero
    // or negative frames do nothing.
    void FeedSilence(long long frames) {
        for (long long i = 0; i < frames; ++i) {
            Step(0.0);
        }
    }
};

class WeightList {
public:
    explicit WeightList(const nlohmann::json& list) {
        for (const auto& v : list) {
            // Narrowed to float on purpose of precision: 0.1 is held as its nearest float, and
            // only the sums that use it run in double.
            values.push_back(static_cast<float>(v.get<double>()));
        }
    }
    // Throws instead of reading past the end, so a list that is too short fails while the model is
    // being built.
    double Next() {
        if (position >= values.size()) {
            throw std::runtime_error("reference: weights end early");
        }
        return values[position++];
    }
    // Fills row by row: Matrix(2, 3) puts the next three weights in row 0 and the three after them
    // in row 1.
    std::vector<std::vector<double>> Matrix(int rows, int cols) {
        std::vector<std::vector<double>> m(rows, std::vector<double>(cols));
        for (auto& row : m) {
            for (auto& v : row) {
                v = Next();
            }
        }
        return m;
    }
    std::vector<double> Vector(int n) {
        std::vector<double> v(n);
        for (auto& x : v) {
            x = Next();
        }
        return v;
    }
    std::size_t Remaining() const { return values.size() - position; }

private:
    std::vector<float> values;
    std::size_t position = 0;
};

class NaiveWaveNet : public NaiveReference {
public:
    // Each array draws its input matrix, then the weights of each dilation's layer, then its head;
    // one scale for the whole model comes last. With every size 1, one ungated layer and no head
    // bias that makes 1 + 5 + 1 + 1 = 8 weights.
    NaiveWaveNet(const nlohmann::json& config, const nlohmann::json& weightList) {
        WeightList w(weightList);
        for (const auto& entry : config.at("layers")) {
            Array a;
            a.channels = entry.at("channels").get<int>();
            a.inputSize = entry.at("input_size").get<int>();
            a.headSize = entry.at("head_size").get<int>();
            const int k = entry.at("kernel_size").get<int>();
            const bool gated = entry.value("gated", false);
            const std::string activation = entry.value("activation", std::string("Tanh"));
            const int c = a.channels;
            // A gated layer computes two values per channel, the first half for tanh and the
            // second for the sigmoid gate: 8 channels need 16 outputs.
            const int g = gated ? 2 * c : c;
            a.rechannel = w.Matrix(c, a.inputSize);
            for (const int d : entry.at("dilations").get<std::vector<int>>()) {
                Layer layer;
                layer.kernelSize = k;
                layer.dilation = d;
                layer.gated = gated;
                layer.activation = ReferenceKindOf(activation);
                layer.conv.assign(static_cast<std::size_t>(k * g * c), 0.0);
                // The file runs through taps fastest, while storage runs through inputs fastest so
                // that Step can walk one contiguous row per tap. With 2 taps, 1 output and 2
                // inputs, file weights 0, 1, 2, 3 are stored as 0, 2, 1, 3.
                for (int o = 0; o < g; ++o) {
                    for (int i = 0; i < c; ++i) {
                        for (int t = 0; t < k; ++t) {
                            layer.conv[(static_cast<std::size_t>(t) * g + o) * c + i] = w.Next();
                        }
                    }
                }
                layer.convBias = w.Vector(g);
                layer.mixin = w.Vector(g);
                layer.residual = w.Matrix(c, c);
                layer.residualBias = w.Vector(c);
                // Room for the current input and the oldest one a tap reaches: kernel 3 with
                // dilation 4 needs 9 slots. The zeros stand for silence before the first sample.
                layer.history.assign(static_cast<std::size_t>((k - 1) * d + 1), std::vector<double>(c, 0.0));
                a.layers.push_back(std::move(layer));
            }
            a.head = w.Matrix(a.headSize, c);
            // Without a head bias nothing is drawn from the list, and zeros let Step add the bias
            // unconditionally.
            a.headBias = entry.value("head_bias", false) ? w.Vector(a.headSize) : std::vector<double>(a.headSize, 0.0);
            arrays.push_back(std::move(a));
        }
        headScale = w.Next();
        for (const auto& a : arrays) {
            for (const auto& layer : a.layers) {
                // Counts the earlier samples that can still affect the output, without the current
                // one: kernel 3 with dilations 1, 2 and 4 gives 14.
                receptiveFieldSum += (layer.kernelSize - 1) * layer.dilation;
            }
        }
    }

    // The raw sample x enters twice: as the first array's input and, through mixin, in each layer.
    // Between arrays, the layer output becomes the next input and the head output seeds the next
    // head sum. An array's channels must therefore match the next input_size, and its head_size
    // the next channels.
    double Step(double x) override {
        std::vector<double> layerInput{x};
        std::vector<double> headInput(arrays[0].channels, 0.0);
        for (auto& a : arrays) {
            const int c = a.channels;
            std::vector<double> v(c, 0.0);
            for (int r = 0; r < c; ++r) {
                for (int i = 0; i < a.inputSize; ++i) {
                    v[r] += a.rechannel[r][i] * layerInput[i];
                }
            }
            for (auto& layer : a.layers) {
                const std::size_t n = layer.history.size();
                // The cursor moves before the write, so it marks the newest input while the taps
                // are read.
                layer.cursor = (layer.cursor + 1) % n;
                layer.history[layer.cursor] = v;
                const int g = static_cast<int>(layer.convBias.size());
                std::vector<double> z(g);
                for (int o = 0; o < g; ++o) {
                    double sum = layer.convBias[o] + layer.mixin[o] * x;
                    for (int t = 0; t < layer.kernelSize; ++t) {
                        const std::size_t back = static_cast<std::size_t>((layer.kernelSize - 1 - t) * layer.dilation);
                        // Adding n first keeps the unsigned difference from wrapping. With 9
                        // slots, cursor 1 and 8 steps back, (1 + 9 - 8) % 9 = 2, the oldest slot.
                        // The last tap has back = 0 and reads the current input.
                        const double* past = layer.history[(layer.cursor + n - back) % n].data();
                        const double* weights = layer.conv.data() + (static_cast<std::size_t>(t) * g + o) * c;
                        for (int i = 0; i < c; ++i) {
                            sum += weights[i] * past[i];
                        }
                    }
                    z[o] = sum;
                }
                for (int i = 0; i < c; ++i) {
                    // Writing into z in place is fine: writes stay below c and the gate values are
                    // read from c upward. Gated layers ignore the named activation.
                    z[i] = layer.gated ? ReferenceTanh(z[i]) * ReferenceSigmoid(z[i + c])
                                       : ReferenceActivation(layer.activation, z[i]);
                    // The head collects the activated values before the residual matrix is applied
                    // to them.
                    headInput[i] += z[i];
                }
                std::vector<double> next(c);
                for (int r = 0; r < c; ++r) {
                    double sum = layer.residualBias[r];
                    for (int i = 0; i < c; ++i) {
                        sum += layer.residual[r][i] * z[i];
                    }
                    next[r] = v[r] + sum;
                }
                v = next;
            }
            std::vector<double> headOutput(a.headSize);
            for (int r = 0; r < a.headSize; ++r) {
                double sum = a.headBias[r];
                for (int i = 0; i < c; ++i) {
                    sum += a.head[r][i] * headInput[i];
                }
                headOutput[r] = sum;
            }
            layerInput = v;
            // Becomes the starting value of the next array's head sum, not zero.
            headInput = headOutput;
        }
        // Just the first head output of the last array is used.
        return headScale * headInput[0];
    }

    long long ReceptiveFieldSum() const { return receptiveFieldSum; }

private:
    struct Layer {
        int kernelSize = 0;
        int dilation = 0;
        bool gated = false;
        ReferenceKind activation = ReferenceKind::Tanh;
        std::vector<double> conv; // [tap][out][in]
        std::vector<double> convBias, mixin, residualBias;
        std::vector<std::vector<double>> residual;
        // Has to survive between Step calls; it is the memory of the convolution.
        std::vector<std::vector<double>> history; // ring of past inputs
        std::size_t cursor = 0;
    };
    struct Array {
        int channels = 0, inputSize = 0, headSize = 0;
        std::vector<std::vector<double>> rechannel, head;
        std::vector<double> headBias;
        std::vector<Layer> layers;
    };
    std::vector<Array> arrays;
    double headScale = 1.0;
    long long receptiveFieldSum = 0;
};

// Stacked LSTM cells followed by a weighted sum of the last cell's output. The h and c vectors
// carry over from sample to sample.
class NaiveLstm : public NaiveReference {
public:
    NaiveLstm(const nlohmann::json& config, const nlohmann::json& weightList) {
        WeightList w(weightList);
        const int layers = config.at("num_layers").get<int>();
        hidden = config.at("hidden_size").get<int>();
        const int inputSize = config.at("input_size").get<int>();
        for (int l = 0; l < layers; ++l) {
            Cell cell;
            cell.inputSize = l == 0 ? inputSize : hidden;
            // The four gates share one matrix, with rows stacked by gate and columns holding the
            // input first and the previous h after it. With input 1 and hidden 2 this is 8 by 3,
            // so a cell takes 24 + 8 + 2 + 2 = 36 weights.
            cell.gates = w.Matrix(4 * hidden, cell.inputSize + hidden);
            cell.bias = w.Vector(4 * hidden);
            // The starting state comes from the file, so the first sample does not begin from
            // zeros.
            cell.h = w.Vector(hidden);
            cell.c = w.Vector(hidden);
            cells.push_back(std::move(cell));
        }
        head = w.Vector(hidden);
        headBias = w.Next();
    }

    double Step(double x) override {
        // A model with no cells passes the sample through, leaving head and bias unused.
        if (cells.empty()) {
            return x;
        }
        std::vector<double> input{x};
        for (auto& cell : cells) {
            // Input before h, in the column order of the gates matrix.
            std::vector<double> xh = input;
            xh.insert(xh.end(), cell.h.begin(), cell.h.end());
            std::vector<double> g(4 * hidden);
            for (int r = 0; r < 4 * hidden; ++r) {
                double sum = cell.bias[r];
                for (std::size_t i = 0; i < xh.size(); ++i) {
                    sum += cell.gates[r][i] * xh[i];
                }
                g[r] = sum;
            }
            // Runs after all sums are finished, because it overwrites the h they depend on. The
            // quarters of g are input gate, forget gate, candidate and output gate.
            for (int k = 0; k < hidden; ++k) {
                const double i = ReferenceSigmoid(g[k]);
                const double f = ReferenceSigmoid(g[hidden + k]);
                const double candidate = ReferenceTanh(g[2 * hidden + k]);
                const double o = ReferenceSigmoid(g[3 * hidden + k]);
                // c has to be updated before h, which is computed from the new value.
                cell.c[k] = f * cell.c[k] + i * candidate;
                cell.h[k] = o * ReferenceTanh(cell.c[k]);
            }
            // The next cell sees this cell's new h within the same sample, so stacking adds no
            // delay.
            input = cell.h;
        }
        double y = headBias;
        for (int k = 0; k < hidden; ++k) {
            y += head[k] * input[k];
        }
        return y;
    }

private:
    struct Cell {
        int inputSize = 0;
        std::vector<std::vector<double>> gates;
        std::vector<double> bias, h, c;
    };
    std::vector<Cell> cells;
    std::vector<double> head;
    double headBias = 0.0;
    int hidden = 0;
};

// The reference for a WaveNet or LSTM file, or nothing for another architecture.
inline std::unique_ptr<NaiveReference> MakeNaiveReference(const std::filesystem::path& path) {
    // A file that cannot be opened leaves the stream empty, and parsing then throws; a null result
    // is kept for other architectures.
    std::ifstream stream(path);
    const auto document = nlohmann::json::parse(stream);
    const std::string architecture = document.value("architecture", std::string());
    if (architecture == "WaveNet" || architecture == "CatWaveNet") {
        return std::make_unique<NaiveWaveNet>(document.at("config"), document.at("weights"));
    }
    if (architecture == "LSTM" || architecture == "CatLSTM") {
        return std::make_unique<NaiveLstm>(document.at("config"), document.at("weights"));
    }
    return nullptr;
}

} // namespace guitarfx::testing
