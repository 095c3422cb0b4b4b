#pragma once

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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
    // Every run makes a new folder: take it away with the process.
    static const bool removedAtExit = [] {
        return std::atexit([] {
                   std::error_code ignored;
                   std::filesystem::remove_all(folder, ignored);
               }) == 0;
    }();
    (void)removedAtExit;
    const auto path = folder / fileName;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

// A writer and reader pair must agree: what was written reads back, and from the second writing on
// the text no longer changes. (The first writing may still normalise, e.g. it drops an unset
// resource binding but keeps the list it stood in.) Read returns an optional value.
template <typename Value, typename Read, typename Write>
void CheckRewriteIsStable(const Value& value, Read read, Write write) {
    const auto first = write(value);
    const std::optional<Value> second = read(first);
    GUITARFX_FUZZ_CHECK(second.has_value());
    const auto secondText = write(*second);
    const std::optional<Value> third = read(secondText);
    GUITARFX_FUZZ_CHECK(third.has_value());
    GUITARFX_FUZZ_CHECK(write(*third) == secondText);
}

// A model's work per sample grows with its weights, and every reset settles it over thousands of
// samples. Models up to this many weights reach every shape and stay inside the per-input time
// limit under the sanitizers, so a timeout means work out of proportion to the file (a long
// receptive field, a claimed rate); full-size models are loaded by the unit tests.
inline constexpr std::size_t kMaxModelWeights = 512;

inline bool HasFewWeights(const std::uint8_t* data, std::size_t size) {
    const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!document.is_object()) {
        return true;
    }
    const auto weights = document.find("weights");
    return weights == document.end() || !weights->is_array() || weights->size() <= kMaxModelWeights;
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
