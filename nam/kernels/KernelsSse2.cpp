/*
 * Builds the kernel tables on 128-bit registers by compiling the shared kernel bodies against this
 * file's V, whose operations need nothing beyond SSE2.
 */
#include "nam/kernels/VectorKernels.h"
#include "nam/kernels/WaveNetKernels.h"

#include <emmintrin.h>

namespace guitarfx::activations::detail {
namespace sse2 {
namespace {

// 4-wide: the levels with SSE2 or SSE4.1 but no AVX.
struct V {
    using T = __m128;
    static constexpr int width = 4;
    static T Load(const float* p) { return _mm_loadu_ps(p); }
    static void Store(float* p, T x) { _mm_storeu_ps(p, x); }
    static T Set(float x) { return _mm_set1_ps(x); }
    static T Add(T a, T b) { return _mm_add_ps(a, b); }
    static T Mul(T a, T b) { return _mm_mul_ps(a, b); }
    static T Div(T a, T b) { return _mm_div_ps(a, b); }
    // SSE2 has no fused multiply-add, so the product is rounded before the sum; last bits can
    // differ from a level that fuses them.
    static T MulAdd(T a, T b, T c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
    static T Min(T a, T b) { return _mm_min_ps(a, b); }
    static T Max(T a, T b) { return _mm_max_ps(a, b); }
};

#include "nam/kernels/KernelBody.inl"
#include "nam/kernels/WaveNetKernelBody.inl"

} // namespace
} // namespace sse2

// Defined outside the unnamed namespace so that other source files can link to it.
const KernelTable& Sse2Kernels() { return sse2::kTable; }
const WaveNetKernelTable& Sse2WaveNetKernels() { return sse2::kWaveNetTable; }

} // namespace guitarfx::activations::detail
