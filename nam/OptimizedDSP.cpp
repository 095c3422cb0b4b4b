/*
 * Chooses the kernel table that models compute with: the detected processor level at construction,
 * another one on request.
 */
#include "nam/OptimizedDSP.h"

#include "nam/kernels/VectorKernels.h"

namespace guitarfx::nam {

OptimizedDSP::OptimizedDSP() : kernels(&activations::detail::KernelsFor(activations::GetSimdLevel())) {}

void OptimizedDSP::UseSimdLevel(activations::SimdLevel level) { kernels = &activations::detail::KernelsFor(level); }

} // namespace guitarfx::nam
