#pragma once

#include "nam/kernels/VectorKernels.h"

namespace guitarfx::activations::detail {

using LayerFunction = void (*)(const LayerBlock& block);
using PointwiseFunction = void (*)(const PointwiseBlock& block);

// The fixed-size WaveNet paths of one processor level, compiled beside that level's KernelTable.
struct WaveNetKernelTable {
    // The layer kernel for a non-gated layer of this channel count and activation with one
    // condition row, register-blocked for that size; null when this level has none for it (the
    // general path runs). It gives the same bits as KernelTable::layer of the same level.
    LayerFunction (*fixedLayer)(int channels, FusedActivation activation);
    // The 1x1 convolution for these sizes, or null; the same bits as KernelTable::pointwise.
    PointwiseFunction (*fixedPointwise)(int inRows, int outRows);
};

const WaveNetKernelTable& ScalarWaveNetKernels();
const WaveNetKernelTable& Sse2WaveNetKernels();
const WaveNetKernelTable& AvxWaveNetKernels();
const WaveNetKernelTable& Avx2WaveNetKernels();

// The fixed-size paths that belong with a level's kernel table.
const WaveNetKernelTable& WaveNetKernelsFor(const KernelTable& kernels);

} // namespace guitarfx::activations::detail
