// ReadIrWavFile on the input written to a file; a file that reads is then loaded into the
// impulse-response cabinet and reverb, which build their convolvers from it and run one block.
#include <cmath>
#include <cstdint>

#include "effects/convolution/IRCabEffect.h"
#include "effects/convolution/IRReverbEffect.h"
#include "effects/convolution/IrWavFile.h"
#include "fuzz/targets/FuzzSupport.h"

using namespace guitarfx;

namespace {

constexpr std::size_t kMaxInputBytes = 1 << 20;

template <typename Effect>
void LoadAndProcess(const std::filesystem::path& path) {
    Effect effect;
    effect.Prepare(fuzz::kSampleRate, fuzz::kBlockSize);
    if (!effect.LoadResource(path)) {
        return;
    }
    fuzz::TestBlock block;
    effect.Process(&block.input, &block.output, fuzz::kBlockSize);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInputBytes) {
        return -1;
    }
    const auto path = fuzz::WriteInputFile(data, size, "impulse.wav");
    IrWavData ir;
    const bool read = ReadIrWavFile(path, ir);
    if (!read) {
        GUITARFX_FUZZ_CHECK(ir.samples.empty() && ir.numChannels == 0);
        return 0;
    }
    GUITARFX_FUZZ_CHECK(ir.numChannels > 0 && !ir.samples.empty());
    // Never more samples than the file has bytes: the reader reserved nothing on a claim alone.
    GUITARFX_FUZZ_CHECK(ir.samples.size() <= size);
    LoadAndProcess<IRCabEffect>(path);
    LoadAndProcess<IRReverbEffect>(path);
    return 0;
}
