#include "nam/OptimizedLSTMDSP.h"

#include <algorithm>
#include <cmath>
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
    const auto next = [&]() { return weights[position++]; };
    cells.reserve(static_cast<std::size_t>(numLayers));
    for (int l = 0; l < numLayers; ++l) {
        LstmCell& cell = cells.emplace_back(l == 0 ? inputSize : hiddenSize, hiddenSize);
        for (Eigen::Index r = 0; r < cell.gateWeights.rows(); ++r) {
            for (Eigen::Index c = 0; c < cell.gateWeights.cols(); ++c) {
                cell.gateWeights(r, c) = next();
            }
        }
        for (Eigen::Index i = 0; i < cell.gateBias.size(); ++i) {
            cell.gateBias[i] = next();
        }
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
}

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
        if (numFrames > 0 && output != input) {
            std::copy(input, input + numFrames, output);
        }
        return;
    }
    for (int t = 0; t < numFrames; ++t) {
        const float sample = input[t];
        Step(cells[0], &sample);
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

void OptimizedLSTMDSP::Reset(double newSampleRate, int newMaxBufferSize) {
    sampleRate = newSampleRate;
    maxBufferSize = std::clamp(newMaxBufferSize, 1, kMaxBlockSize);
    Prewarm();
}

long long OptimizedLSTMDSP::PrewarmFrames() const {
    // The rate comes from the file: past the highest real one it would only buy settling time.
    const double half = std::trunc(std::min(expectedSampleRate, kMaxSettlingSampleRate) / 2.0);
    return half >= 1.0 ? static_cast<long long>(half) : 1;
}

void OptimizedLSTMDSP::Prewarm() {
    const int blockLength = std::max(maxBufferSize, 4096);
    const std::vector<float> silence(static_cast<std::size_t>(blockLength), 0.0f);
    std::vector<float> discarded(static_cast<std::size_t>(blockLength));
    const long long frames = PrewarmFrames();
    for (long long count = 0; count < frames; count += blockLength) {
        Process(silence.data(), discarded.data(), blockLength);
    }
}

void OptimizedLSTMDSP::KeepSettledState() {
    settledState.clear();
    for (const LstmCell& cell : cells) {
        settledState.insert(settledState.end(), cell.Hidden(), cell.Hidden() + hiddenSize);
        settledState.insert(settledState.end(), cell.cellState.data(), cell.cellState.data() + hiddenSize);
    }
}

void OptimizedLSTMDSP::ResetState() {
    const auto h = static_cast<std::size_t>(hiddenSize);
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
        restore(cell.xh.data() + cell.inputSize);
        restore(cell.cellState.data());
    }
}

} // namespace guitarfx::nam
