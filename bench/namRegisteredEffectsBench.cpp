// Every registered effect at its default settings, with a generated impulse response or a shared
// model where it needs one.
//   PerSample/<effect>   48 kHz, blocks of 128: ns_per_sample_channel (time of one core).
//   WorstCall/<effect>   48 kHz, blocks of 64, 10 s of audio: worst_us and mean_us, thread CPU
//                        time of single Process calls (the period is 1333 us; the deadline a
//                        quarter of it, 333 us).
// Figures on a shared machine are noisy: the worst call above all.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "engine/DenormalGuard.h"
#include "engine/EffectRegistry.h"
#include "engine/GraphDefinition.h"
#include "nam/RegisterAllEffects.h"

namespace {

namespace fs = std::filesystem;
using guitarfx::ChannelPair;
using guitarfx::EffectProcessor;

constexpr double kRate = 48000.0;

fs::path TestModel(const char* name) { return fs::path(GUITARFX_TEST_MODELS_DIR) / name; }

// Decaying noise as 32-bit float mono WAV.
fs::path WriteImpulseResponse(const fs::path& path, int length) {
    // The whole file is assembled in memory and written at once: a 44-byte header followed by the
    // samples.
    std::vector<char> bytes;
    // Appends exactly four characters, so each tag must have that length; "fmt " needs its
    // trailing space.
    const auto text = [&bytes](const char* t) { bytes.insert(bytes.end(), t, t + 4); };
    // Shifting out the lowest byte first gives the little-endian order WAV requires, whatever the
    // byte order of the machine.
    const auto u32 = [&bytes](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&bytes](std::uint16_t v) {
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>(v >> 8));
    };
    const auto dataSize = static_cast<std::uint32_t>(length * 4);
    text("RIFF");
    // The RIFF size leaves out its own tag and the size field, hence 36 header bytes plus the
    // data. For 2048 samples the data take 8192 bytes and this field holds 8228.
    u32(36 + dataSize);
    text("WAVE");
    text("fmt ");
    u32(16);
    // Format 3 is IEEE float. The fields after it must agree with each other: one channel, 48000
    // frames per second, 192000 bytes per second, 4 bytes per frame and 32 bits per sample.
    u16(3);
    u16(1);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(32);
    text("data");
    u32(dataSize);
    std::uint32_t state = 1;
    for (int i = 0; i < length; ++i) {
        // The unsigned arithmetic wraps modulo 2^32, which makes the sequence repeatable. The
        // upper 24 bits divided by 2^23 lie in [0, 2), so after subtracting 1 the noise lies in
        // [-1, 1).
        state = state * 1664525u + 1013904223u;
        const float noise = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
        // The decay is relative to the length, so a short and a long response both fall to about
        // e^-7, or 0.0009 of the start, at their last sample.
        const float sample = noise * std::exp(-7.0f * static_cast<float>(i) / static_cast<float>(length));
        std::uint32_t raw = 0;
        // Copies the bit pattern rather than converting the value, so u32 can write the float byte
        // by byte.
        std::memcpy(&raw, &sample, 4);
        u32(raw);
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Owns the generated responses on disk: the folder and both files exist from construction until
// the destructor removes them. The folder's default initializer runs before the constructor body,
// which needs the path.
struct Files {
    fs::path folder = fs::temp_directory_path() / "guitarfx-registered-effects-bench";
    fs::path cabinet;
    fs::path hall;

    Files() {
        fs::create_directories(folder);
        cabinet = WriteImpulseResponse(folder / "cabinet.wav", 2048);
        hall = WriteImpulseResponse(folder / "hall-6s.wav", 6 * 48000);
    }
    ~Files() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// Built on the first call, which comes from Make, so merely registering the benchmarks writes
// nothing to disk. The single instance is shared by all effects and destroyed at program exit.
const Files& TheFiles() {
    static const Files files;
    return files;
}

// The shared folder holds no standard WaveNet the own loader takes (A2.nam is a container it
// declines), so the neural nodes run LSTMs here; the WaveNet's speed is the neural benchmarks'.
enum class Resource { None, Cabinet, Hall, Lstm, RandomLstm, Blend };

// One benchmark case: the display name, the type id handed to the registry, the resource to load
// and the parameters that depart from the defaults.
struct Variant {
    std::string name;
    std::string key;
    Resource resource = Resource::None;
    std::vector<std::pair<std::string, double>> settings;
};

// Keeps letters and digits only, so spaces or slashes in an effect's name cannot break up the
// benchmark name: "Amp / 2" becomes "Amp2". The cast matters because isalnum is undefined for
// negative char values.
std::string Compact(const std::string& text) {
    std::string name;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
    }
    return name;
}

// Creates the effect, loads its resource, applies the settings and calls Prepare last, so Prepare
// sees the final configuration. Returns null if the registry creates nothing for the key or the
// load fails; callers must check for that before processing.
std::unique_ptr<EffectProcessor> Make(const Variant& variant, int blockSize) {
    auto effect = guitarfx::EffectRegistry::Instance().CreateProcessor(variant.key);
    if (effect == nullptr) return nullptr;
    const Files& files = TheFiles();
    bool loaded = true;
    switch (variant.resource) {
    case Resource::None: break;
    case Resource::Cabinet: loaded = effect->LoadResource(files.cabinet); break;
    case Resource::Hall: loaded = effect->LoadResource(files.hall); break;
    case Resource::Lstm: loaded = effect->LoadResource(TestModel("lstm.nam")); break;
    case Resource::RandomLstm: loaded = effect->LoadResource(TestModel("rand_lstm_l1_h8_seed4.nam")); break;
    case Resource::Blend: {
        // Two captures of one amp at gain 0 and gain 10; each binding belongs to the file at the
        // same position in the list.
        std::vector<guitarfx::ResourceBinding> bindings(2);
        bindings[0].parameterId = "gain";
        bindings[0].parameterValue = 0.0;
        bindings[1].parameterId = "gain";
        bindings[1].parameterValue = 10.0;
        loaded = effect->LoadResources(bindings, {TestModel("lstm.nam"), TestModel("rand_lstm_l1_h8_seed4.nam")});
        break;
    }
    }
    if (!loaded) return nullptr;
    for (const auto& [key, value] : variant.settings) effect->SetParameter(key, value);
    effect->Prepare(kRate, blockSize);
    return effect;
}

// One second of a plucked-string stand-in: a decaying sawtooth-rich tone with some noise.
std::vector<float> Guitar() {
    std::vector<float> signal(static_cast<std::size_t>(kRate));
    std::uint32_t state = 3;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / kRate;
        // The three partials sum to at most 1.75, so the scaled tone stays below 0.53 and the
        // added noise is at most 0.005. By the end of the second the envelope has dropped to about
        // 0.14.
        const double tone = std::sin(2.0 * std::numbers::pi * 196.0 * t) + 0.5 * std::sin(2.0 * std::numbers::pi * 392.0 * t) +
                            0.25 * std::sin(2.0 * std::numbers::pi * 588.0 * t);
        const float noise = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
        signal[i] = static_cast<float>(0.3 * tone * std::exp(-2.0 * t)) + 0.005f * noise;
    }
    return signal;
}

// Counts only the time the calling thread spends on a processor, so waiting while other processes
// run is not charged to a call. Work an effect hands to another thread would not show up either.
double ThreadCpuMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) * 1e-3;
}

