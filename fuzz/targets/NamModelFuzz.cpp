// The system's own ".nam" loader on the input written to a file; a model it builds is reset for
// the engine's rate and block size and runs one block, as the neural-model nodes do.
#include <array>
#include <cstdint>
#include <exception>

#include "fuzz/targets/FuzzSupport.h"
#include "nam/NamModelLoader.h"

using namespace guitarfx;

namespace {

constexpr std::size_t kMaxInputBytes = 64 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInputBytes || !fuzz::HasFewWeights(data, size)) {
        return -1;
    }
    const auto path = fuzz::WriteInputFile(data, size, "model.nam");
    std::unique_ptr<nam::OptimizedDSP> model;
    try {
        model = nam::LoadOptimizedNamModel(path);
    } catch (const std::exception&) {
        return 0; // malformed content: the callers report a failed load
    }
    if (!model) {
        return 0;
    }
    model->Reset(fuzz::kSampleRate, fuzz::kBlockSize);
    fuzz::TestBlock block;
    model->Process(block.inLeft.data(), block.outLeft.data(), fuzz::kBlockSize);
    return 0;
}
