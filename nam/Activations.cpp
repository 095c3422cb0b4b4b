/*
 * Applies activation functions to float buffers in place, choosing the vector kernels at run time.
 * The processor's CPUID answers give a level, the level gives a kernel table, and the tanh,
 * sigmoid and ReLU functions call through that table; the other activations are scalar loops here.
 * The level and the table are worked out on first use and then kept for the life of the process.
 * Models obtain an activation by name and share one instance per kind.
 */
#include "nam/Activations.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <cpuid.h>

#include "nam/kernels/VectorKernels.h"

namespace guitarfx::activations {

namespace {

const detail::KernelTable& CurrentKernels() {
    static const detail::KernelTable& table = detail::KernelsFor(GetSimdLevel());
    return table;
}

detail::CpuidRegisters ReadCpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    detail::CpuidRegisters r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// An ecx of 0 selects XCR0; the instruction returns its upper half in edx and its lower half in
// eax. It may run only after OSXSAVE has been checked.
std::uint64_t ReadXcr0() {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

enum class Kind { Tanh, Sigmoid, ReLU, LeakyReLU, HardTanh, Linear, Swish, HardSwish };

// Matching is exact, so "RELU" is unknown and falls back to tanh without any report. "none" maps
// to Linear, which leaves the data as it is.
Kind KindOf(const std::string& name) {
    static const std::map<std::string, Kind> names{
        {"Tanh", Kind::Tanh},           {"tanh", Kind::Tanh},           {"Sigmoid", Kind::Sigmoid},
        {"sigmoid", Kind::Sigmoid},     {"ReLU", Kind::ReLU},           {"relu", Kind::ReLU},
        {"LeakyReLU", Kind::LeakyReLU}, {"leaky_relu", Kind::LeakyReLU}, {"HardTanh", Kind::HardTanh},
        {"hardtanh", Kind::HardTanh},   {"Linear", Kind::Linear},       {"linear", Kind::Linear},
        {"none", Kind::Linear},         {"Swish", Kind::Swish},         {"swish", Kind::Swish},
        {"HardSwish", Kind::HardSwish}, {"hardswish", Kind::HardSwish},
    };
    const auto found = names.find(name);
    return found == names.end() ? Kind::Tanh : found->second;
}

std::unique_ptr<Activation> Create(Kind kind) {
    switch (kind) {
    case Kind::Tanh: return std::make_unique<TanhActivation>();
    case Kind::Sigmoid: return std::make_unique<SigmoidActivation>();
    case Kind::ReLU: return std::make_unique<ReLUActivation>();
    case Kind::LeakyReLU: return std::make_unique<LeakyReLUActivation>();
    case Kind::HardTanh: return std::make_unique<HardTanhActivation>();
    case Kind::Linear: return std::make_unique<LinearActivation>();
    case Kind::Swish: return std::make_unique<SwishActivation>();
    case Kind::HardSwish: return std::make_unique<HardSwishActivation>();
    }
    return std::make_unique<TanhActivation>();
}

} // namespace

// A Block is a view, so passing it by value still changes the matrix. The top 4 rows of an 8-row
// matrix have stride 8 and 4 rows, so each column is processed as its own run of 4 floats and the
// rows below stay untouched.
void Activation::Apply(Eigen::Block<Eigen::MatrixXf> block) const {
    // A block of whole columns is contiguous; any other block is walked column by column.
    if (block.outerStride() == block.rows()) {
        Apply(block.data(), static_cast<int>(block.size()));
        return;
    }
    for (Eigen::Index c = 0; c < block.cols(); ++c) {
        Apply(block.col(c).data(), static_cast<int>(block.rows()));
    }
}

void TanhActivation::Apply(float* data, int count) const { ApplyTanh(data, count); }

void SigmoidActivation::Apply(float* data, int count) const { ApplySigmoid(data, count); }

void ReLUActivation::Apply(float* data, int count) const { ApplyRelu(data, count); }

// With the default slope of 0.01, -2 becomes -0.02. Shared instances are handed out as const
// pointers, so their slope stays at that default.
void LeakyReLUActivation::Apply(float* data, int count) const {
    for (int i = 0; i < count; ++i) {
        data[i] = data[i] > 0.0f ? data[i] : slope * data[i];
    }
}

// NaN fails both comparisons and passes through unchanged.
void HardTanhActivation::Apply(float* data, int count) const {
    for (int i = 0; i < count; ++i) {
        const float x = data[i];
        data[i] = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    }
}

void LinearActivation::Apply(float*, int) const {}

// Goes through FastSigmoid, whose formula differs from the RationalSigmoid of the sigmoid kernels,
// so the two cannot be exchanged without changing the output.
void SwishActivation::Apply(float* data, int count) const {
    for (int i = 0; i < count; ++i) {
        data[i] = data[i] * FastSigmoid(data[i]);
    }
}

void HardSwishActivation::Apply(float* data, int count) const {
    for (int i = 0; i < count; ++i) {
        const float x = data[i];
        if (x <= -3.0f) {
            data[i] = 0.0f;
        } else if (x >= 3.0f) {
            data[i] = x;
        } else {
            // The pieces meet at the limits: x = -3 gives 0 and x = 3 gives 3 * 6 / 6 = 3. In
            // between, x = 1 gives 4 / 6, about 0.667.
            data[i] = x * (x + 3.0f) * (1.0f / 6.0f);
        }
    }
}

// The cache is keyed by kind, so "ReLU" and "relu" return the same pointer. Entries are never
// removed, so callers may keep the pointer but must not delete it. The lock covers both lookup and
// creation; without it two threads could change the map at once.
const Activation* GetActivation(const std::string& name) {
    static std::mutex mutex;
    static std::map<Kind, std::unique_ptr<Activation>> cache;
    const Kind kind = KindOf(name);
    std::lock_guard lock(mutex);
    auto& slot = cache[kind];
    if (!slot) {
        slot = Create(kind);
    }
    return slot.get();
}

SimdLevel GetSimdLevel() {
    static const SimdLevel level = detail::SimdLevelFromCpuid(ReadCpuid, ReadXcr0);
    return level;
}

void ApplyTanh(float* data, int count) { CurrentKernels().tanh(data, count); }

void ApplySigmoid(float* data, int count) { CurrentKernels().sigmoid(data, count); }

void ApplyRelu(float* data, int count) { CurrentKernels().relu(data, count); }

void ApplyGatedTanhSigmoid(float* top, const float* bottom, int count) {
    CurrentKernels().gatedTanhSigmoid(top, bottom, count);
}

// A rational approximation: x = 1 gives about 0.7618 where tanh is 0.7616. The denominator is at
// least e, so it cannot reach zero. The result is not clamped and can pass 1 slightly, about
// 1.0003 at x = 10.
float FastTanh(float x) {
    constexpr float a = 2.4555075f;
    constexpr float b = 0.89322984f;
    constexpr float c = 0.82122666f;
    constexpr float e = 2.4450665f;
    constexpr float f = 0.8146427f;
    const float ax = std::fabs(x);
    const float x2 = x * x;
    return x * (a + a * ax + (b + c * ax) * x2) / (e + (e + x2) * std::fabs(x + f * x * ax));
}

// Uses sigmoid(x) = (1 + tanh(x / 2)) / 2, hence the halved argument.
float FastSigmoid(float x) { return 0.5f + 0.5f * FastTanh(0.5f * x); }

// At the limit, x = 4 gives 4 * 43 / 171, about 1.0058, so results may slightly exceed 1. The
// direction of the comparisons matters: NaN fails x < 4 and becomes 4, so it does not pass on.
float ClampedRationalTanh(float x) {
    float y = x < 4.0f ? x : 4.0f;
    y = y > -4.0f ? y : -4.0f;
    const float y2 = y * y;
    return y * (27.0f + y2) / (27.0f + 9.0f * y2);
}

float RationalSigmoid(float x) { return 0.5f + 0.5f * ClampedRationalTanh(0.5f * x); }

namespace detail {

SimdLevel SimdLevelFromCpuid(const CpuidFunction& cpuid, const Xcr0Function& readXcr0) {
    constexpr std::uint32_t kOsxsave = 1u << 27;
    constexpr std::uint32_t kAvx = 1u << 28;
    constexpr std::uint64_t kSseAndAvxState = 0x6;
    // Leaf 0 reports the highest basic leaf in eax. Leaves above it have no meaningful answer,
    // which is why leaves 1 and 7 are read only after a check against this value.
    const std::uint32_t highest = cpuid(0, 0).eax;
    if (highest < 1) {
        return SimdLevel::Scalar;
    }
    const CpuidRegisters leaf1 = cpuid(1, 0);
    // xgetbv faults unless OSXSAVE is set, so it is read only then.
    const bool osSavesAvx = (leaf1.ecx & kOsxsave) != 0 && (leaf1.ecx & kAvx) != 0 &&
                            (readXcr0() & kSseAndAvxState) == kSseAndAvxState;
    // Both state bits are needed: an XCR0 of 0x3 masks to 0x2, not 0x6. A processor with AVX under
    // such a system falls through to the SSE tests below.
    if (osSavesAvx) {
        if (highest >= 7 && (cpuid(7, 0).ebx & (1u << 5)) != 0) {
            return SimdLevel::Avx2;
        }
        return SimdLevel::Avx;
    }
    if ((leaf1.ecx & (1u << 19)) != 0) {
        return SimdLevel::Sse41;
    }
    if ((leaf1.edx & (1u << 26)) != 0) {
        return SimdLevel::Sse2;
    }
    return SimdLevel::Scalar;
}

bool ProcessorHasFma() {
    static const bool hasFma = ReadCpuid(0, 0).eax >= 1 && (ReadCpuid(1, 0).ecx & (1u << 12)) != 0;
    return hasFma;
}

const KernelTable& KernelsFor(SimdLevel level) {
    // Never above what the processor has, whatever a caller asks for.
    const SimdLevel available = GetSimdLevel();
    // Relies on SimdLevel's values rising with capability. Asking for Avx2 (4) where Sse41 (2) is
    // available lowers the level to 2, which runs the SSE2 table.
    if (static_cast<int>(level) > static_cast<int>(available)) {
        level = available;
    }
    switch (level) {
    case SimdLevel::Avx2: return ProcessorHasFma() ? Avx2Kernels() : AvxKernels();
    case SimdLevel::Avx: return AvxKernels();
    case SimdLevel::Sse41:
    case SimdLevel::Sse2: return Sse2Kernels();
    case SimdLevel::Scalar: break;
    }
    return ScalarKernels();
}

} // namespace detail

} // namespace guitarfx::activations
