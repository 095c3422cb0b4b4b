#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

#include "nam/OptimizedDSP.h"
#include "nam/kernels/WaveNetKernels.h"

namespace guitarfx::nam {

// One entry of a WaveNet's "layers" list.
struct LayerArrayConfig {
    int inputSize = 0;
    int conditionSize = 0;
    int headSize = 0;
    int channels = 0;
    int kernelSize = 0;
    std::vector<int> dilations;
    std::string activation = "Tanh";
    bool gated = false;
    bool headBias = false;
};

// A 1x1 convolution: out[:, t] = weight * in[:, t] (+ bias).
struct PointwiseConv {
    PointwiseConv(int inChannels, int outChannels, bool withBias);
    void Process(const activations::detail::KernelTable& kernels, const float* input, float* output,
                 int numFrames) const;

    Eigen::MatrixXf weight;
    Eigen::VectorXf bias;
    bool hasBias;
    activations::detail::PointwiseFunction fixedKernel = nullptr;
};

// A causal dilated convolution; tap k weighs the input (K-1-k)*dilation frames back. The taps are
// stored side by side (tap k is columns k*C .. k*C+C-1) so the 8-wide kernels read them in one run.
struct DilatedConv {
    DilatedConv(int inChannels, int outChannels, int kernelSize, int dilation);

    Eigen::MatrixXf taps;
    Eigen::VectorXf bias;
    int kernelSize;
    int dilation;
};

class WaveNetLayer {
public:
    WaveNetLayer(int conditionSize, int channels, int kernelSize, int dilation, bool gated,
                 const activations::Activation* activation);

    // input/output point at the column of the block's first frame, C rows each.
    void Process(const activations::detail::KernelTable& kernels, const float* input, float* output,
                 const float* condition, float* head, int numFrames);
    void Resize(int maxBufferSize);
    int Span() const { return (conv.kernelSize - 1) * conv.dilation; }
    // Picks the fixed-size kernel of this level for the layer's shape, if there is one.
    void UseKernels(const activations::detail::WaveNetKernelTable& table, bool fixedSizePaths);

    DilatedConv conv;
    PointwiseConv inputMixin;
    PointwiseConv residual;
    const activations::Activation* activation;
    Eigen::MatrixXf z;
    bool gated;
    int channels;
    bool useFusedKernel;
    activations::detail::FusedActivation fusedActivation;
    activations::detail::LayerFunction fixedKernel = nullptr;

private:
    activations::detail::LayerBlock FusedBlock(const float* input, float* output, const float* condition, float* head,
                                               int numFrames) const;
};

class WaveNetLayerArray {
public:
    explicit WaveNetLayerArray(const LayerArrayConfig& config);

    void RewindIfNeeded(int numFrames);
    void Process(const activations::detail::KernelTable& kernels, const float* layerInput, const float* condition,
                 float* headInput, float* headOutput, float* arrayOutput, int numFrames);
    void Resize(int maxBufferSize);
    int ReceptiveField() const { return receptiveField; }
    int Channels() const { return channels; }
    int HeadSize() const { return headSize; }

    PointwiseConv rechannel;
    PointwiseConv headRechannel;
    std::vector<WaveNetLayer> layers;
    // One per layer: C rows by R - 1 + room columns, the room being the largest block (at least
    // kMinHistoryRoom); sized by Resize.
    std::vector<Eigen::MatrixXf> layerBuffers;
    long bufferStart;
    static constexpr long kMinHistoryRoom = 4096;

private:
    int channels;
    int headSize;
    int receptiveField;
};

class OptimizedWaveNetDSP : public OptimizedDSP {
public:
    // Throws std::runtime_error when the weight list does not end with the head scale.
    OptimizedWaveNetDSP(const std::vector<LayerArrayConfig>& configs, float headScale,
                        const std::vector<float>& weights, double expectedSampleRate);

    void Process(const float* input, float* output, int numFrames) override;
    void Reset(double sampleRate, int maxBufferSize) override;
    void Prewarm() override;

    // The number of weights a file with these arrays holds, head scale included.
    static long long WeightCount(const std::vector<LayerArrayConfig>& configs);

    // Whether layers of the sizes real captures use run their register-blocked paths (the default)
    // or the general ones; both give the same output. For tests and benchmarks.
    void UseFixedSizePaths(bool use);
    // How many layers run a fixed-size path at the current processor level.
    int FixedSizeLayerCount();

    int PrewarmSamples() const { return prewarmSamples; }
    int MaxBufferSize() const { return maxBufferSize; }
    float HeadScale() const { return headScale; }

private:
    void SizeBuffers(int frames);
    void PickLayerKernels();
    void ProcessBlock(const float* input, float* output, int numFrames);

    std::vector<WaveNetLayerArray> arrays;
    std::vector<Eigen::MatrixXf> arrayOutputs;
    std::vector<Eigen::MatrixXf> headArrays;
    Eigen::MatrixXf condition;
    float headScale;
    double sampleRate = -1.0;
    int maxBufferSize = 0;
    int prewarmSamples = 0;
    bool fixedSizePaths = true;
    // The kernel table the layers' fixed-size kernels were picked for.
    const activations::detail::KernelTable* layerKernelsFor = nullptr;
};

} // namespace guitarfx::nam
