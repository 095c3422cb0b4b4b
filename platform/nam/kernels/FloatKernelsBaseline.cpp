/*
 * Builds the shared kernel bodies a second time, for the baseline table, and picks between the two
 * tables at run time.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/nam/kernels/FloatKernels.h"

namespace guitarfx::platform::namcore::detail {
namespace {
#include "platform/nam/kernels/FloatKernelBody.inl"
} // namespace

const FloatKernelTable& BaselineFloatKernels() {
    static const FloatKernelTable table{MultiplyAddKernel, ActivateKernel, GateKernel, LstmStepKernel,
                                        LayerStartKernel, LayerEndKernel, "baseline"};
    return table;
}

const FloatKernelTable& FloatKernels() {
    // The processor is asked once, on the first call. Both features must be present: AVX2 without
    // FMA still gets the baseline table.
    static const FloatKernelTable& table = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                                               ? Avx2FloatKernels()
                                               : BaselineFloatKernels();
    return table;
}

} // namespace guitarfx::platform::namcore::detail
