/*
 * Builds the kernel tables from plain float arithmetic, with V standing in for a vector of one
 * element so that the shared kernel bodies compile unchanged.
 */
#include "nam/kernels/VectorKernels.h"
#include "nam/kernels/WaveNetKernels.h"

namespace guitarfx::activations::detail {
namespace scalar {
namespace {

struct V {
    using T = float;
    static constexpr int width = 1;
    static T Load(const float* p) { return *p; }
    static void Store(float* p, T x) { *p = x; }
    static T Set(float x) { return x; }
    static T Add(T a, T b) { return a + b; }
    static T Mul(T a, T b) { return a * b; }
    static T Div(T a, T b) { return a / b; }
    static T MulAdd(T a, T b, T c) { return a * b + c; }
    // A comparison with NaN is false, so b is returned, as the SSE minimum does: Min(NaN, 1) is 1.
    static T Min(T a, T b) { return a < b ? a : b; }
    static T Max(T a, T b) { return a > b ? a : b; }
};

#include "nam/kernels/KernelBody.inl"
#include "nam/kernels/WaveNetKernelBody.inl"

} // namespace
} // namespace scalar

const KernelTable& ScalarKernels() { return scalar::kTable; }
const WaveNetKernelTable& ScalarWaveNetKernels() { return scalar::kWaveNetTable; }

} // namespace guitarfx::activations::detail
