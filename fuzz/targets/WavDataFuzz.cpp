// DecodeWavData on the input bytes; a decoded file is resampled to the engine rate, as the demo
// preview, the riff import and the metronome do next.
#include <cmath>
#include <cstdint>
#include <vector>

#include "effects/dsp/WavData.h"
#include "fuzz/targets/FuzzSupport.h"

using namespace guitarfx;

namespace {

// WAV has no natural size; this keeps one run's memory well under the fuzzer's limit even at the
// largest up-sampling factor.
constexpr std::size_t kMaxInputBytes = 1 << 20;

bool InRange(double value) { return value >= -1.0 && value <= 1.0; }

void CheckResampled(const WavData& wav, const std::vector<std::vector<float>>& result) {
    if (result.empty()) {
        return;
    }
    GUITARFX_FUZZ_CHECK(result.size() == wav.channels.size());
    for (const auto& channel : result) {
        GUITARFX_FUZZ_CHECK(channel.size() == result.front().size());
        for (const float sample : channel) {
            GUITARFX_FUZZ_CHECK(InRange(sample));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInputBytes) {
        return -1;
    }
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto wav = DecodeWavData(bytes);
    if (!wav) {
        return 0;
    }
    // What the decoder promises of every record it hands out.
    GUITARFX_FUZZ_CHECK(wav->numChannels > 0);
    GUITARFX_FUZZ_CHECK(wav->channels.size() == static_cast<std::size_t>(wav->numChannels));
    GUITARFX_FUZZ_CHECK(wav->sampleRate > 0.0);
    const std::size_t frames = wav->channels.front().size();
    GUITARFX_FUZZ_CHECK(frames > 0 && frames <= size);
    for (const auto& channel : wav->channels) {
        GUITARFX_FUZZ_CHECK(channel.size() == frames);
        for (const double sample : channel) {
            GUITARFX_FUZZ_CHECK(InRange(sample));
        }
    }

    const auto resampled = ResampleWavData(*wav, fuzz::kSampleRate);
    CheckResampled(*wav, resampled);
    if (!resampled.empty()) {
        const double expected = std::ceil(fuzz::kSampleRate * static_cast<double>(frames) / wav->sampleRate);
        GUITARFX_FUZZ_CHECK(std::fabs(static_cast<double>(resampled.front().size()) - expected) <= 1.0);
    }
    CheckResampled(*wav, ResampleWavData(*wav, 0.0));
    return 0;
}