// One effect prepared for a block size, fed from a looping second of guitar.
struct Rig {
    // Make may leave effect null, and Run does not check, so the benchmarks test it right after
    // construction.
    Rig(const Variant& variant, int blockSize)
        : effect(Make(variant, blockSize)), block(blockSize), outLeft(blockSize), outRight(blockSize) {}

    void Run(std::size_t position) {
        // The start wraps at the signal length minus one block, so a read never passes the end.
        // With blocks of 128 the modulus is 47872: the last possible start, 47871, ends at sample
        // 47998, and position 47872 begins again at 0. Both channels read the same samples.
        float* in = const_cast<float*>(guitar.data() + position % (guitar.size() - static_cast<std::size_t>(block)));
        const ChannelPair input{in, in};
        ChannelPair output{outLeft.data(), outRight.data()};
        effect->Process(&input, &output, block);
        benchmark::DoNotOptimize(outLeft.data());
    }

    std::unique_ptr<EffectProcessor> effect;
    int block;
    std::vector<float> guitar = Guitar();
    std::vector<float> outLeft;
    std::vector<float> outRight;
    // As a member it stays in force for as long as the rig exists, which covers the warm-up and
    // the timed calls.
    guitarfx::DenormalGuard denormals;
};

void PerSample(benchmark::State& state, const Variant& variant) {
    Rig rig(variant, 128);
    if (rig.effect == nullptr) {
        state.SkipWithError("not created or resource not loaded");
        return;
    }
    std::size_t position = 0;
    for (auto _ : state) {
        rig.Run(position);
        position += 128;
    }
    // Both channels count here, 256 samples per iteration, so a call of 25.6 µs gives 100 ns per
    // sample and channel.
    state.counters["ns_per_sample_channel"] = benchmark::Counter(
        2.0 * 128 / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Each Process call is timed by itself with the thread clock, while the benchmark's own time
// covers the whole pass. The times array holds one pass, which fits the single iteration set at
// registration; further iterations would overwrite it.
void WorstCall(benchmark::State& state, const Variant& variant) {
    constexpr int block = 64;
    Rig rig(variant, block);
    if (rig.effect == nullptr) {
        state.SkipWithError("not created or resource not loaded");
        return;
    }
    // 480000 samples in blocks of 64 make 7500 calls.
    const int blocks = static_cast<int>(10.0 * kRate) / block;
    std::vector<double> times(static_cast<std::size_t>(blocks));
    // One second first, so page faults of buffers touched late do not count as a call's own time.
    for (int b = 0; b < static_cast<int>(kRate) / block; ++b) rig.Run(static_cast<std::size_t>(b) * block);
    for (auto _ : state) {
        for (int b = 0; b < blocks; ++b) {
            const double before = ThreadCpuMicroseconds();
            rig.Run(static_cast<std::size_t>(b) * block);
            times[static_cast<std::size_t>(b)] = ThreadCpuMicroseconds() - before;
        }
    }
    double total = 0.0;
    for (const double t : times) total += t;
    // Sorting puts the slowest call last and lets the percentile be read by index: 7500 * 999 /
    // 1000 is 7492, so seven calls rank above p999_us.
    std::sort(times.begin(), times.end());
    state.counters["worst_us"] = times.back();
    state.counters["p999_us"] = times[times.size() * 999 / 1000];
    state.counters["mean_us"] = total / static_cast<double>(times.size());
}

// Registration has to come first, because the catalog is read right after it. Each catalog entry
// yields one case with default settings, and only its first alias decides which resource it gets;
// an entry with no alias, or one not listed here, runs without any.
std::vector<Variant> Variants() {
    guitarfx::RegisterAllEffects();
    auto& registry = guitarfx::EffectRegistry::Instance();
    std::vector<Variant> variants;
    for (const auto& definition : registry.GetCatalog()) {
        Resource resource = Resource::None;
        const auto alias = definition.aliases.empty() ? std::string() : definition.aliases.front();
        if (alias == "cab_ir") resource = Resource::Cabinet;
        if (alias == "reverb_ir") resource = Resource::Hall;
        if (alias == "amp_nam") resource = Resource::Lstm; // the library layer
        if (alias == "amp_nam_optimized" || alias == "fx_nam") resource = Resource::RandomLstm;
        if (alias == "amp_nam_blend") resource = Resource::Blend;
        variants.push_back({Compact(definition.name), definition.type, resource});
    }
    // Make looks effects up by type id, so the aliases used below are resolved first.
    const auto key = [&registry](const char* alias) { return registry.ResolveTypeId(alias); };
    // The spectral effects at default settings are unshifted (a bypass); these are the loaded cases.
    variants.push_back({"PitchShiftUp7", key("pitch_shift"), Resource::None, {{"semitones", 7.0}}});
    variants.push_back({"TransposeDown12", key("transpose"), Resource::None, {{"semitones", -12.0}}});
    variants.push_back({"StftTransposeUp7", key("transpose_stft"), Resource::None, {{"semitones", 7.0}}});
    return variants;
}

// Two passes over the list put all PerSample rows ahead of the WorstCall rows. Each lambda
// captures its variant by value because the list is gone by the time the benchmarks run.
const bool registered = [] {
    for (const Variant& variant : Variants()) {
        benchmark::RegisterBenchmark(("PerSample/" + variant.name).c_str(),
                                     [variant](benchmark::State& state) { PerSample(state, variant); });
    }
    for (const Variant& variant : Variants()) {
        // One iteration is already a full ten seconds of audio, so the library must not choose a
        // count of its own.
        benchmark::RegisterBenchmark(("WorstCall/" + variant.name).c_str(),
                                     [variant](benchmark::State& state) { WorstCall(state, variant); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
