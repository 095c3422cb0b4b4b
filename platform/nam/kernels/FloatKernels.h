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
    const char* name;
};

const FloatKernelTable& BaselineFloatKernels();
const FloatKernelTable& Avx2FloatKernels();
// The widest table this processor and its operating system run (AVX2 with FMA, else baseline).
const FloatKernelTable& FloatKernels();

} // namespace guitarfx::platform::namcore::detail
