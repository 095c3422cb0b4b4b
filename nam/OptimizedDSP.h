#pragma once

#include <optional>
#include <string>

#include "nam/Activations.h"

namespace guitarfx::activations::detail {
struct KernelTable;
}

namespace guitarfx::nam {

// The system's own neural-model inference: one mono sample in, one out per frame, with the model's
// state carried from block to block. Owned by the effect that loaded it and used by one thread at
// a time.
class OptimizedDSP {
public:
    OptimizedDSP();
    virtual ~OptimizedDSP() = default;
    OptimizedDSP(const OptimizedDSP&) = delete;
    OptimizedDSP& operator=(const OptimizedDSP&) = delete;

    virtual void Process(const float* input, float* output, int numFrames) = 0;
    // Sizes the working buffers for blocks of up to maxBufferSize frames (limited to 1 .. 65,536),
    // then prewarms.
    virtual void Reset(double sampleRate, int maxBufferSize) = 0;
    // Feeds silence until the state has settled. Called by Reset.
    virtual void Prewarm() = 0;
    // Keeps a copy of the state the last Reset settled on. Sizes the copy: the owner calls it right
    // after Reset, on the thread that prepares the model.
    virtual void KeepSettledState() = 0;
    // Puts the kept state back (zeros when none was kept), without processing or allocating: how
    // the audio thread restarts a model whose state went non-finite.
    virtual void ResetState() = 0;

    // Runs the kernels of another processor level (never above what the processor has). For
    // benchmarks and tests; models start at the processor's own level.
    void UseSimdLevel(activations::SimdLevel level);

    std::string name;
    std::string author;
    std::optional<double> inputLevel;
    std::optional<double> outputLevel;
    std::optional<double> loudness;
    double expectedSampleRate = -1.0;

    // The largest block a model takes at once; larger blocks are processed in pieces.
    static constexpr int kMaxBlockSize = 65536;

protected:
    const activations::detail::KernelTable* kernels;
};

} // namespace guitarfx::nam
