#pragma once

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/EffectProcessor.h"

namespace guitarfx::fuzz {

inline constexpr double kSampleRate = 48000.0;
inline constexpr int kBlockSize = 64;

// Aborts with a message, so libFuzzer keeps the input as a crash.
#define GUITARFX_FUZZ_CHECK(condition)                                                              \
    do {                                                                                            \
        if (!(condition)) {                                                                         \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);     \
            std::abort();                                                                           \
        }                                                                                           \
    } while (false)

// A file of this process's own under the temporary folder, rewritten for every input: the loaders
// under test take paths, not bytes.
inline std::filesystem::path WriteInputFile(const std::uint8_t* data, std::size_t size, const char* fileName) {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("guitarfx-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    const auto path = folder / fileName;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

// One stereo block of a plain test signal and room for the answer.
struct TestBlock {
    std::array<float, kBlockSize> inLeft{};
    std::array<float, kBlockSize> inRight{};
    std::array<float, kBlockSize> outLeft{};
    std::array<float, kBlockSize> outRight{};
    ChannelPair input{inLeft.data(), inRight.data()};
    ChannelPair output{outLeft.data(), outRight.data()};

    TestBlock() {
        for (int i = 0; i < kBlockSize; ++i) {
            inLeft[i] = 0.5f * static_cast<float>(std::sin(0.05 * i));
            inRight[i] = 0.25f * static_cast<float>(std::cos(0.03 * i));
        }
    }
};

} // namespace guitarfx::fuzz
