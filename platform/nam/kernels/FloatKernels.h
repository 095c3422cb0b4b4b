#pragma once

// The float model layer's inner loops, one table per processor level. Each table is compiled in
// its own source file with that level's target flags; this header holds only plain declarations,
// so nothing here can be instantiated with wider instructions than the processor has.

namespace guitarfx::platform::namcore::detail {

enum class FloatActivation { Tanh, Sigmoid, ReLU, LeakyReLU, HardTanh, Linear, Swish, HardSwish };

struct FloatKernelTable {
    // z[:, t] += w * x[:, t] for t below frames; w is rows x cols column-major, x and z column-major
    // with column strides ldx and ldz.
    void (*multiplyAdd)(const float* w, int rows, int cols, const float* x, int ldx, float* z, int ldz,
                        int frames);
    // In place over count values, accurate to float rounding.
    void (*activate)(FloatActivation kind, float* data, int count);
    // top[i] = activation(top[i]) * sigmoid(bottom[i]).
    void (*gate)(FloatActivation kind, float* top, const float* bottom, int count);
    // One LSTM cell step with each gate block padded to P rows (H rounded up to a multiple of 8,
    // padding rows zero): gates = bias + weights * xh (4P x (X + H), column-major, blocks input,
    // forget, candidate, output); cell (P values) = f * cell + i * g; the hidden state (the H values
    // after the X inputs of xh) becomes o * tanh(cell). gates is 5P floats of scratch.
    void (*lstmStep)(const float* weights, const float* bias, float* xh, float* cell, float* gates, int inputWidth,
                     int hiddenSize, int paddedHidden);
    // Start of a WaveNet layer: z[:, t] = bias + mixin * condition[t], z with `rows` rows.
    void (*layerStart)(float* z, const float* bias, const float* mixin, const float* condition, int rows, int frames);
    // End of a WaveNet layer (before the residual product): head[:, t] += z[0:C, t] and
    // out[:, t] = input[:, t] + residualBias, z with ldz rows, the others with C.
    void (*layerEnd)(const float* z, int ldz, const float* input, const float* residualBias, float* head, float* out,
                     int channels, int frames);
    const char* name;
};

const FloatKernelTable& BaselineFloatKernels();
const FloatKernelTable& Avx2FloatKernels();
// The widest table this processor and its operating system run (AVX2 with FMA, else baseline).
const FloatKernelTable& FloatKernels();

} // namespace guitarfx::platform::namcore::detail
