/*
 * Runs a stack of LSTM layers and a linear head over a mono signal. The constructor reads the flat
 * weight list into cells, and PackLayers then copies them into a grouped layout if the hidden size
 * fits. Process uses the packed layers when RunsPacked allows it and steps cell by cell otherwise.
 * The two paths keep separate copies of the hidden and cell states, so switching paths, keeping
 * the settled state and restoring it must copy between them. Reset feeds silence through Process
 * to settle the state.
 */
#include "nam/OptimizedLSTMDSP.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "nam/kernels/VectorKernels.h"

namespace guitarfx::nam {

LstmCell::LstmCell(int inputSize, int hiddenSize)
    : inputSize(inputSize),
      hiddenSize(hiddenSize),
      gateWeights(Eigen::MatrixXf::Zero(4 * hiddenSize, inputSize + hiddenSize)),
      gateBias(Eigen::VectorXf::Zero(4 * hiddenSize)),
      xh(Eigen::VectorXf::Zero(inputSize + hiddenSize)),
      gateValues(Eigen::VectorXf::Zero(4 * hiddenSize)),
      cellState(Eigen::VectorXf::Zero(hiddenSize)) {}

// A layer has 4H rows of X + H weights, 4H biases and 2H starting states; the head adds H weights
// and a bias. One layer with input 1 and hidden size 8 needs 288 + 32 + 16 + 8 + 1 = 345 values. A
// second layer has X = 8 and adds 512 + 32 + 16 = 560.
long long OptimizedLSTMDSP::WeightCount(int numLayers, int inputSize, int hiddenSize) {
    long long count = 0;
    const long long h = hiddenSize;
    for (int l = 0; l < numLayers; ++l) {
        const long long x = l == 0 ? inputSize : hiddenSize;
        count += 4 * h * (x + h) + 4 * h + 2 * h;
    }
    return count + h + 1;
}

OptimizedLSTMDSP::OptimizedLSTMDSP(int numLayers, int inputSize, int hiddenSize, const std::vector<float>& weights,
                                   double expectedSampleRate)
    : hiddenSize(hiddenSize) {
    this->expectedSampleRate = expectedSampleRate;
    const long long expected = WeightCount(numLayers, inputSize, hiddenSize);
    if (static_cast<long long>(weights.size()) < expected) {
        throw std::runtime_error("Weight mismatch: the weight list ends early (" + std::to_string(weights.size()) +
                                 " of " + std::to_string(expected) + ")");
    }
    std::size_t position = 0;
    // Reads without a bounds check and relies on the count test above, so a change to the walk
    // below needs the same change in WeightCount.
    const auto next = [&]() { return weights[position++]; };
    cells.reserve(static_cast<std::size_t>(numLayers));
    for (int l = 0; l < numLayers; ++l) {
        LstmCell& cell = cells.emplace_back(l == 0 ? inputSize : hiddenSize, hiddenSize);
        // The list runs row by row while Eigen stores columns by default, so the values are placed
        // one at a time instead of copied as a block.
        for (Eigen::Index r = 0; r < cell.gateWeights.rows(); ++r) {
            for (Eigen::Index c = 0; c < cell.gateWeights.cols(); ++c) {
                cell.gateWeights(r, c) = next();
            }
        }
        for (Eigen::Index i = 0; i < cell.gateBias.size(); ++i) {
            cell.gateBias[i] = next();
        }
        // The starting hidden state goes straight into the tail of xh, which is where Hidden()
        // points.
        for (int k = 0; k < hiddenSize; ++k) {
            cell.xh[cell.inputSize + k] = next();
        }
        for (int k = 0; k < hiddenSize; ++k) {
            cell.cellState[k] = next();
        }
    }
    headWeights.resize(hiddenSize);
    for (int k = 0; k < hiddenSize; ++k) {
        headWeights[k] = next();
    }
    headBias = next();
    // Comes last because it copies the finished weights and the starting states.
    PackLayers();
}

void OptimizedLSTMDSP::PackLayers() {
    namespace kd = activations::detail;
    // Leaving packedLayers empty is what makes RunsPacked false from here on.
    if (cells.empty() || hiddenSize > kd::kLstmGroup * kd::kLstmMaxGroups) {
        return;
    }
    // Whole groups of 8 units; a rest of at most 4 units takes a half group instead of a padded one.
    const int rest = hiddenSize % kd::kLstmGroup;
    // Hidden size 12 leaves a rest of 4: one full group and a half group, 12 units. Size 13 leaves
    // 5: two full groups, 16 units, the last three being padding.
    fullGroups = hiddenSize / kd::kLstmGroup + (rest > kd::kLstmGroup / 2 ? 1 : 0);
    halfGroup = rest > 0 && rest <= kd::kLstmGroup / 2;
    const std::size_t units =
        static_cast<std::size_t>(kd::kLstmGroup * fullGroups + (halfGroup ? kd::kLstmGroup / 2 : 0));
    const std::size_t column = 4 * units;
    std::size_t total = 0;
    for (const LstmCell& cell : cells) {
        // These sums must match the take calls further down, which do not check for the end. The 1
        // is the bias column, and 2 * units holds the hidden and cell states.
        total += column * static_cast<std::size_t>(cell.inputSize + cell.hiddenSize + 1) + 2 * units;
    }
    total += column * (kd::kLstmChunk + 2) + 2 * units * kd::kLstmChunk;
    constexpr std::size_t kAlign = 16; // floats: whole cache lines
    // The extra kAlign floats leave room for the shift below. The vector must not be resized
    // afterwards, since the layers and scratch pointers point into it. Padding units keep the zero
    // weights written here.
    packedStorage.assign(total + kAlign, 0.0f);
    float* next = packedStorage.data();
    // Moves forward to the next multiple of 16 floats. An address at float 35 has remainder 3 and
    // skips 13, to 48; the outer modulo turns a skip of 16 into 0 when the address is already
    // aligned.
    next += (kAlign - (reinterpret_cast<std::uintptr_t>(next) / sizeof(float)) % kAlign) % kAlign;
    const auto take = [&](std::size_t count) {
        float* block = next;
        next += count;
        return block;
    };
    // Original gate row q * H + k goes to group k / 8, to the rows of gate q there; the sigmoid
    // gates (all but the candidate, q = 2) are stored halved.
    const auto scaleOf = [&](Eigen::Index row) { return row / hiddenSize == 2 ? 1.0f : 0.5f; };
    const auto packedRow = [&](Eigen::Index row) {
        const std::size_t gate = static_cast<std::size_t>(row / hiddenSize);
        const std::size_t unit = static_cast<std::size_t>(row % hiddenSize);
        const std::size_t group = unit / kd::kLstmGroup;
        const std::size_t width = group < static_cast<std::size_t>(fullGroups) ? kd::kLstmGroup : kd::kLstmGroup / 2;
        // A full group takes 32 rows and a half group 16. With H = 12, row 34 is gate 2, unit 10:
        // group 1 has width 4, so the row becomes 32 + 2 * 4 + 2 = 42 of 48.
        return group * 4 * kd::kLstmGroup + gate * width + unit % kd::kLstmGroup;
    };
    packedLayers.reserve(cells.size());
    for (const LstmCell& cell : cells) {
        float* inputWeights = take(column * static_cast<std::size_t>(cell.inputSize));
        float* recurrentWeights = take(column * static_cast<std::size_t>(cell.hiddenSize));
        float* bias = take(column);
        for (Eigen::Index r = 0; r < cell.gateWeights.rows(); ++r) {
            const std::size_t p = packedRow(r);
            const float scale = scaleOf(r);
            for (int c = 0; c < cell.inputSize; ++c) {
                inputWeights[static_cast<std::size_t>(c) * column + p] = scale * cell.gateWeights(r, c);
            }
            for (int k = 0; k < cell.hiddenSize; ++k) {
                recurrentWeights[static_cast<std::size_t>(k) * column + p] =
                    scale * cell.gateWeights(r, cell.inputSize + k);
            }
            // The bias needs the same factor as both weight blocks, because they add up to a
            // single gate sum.
            bias[p] = scale * cell.gateBias[r];
        }
        kd::LstmLayerRun& layer = packedLayers.emplace_back();
        layer.inputWeights = inputWeights;
        layer.recurrentWeights = recurrentWeights;
        layer.bias = bias;
        layer.hidden = take(units);
        layer.cell = take(units);
    }
    packedProducts = take(column * (kd::kLstmChunk + 2));
    packedSequences = take(2 * units * kd::kLstmChunk);
    // From here on the packed copies are the live states while RunsPacked holds.
    StatesToPacked();
}

// Copies hiddenSize values per state, so the places of padding units are left alone: 13 of 16 for
// hidden size 13.
void OptimizedLSTMDSP::StatesToPacked() {
    for (std::size_t l = 0; l < packedLayers.size(); ++l) {
        std::copy(cells[l].Hidden(), cells[l].Hidden() + hiddenSize, packedLayers[l].hidden);
        std::copy(cells[l].cellState.data(), cells[l].cellState.data() + hiddenSize, packedLayers[l].cell);
    }
}

void OptimizedLSTMDSP::StatesFromPacked() {
    for (std::size_t l = 0; l < packedLayers.size(); ++l) {
        std::copy(packedLayers[l].hidden, packedLayers[l].hidden + hiddenSize, cells[l].xh.data() + cells[l].inputSize);
        std::copy(packedLayers[l].cell, packedLayers[l].cell + hiddenSize, cells[l].cellState.data());
    }
}

void OptimizedLSTMDSP::UseFixedSizePaths(bool use) {
    if (use == fixedSizePaths) {
        return;
    }
    // The state carries over to the other path.
    if (RunsPacked()) {
        StatesFromPacked();
    }
    // RunsPacked reads this flag, so the live state has to be saved before the change and loaded
    // after it. Without packed layers neither copy runs, and the flag just selects the cell kernel
    // in Step.
    fixedSizePaths = use;
    if (RunsPacked()) {
        StatesToPacked();
    }
}

// Advances one layer by one frame. Only the front of xh is overwritten, as its tail still holds
// the hidden state of the frame before; the kernel works on the cell's own arrays, so the new
// state stays there for the next layer and the next frame.
void OptimizedLSTMDSP::Step(LstmCell& cell, const float* x) {
    for (int i = 0; i < cell.inputSize; ++i) {
        cell.xh[i] = x[i];
    }
    activations::detail::LstmCellBlock block;
    block.weights = cell.gateWeights.data(); // column-major, as the kernel reads it
    block.bias = cell.gateBias.data();
    block.xh = cell.xh.data();
    block.cell = cell.cellState.data();
    block.gates = cell.gateValues.data();
    block.inputSize = cell.inputSize;
    block.hiddenSize = cell.hiddenSize;
    (fixedSizePaths ? kernels->lstmCell : kernels->lstmCellGeneric)(block);
}

void OptimizedLSTMDSP::Process(const float* input, float* output, int numFrames) {
    if (cells.empty()) {
        // A model without layers passes the signal through; in place there is nothing to copy.
        if (numFrames > 0 && output != input) {
            std::copy(input, input + numFrames, output);
        }
        return;
    }
    if (numFrames <= 0) {
        return;
    }
    if (!RunsPacked()) {
        ProcessFrames(input, output, numFrames);
        return;
    }
    activations::detail::LstmRunBlock block;
    block.layers = packedLayers.data();
    block.numLayers = static_cast<int>(packedLayers.size());
    block.hiddenSize = hiddenSize;
    block.fullGroups = fullGroups;
    block.halfGroup = halfGroup;
    block.input = input;
    block.output = output;
    block.numFrames = numFrames;
    block.headWeights = headWeights.data();
    block.headBias = headBias;
    block.products = packedProducts;
    block.sequences = packedSequences;
    kernels->lstmRun(block);
}

void OptimizedLSTMDSP::ProcessFrames(const float* input, float* output, int numFrames) {
    for (int t = 0; t < numFrames; ++t) {
        const float sample = input[t];
        Step(cells[0], &sample);
        // Ascending order matters: a layer takes the hidden state that the layer below has just
        // computed for this same frame.
        for (std::size_t l = 1; l < cells.size(); ++l) {
            Step(cells[l], cells[l - 1].Hidden());
        }
        const float* hidden = cells.back().Hidden();
        float sum = 0.0f;
        for (int k = 0; k < hiddenSize; ++k) {
            sum += headWeights[k] * hidden[k];
        }
        output[t] = sum + headBias;
    }
}

// Does not clear the state first; the silence settles whatever was there. The passed rate is
// merely stored, since PrewarmFrames works from the model's expected rate.
void OptimizedLSTMDSP::Reset(double newSampleRate, int newMaxBufferSize) {
    sampleRate = newSampleRate;
    maxBufferSize = std::clamp(newMaxBufferSize, 1, kMaxBlockSize);
    Prewarm();
}

long long OptimizedLSTMDSP::PrewarmFrames() const {
    // The rate comes from the file: past the highest real one it would only buy settling time.
    const double half = std::trunc(std::min(expectedSampleRate, kMaxSettlingSampleRate) / 2.0);
    // 48,000 gives 24,000 frames and 384,000 is cut to 96,000. An unknown rate of -1, or one that
    // is not a number, fails the comparison and gives 1.
    return half >= 1.0 ? static_cast<long long>(half) : 1;
}

void OptimizedLSTMDSP::Prewarm() {
    // The minimum keeps the number of calls low for small blocks and also makes this work before
    // the first Reset, when maxBufferSize is 0. Whole blocks are fed, so 24,000 frames take six
    // blocks of 4,096, or 24,576 frames.
    const int blockLength = std::max(maxBufferSize, 4096);
    const std::vector<float> silence(static_cast<std::size_t>(blockLength), 0.0f);
    std::vector<float> discarded(static_cast<std::size_t>(blockLength));
    const long long frames = PrewarmFrames();
    for (long long count = 0; count < frames; count += blockLength) {
        Process(silence.data(), discarded.data(), blockLength);
    }
}

void OptimizedLSTMDSP::KeepSettledState() {
    // On the packed path the live state is in the packed layers.
    if (RunsPacked()) {
        StatesFromPacked();
    }
    // Two layers of 8 units make 32 floats. ResetState reads them back in this same order.
    settledState.clear();
    for (const LstmCell& cell : cells) {
        settledState.insert(settledState.end(), cell.Hidden(), cell.Hidden() + hiddenSize);
        settledState.insert(settledState.end(), cell.cellState.data(), cell.cellState.data() + hiddenSize);
    }
}

void OptimizedLSTMDSP::ResetState() {
    const auto h = static_cast<std::size_t>(hiddenSize);
    // The size tells whether a state was kept, so a model that was never settled restarts from
    // zeros.
    const bool kept = settledState.size() == 2 * h * cells.size();
    const float* from = settledState.data();
    const auto restore = [&](float* to) {
        if (kept) {
            std::copy(from, from + h, to);
            from += h;
        } else {
            std::fill(to, to + h, 0.0f);
        }
    };
    for (LstmCell& cell : cells) {
        // The front of xh is left out because the next Step overwrites it.
        restore(cell.xh.data() + cell.inputSize);
        restore(cell.cellState.data());
    }
    // Without this the packed path would carry on from its old state.
    if (RunsPacked()) {
        StatesToPacked();
    }
}

} // namespace guitarfx::nam
