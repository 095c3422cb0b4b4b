/*
 * Builds the kernel tables for processors with AVX2 and FMA. V wraps the 256-bit intrinsics, and
 * the two included bodies are compiled against it inside this level's own namespace, which keeps
 * their code apart from the other levels' copies.
 */
#include "nam/kernels/VectorKernels.h"
#include "nam/kernels/WaveNetKernels.h"

#include <immintrin.h>

namespace guitarfx::activations::detail {
namespace avx2 {
namespace {

// 8-wide with fused multiply-add for the matrix products (the activations use none; see the body).
struct V {
    using T = __m256;
    static constexpr int width = 8;
    // Unaligned access, so a block may start at any float address, such as a column in mid-buffer.
    static T Load(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, T x) { _mm256_storeu_ps(p, x); }
    static T Set(float x) { return _mm256_set1_ps(x); }
    static T Add(T a, T b) { return _mm256_add_ps(a, b); }
    static T Mul(T a, T b) { return _mm256_mul_ps(a, b); }
    static T Div(T a, T b) { return _mm256_div_ps(a, b); }
    static T MulAdd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
    static T Min(T a, T b) { return _mm256_min_ps(a, b); }
    static T Max(T a, T b) { return _mm256_max_ps(a, b); }
};

#include "nam/kernels/KernelBody.inl"
#include "nam/kernels/WaveNetKernelBody.inl"

} // namespace
} // namespace avx2

// Call the kernels only on a processor with both instruction sets; others fault on them.
const KernelTable& Avx2Kernels() { return avx2::kTable; }
const WaveNetKernelTable& Avx2WaveNetKernels() { return avx2::kWaveNetTable; }

} // namespace guitarfx::activations::detail
