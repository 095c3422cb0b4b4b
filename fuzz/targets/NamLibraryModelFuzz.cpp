// The model library layer's ".nam" loader (WaveNet, LSTM and ConvNet reference networks) on the
// input written to a file; a model it builds is reset and runs one block.
#include <array>
#include <cstdint>
#include <exception>

#include "fuzz/targets/FuzzSupport.h"
#include "platform/nam/ModelLibrary.h"

using namespace guitarfx;

namespace {

constexpr std::size_t kMaxInputBytes = 64 * 1024;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::namcore::RegisterStandardFactories();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInputBytes || !fuzz::HasFewWeights(data, size)) {
        return -1;
    }
    const auto path = fuzz::WriteInputFile(data, size, "model.nam");
    std::unique_ptr<platform::namcore::DSP> model;
    try {
        model = platform::namcore::LoadModel(path);
    } catch (const std::exception&) {
        return 0;
    }
    if (!model) {
        return 0;
    }
    model->Reset(fuzz::kSampleRate, fuzz::kBlockSize);
    std::array<double, fuzz::kBlockSize> input{};
    std::array<double, fuzz::kBlockSize> output{};
    for (int i = 0; i < fuzz::kBlockSize; ++i) {
        input[i] = 0.1 * (i % 7) - 0.3;
    }
    model->Process(input.data(), output.data(), fuzz::kBlockSize);
    return 0;
}
