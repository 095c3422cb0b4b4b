/*
 * Measures the throughput of file hashing and of Base64 encoding and decoding on pseudo-random
 * bytes. Inputs are prepared before each timed loop, so only the function under test is measured,
 * and the byte counts turn the times into a rate.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "storage/FileUtilities.h"

namespace {

namespace fs = std::filesystem;

// A fixed seed repeats the same data on each run; each byte keeps the low eight bits of one
// generator value.
std::vector<std::uint8_t> RandomBytes(std::size_t count) {
    std::mt19937 generator(1234);
    std::vector<std::uint8_t> bytes(count);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

// Model files are hashed whole; a few megabytes is typical.
void BM_ComputeFileHash(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const fs::path file = fs::temp_directory_path() / ("guitarfx-bench-hash-" + std::to_string(size));
    {
        // The inner scope frees the bytes, and the temporary stream closes at the end of its
        // statement, so the file is complete before hashing begins.
        const auto bytes = RandomBytes(size);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(guitarfx::ComputeFileHash(file));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    fs::remove(file);
}
BENCHMARK(BM_ComputeFileHash)->Arg(1 << 20)->Arg(16 << 20);

void BM_EncodeBase64(benchmark::State& state) {
    const auto bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(guitarfx::EncodeBase64(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeBase64)->Arg(1 << 20);

void BM_DecodeBase64(benchmark::State& state) {
    const auto text = guitarfx::EncodeBase64(RandomBytes(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(guitarfx::DecodeBase64(text));
    }
    // The rate counts decoded bytes, not the longer Base64 text, so it compares directly with
    // encoding.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecodeBase64)->Arg(1 << 20);

} // namespace
