/*
 * Builds the shared kernel bodies inside this source file's own unnamed namespace and hands their
 * addresses out as one table, labelled "avx2", that stays valid until the process ends.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/nam/kernels/FloatKernels.h"

namespace guitarfx::platform::namcore::detail {
namespace {
#include "platform/nam/kernels/FloatKernelBody.inl"
} // namespace

const FloatKernelTable& Avx2FloatKernels() {
    static const FloatKernelTable table{MultiplyAddKernel, ActivateKernel, GateKernel, LstmStepKernel,
                                        LayerStartKernel, LayerEndKernel, "avx2"};
    return table;
}

} // namespace guitarfx::platform::namcore::detail
