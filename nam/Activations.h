#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <Eigen/Core>

namespace guitarfx::activations {

enum class SimdLevel { Scalar = 0, Sse2 = 1, Sse41 = 2, Avx = 3, Avx2 = 4 };

// Transforms float values in place. Instances are shared by every model of the process and hold no
// state that processing changes.
class Activation {
public:
    virtual ~Activation() = default;
    void Apply(Eigen::MatrixXf& matrix) const { Apply(matrix.data(), static_cast<int>(matrix.size())); }
    void Apply(Eigen::Block<Eigen::MatrixXf> block) const;
    virtual void Apply(float* data, int count) const = 0;
};

class TanhActivation : public Activation {
public:
    using Activation::Apply;
    void Apply(float* data, int count) const override;
};

class SigmoidActivation : public Activation {
public:
    using Activation::Apply;
    void Apply(float* data, int count) const override;
};

class ReLUActivation : public Activation {
public:
    using Activation::Apply;
    void Apply(float* data, int count) const override;
};

class LeakyReLUActivation : public Activation {
public:
    using Activation::Apply;
    void Apply(float* data, int count) const override;
    float slope = 0.01f;
};

class HardTanhActivation : public Activation {
public:
    using Activation::Apply;
    void Apply(float* data, int count) const override;
};

class LinearActivation : public Activation {
public:
    using Activation::Apply;
    void Apply(float* data, int count) const override;
};

class SwishActivation : public Activation {
public:
    using Activation::Apply;
    void Apply(float* data, int count) const override;
};

class HardSwishActivation : public Activation {
public:
    using Activation::Apply;
    void Apply(float* data, int count) const override;
};

// The shared instance for a name; names outside the known set get the tanh instance.
const Activation* GetActivation(const std::string& name);

// The processor's level, probed once.
SimdLevel GetSimdLevel();

// In-place kernels at the processor's level. Every element takes the same formula whatever its
// position or the level, so a stream's result does not depend on how it is cut into blocks.
void ApplyTanh(float* data, int count);
void ApplySigmoid(float* data, int count);
void ApplyRelu(float* data, int count);
// top[i] = tanh(top[i]) * sigmoid(bottom[i]).
void ApplyGatedTanhSigmoid(float* top, const float* bottom, int count);

float FastTanh(float x);
float FastSigmoid(float x);
// x limited to [-4, 4], then x (27 + x^2) / (27 + 9 x^2): the formula of every tanh kernel.
float ClampedRationalTanh(float x);
// 0.5 + 0.5 ClampedRationalTanh(x / 2): the formula of every sigmoid kernel.
float RationalSigmoid(float x);

namespace detail {

struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
};
using CpuidFunction = std::function<CpuidRegisters(std::uint32_t leaf, std::uint32_t subleaf)>;

// The extended control register 0 (XCR0) as `xgetbv` reads it: which register states the
// operating system saves on a context switch.
using Xcr0Function = std::function<std::uint64_t()>;

// The level that a processor answering `cpuid` this way gets. AVX and AVX2 also need the operating
// system to save the 256-bit registers (OSXSAVE set and XCR0 holding the SSE and AVX states);
// readXcr0 is called only when OSXSAVE is set.
SimdLevel SimdLevelFromCpuid(const CpuidFunction& cpuid, const Xcr0Function& readXcr0);

// Whether the processor has fused multiply-add (the 8-wide matrix kernels of level 4 use it).
bool ProcessorHasFma();

struct KernelTable;
// The kernels of a level, limited to what this processor can run (level 4 without FMA runs the
// level 3 kernels).
const KernelTable& KernelsFor(SimdLevel level);

} // namespace detail

} // namespace guitarfx::activations
