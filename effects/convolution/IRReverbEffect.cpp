/*
 * Convolves the input with a room response read from a WAV file and mixes the result with the dry
 * signal. A file becomes a Response at its own rate, then Kernels for the current engine rate,
 * block size and quality, then a ConvolverSet that Process takes up at the start of a block.
 * Response and Kernels are fetched through SharedResourceCache, so reverbs with the same file and
 * settings can share them. Prepare, LoadResource and a quality change all install their set
 * through SetupConvolvers. Until a set is ready, Process passes the dry input through.
 */
#include "effects/convolution/IRReverbEffect.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>

#include "effects/convolution/ConvolutionParameters.h"
#include "effects/convolution/IrWavFile.h"
#include "effects/dsp/ParameterRow.h"
#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SharedResourceCache.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

void Log(const std::string& text, const fs::path& path) {
    std::cerr << "[IRReverbEffect] " << text << path.string() << std::endl;
}

// Each row declared once: the setter limits by it and the definition shows it. Mix and tone are
// stored as they are, the output as a gain, the quality as a choice index.
struct Rows {
    ParameterDescriptor mix = MakeParameterRow("mix", "Mix", 0.3, 0.0, 1.0, "amount");
    ParameterDescriptor outputGain = MakeParameterRow("outputGain", "Output", 0.0, -24.0, 24.0, "dB");
    ParameterDescriptor tone = MakeParameterRow("tone", "Tone", 1.0, 0.0, 1.0, "amount");
    ParameterDescriptor quality = [] {
        ParameterDescriptor row = MakeParameterRow("quality", "Quality", 3.0, 0.0, 3.0, "enum");
        row.step = 1.0;
        // The order matters: a label's position is the quality number, and ComputeMaxIrLength
        // limits 0, 1 and 2 to 1.5, 3 and 6 seconds and leaves 3 unlimited.
        row.labels = {"Economy", "Standard", "High", "Full"};
        return row;
    }();
};

// Built on the first call, so SetParameter and RegisterIRReverbEffect get the same rows whichever
// runs first.
const Rows& ReverbRows() {
    static const Rows rows;
    return rows;
}

} // namespace

// Starts with an empty set that is not ready, so Process has something to dereference before a
// file is loaded.
IRReverbEffect::IRReverbEffect() : convolverSet(std::make_unique<ConvolverSet>()) {}

// Maps tone to the corner of the one-pole low-pass, from 1500 Hz at 0 towards 20000 Hz at 1. At
// 48000 Hz a tone of 0.5 gives 10750 Hz and a coefficient of about 0.755. It depends on both tone
// and sampleRate, so a change to either must call it again.
void IRReverbEffect::UpdateToneCoefficient() {
    // A coefficient of exactly 1 makes Process skip the filter, so full tone leaves the wet signal
    // unfiltered.
    if (tone >= 1.0f) {
        toneCoefficient = 1.0f;
        return;
    }
    const float corner = 1500.0f + 18500.0f * tone;
    const double x = 2.0 * std::numbers::pi * corner / std::max(sampleRate, 1.0);
    toneCoefficient = 1.0f - std::exp(-static_cast<float>(x));
}

// Sizes the work buffers to the block size and rebuilds the convolvers, since kernels made for
// another rate or block size no longer fit.
void IRReverbEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    const auto blockSize = static_cast<std::size_t>(std::max(0, maxBlockSize));
    for (auto* buffer : {&inputLeft, &inputRight, &wetLeftToLeft, &wetRightToRight, &wetRightToLeft, &wetLeftToRight}) {
        buffer->assign(blockSize, 0.0f);
    }
    // A waiting quality is taken before SetupConvolvers, which reads it for both the length limit
    // and the cache key; -1 means nothing is waiting.
    const int requested = requestedQuality.exchange(-1);
    if (requested >= 0) quality = requested;
    UpdateToneCoefficient();
    if (response != nullptr) {
        SetupConvolvers(true);
    }
}

// Clears the convolver histories and the tone filter, so no tail of earlier audio carries over;
// the loaded response and the settings stay.
void IRReverbEffect::Reset() {
    if (ConvolverSet* set = convolverSet.Acquire()) {
        for (auto& convolver : set->convolvers) convolver.Reset();
    }
    toneStateLeft = toneStateRight = 0.0f;
}

void IRReverbEffect::SetParameter(const std::string& key, double value) {
    const Rows& rows = ReverbRows();
    if (key == "mix") {
        mix = ClampToRange(value, rows.mix.min, rows.mix.max);
    } else if (key == "outputGain") {
        outputGain = detail::GainFromRow(value, rows.outputGain);
    } else if (key == "enabled") {
        enabled = value > 0.5;
    } else if (key == "tone") {
        tone = static_cast<float>(ClampToRange(value, rows.tone.min, rows.tone.max));
        UpdateToneCoefficient();
    } else if (key == "quality") {
        // With no ready response the choice waits in requestedQuality until Prepare or
        // LoadResource collects it; otherwise it is applied at once below.
        requestedQuality = detail::ChoiceFromRow(value, rows.quality);
        if (responseReady) {
            const int requested = requestedQuality.exchange(-1);
            if (requested >= 0) quality = requested;
            // The audio thread may be running: the new convolvers are handed over at a block
            // boundary instead of being rebuilt under it.
            SetupConvolvers(false);
        }
    }
}

double IRReverbEffect::GetParameter(const std::string& key) const {
    if (key == "mix") return mix;
    if (key == "tone") return tone;
    // Inverts the gain conversion, so a stored gain of 2.0 reads back as about 6.02 dB.
    if (key == "outputGain") return 20.0 * std::log10(outputGain.load());
    if (key == "enabled") return enabled ? 1.0 : 0.0;
    // Both values are passed because a requested quality may still be waiting for a response.
    if (key == "quality") return detail::QualityShown(requestedQuality, quality);
    return 0.0;
}

// Splits the interleaved samples into per-path responses. Mono feeds both sides, two or three
// channels use the first two, and four or more use the first four as true stereo.
std::shared_ptr<const IRReverbEffect::Response> IRReverbEffect::ReadResponse(const fs::path& path) {
    IrWavData data;
    if (!ReadIrWavFile(path, data)) {
        Log("Failed to parse WAV data from: ", path);
        return nullptr;
    }
    if (data.numChannels == 0) {
        Log("ERROR: IR file has no audio channels: ", path);
        return nullptr;
    }
    auto loaded = std::make_shared<Response>();
    loaded->sampleRate = data.sampleRate;
    loaded->channelCount = data.numChannels;
    const std::size_t channels = data.numChannels;
    // Whole frames only: the division drops samples of an incomplete last frame.
    const std::size_t frames = data.samples.size() / channels;
    const auto channel = [&](std::size_t c) {
        std::vector<float> out(frames);
        // Channel c of frame i sits at i * channels + c, so the right sample of stereo frame 3 is
        // at index 7.
        for (std::size_t i = 0; i < frames; ++i) out[i] = data.samples[i * channels + c];
        return out;
    };
    if (channels < 4) {
        if (channels == 1) {
            // The copy has to come before the move, which empties data.samples.
            loaded->leftToLeft = data.samples;
            loaded->rightToRight = std::move(data.samples);
        } else {
            loaded->leftToLeft = channel(0);
            loaded->rightToRight = channel(1);
        }
    } else {
        // The file order is L->L, R->L, L->R, R->R, which differs from the convolver order, where
        // the two direct paths come first.
        loaded->leftToLeft = channel(0);
        loaded->rightToLeft = channel(1);
        loaded->leftToRight = channel(2);
        loaded->rightToRight = channel(3);
        loaded->trueStereo = !(loaded->leftToLeft.empty() || loaded->rightToLeft.empty() ||
                               loaded->leftToRight.empty() || loaded->rightToRight.empty());
        if (!loaded->trueStereo) {
            Log("WARNING: 4-channel IR file has empty channels: ", path);
        }
    }
    if (loaded->leftToLeft.empty() || loaded->rightToRight.empty()) {
        Log("ERROR: IR file missing required stereo channels: ", path);
        return nullptr;
    }
    return loaded;
}

// Finds the shared length for all paths, starting from the shortest one so that no path is read
// past its end. Returns 0 when there is nothing to convolve.
std::size_t IRReverbEffect::ComputeMaxIrLength() const {
    if (response == nullptr) return 0;
    const Response& r = *response;
    std::size_t n = std::min(r.leftToLeft.size(), r.rightToRight.size());
    if (r.trueStereo) n = std::min({n, r.rightToLeft.size(), r.leftToRight.size()});
    if (n == 0) return 0;
    if (quality == 3) return n;
    static constexpr double kSeconds[] = {1.5, 3.0, 6.0};
    std::size_t limit = 0;
    if (quality >= 0 && quality <= 2) {
        limit = static_cast<std::size_t>(kSeconds[quality] * sampleRate);
        if (limit > 0 && sampleRate > 1.0) {
            // Converts the limit from engine samples to file samples: 3 seconds at 48000 Hz is
            // 144000, which becomes 132300 for a 44100 Hz file.
            limit = static_cast<std::size_t>(static_cast<double>(limit) * r.sampleRate / sampleRate);
        }
    }
    // A response already within the limit keeps its full length; the energy cut below applies only
    // to longer ones. A quality outside 0 to 3 leaves the limit at 0 and also ends here.
    if (limit == 0 || limit >= n) return n;

    const std::size_t count = std::min(r.leftToLeft.size(), r.rightToRight.size());
    const auto square = [](float x) { return static_cast<double>(x) * x; };
    const auto energyAt = [&](std::size_t i) {
        double e = square(r.leftToLeft[i]) + square(r.rightToRight[i]);
        if (r.trueStereo) {
            if (i < r.rightToLeft.size()) e += square(r.rightToLeft[i]);
            if (i < r.leftToRight.size()) e += square(r.leftToRight[i]);
        }
        return e;
    };
    double total = 0.0;
    for (std::size_t i = 0; i < count; ++i) total += energyAt(i);
    std::size_t energyLength = count;
    // A nearly silent response has no meaningful energy curve, so it is cut by the time limit
    // alone.
    if (total >= 1e-10) {
        const double target = total * (1.0 - static_cast<double>(0.001f));
        double running = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            running += energyAt(i);
            if (running >= target) {
                // Keeps a margin past the point where 99.9 % of the energy is reached: index 50000
                // gives a length of 50256.
                energyLength = std::min(count, i + 256);
                break;
            }
        }
    }
    return std::min({n, limit, energyLength});
}

// Trims, resamples, normalises and transforms the paths. The result is never null; an empty length
// or a failed step shows as ready being false.
std::shared_ptr<const IRReverbEffect::Kernels> IRReverbEffect::MakeKernels() const {
    auto made = std::make_shared<Kernels>();
    const std::size_t m = ComputeMaxIrLength();
    if (m == 0) return made;
    const Response& r = *response;
    // Trimming comes before resampling because m counts samples at the file's rate. The order of
    // the paths here fixes the kernel and convolver indices that Process uses.
    std::vector<std::vector<float>> responses{TrimImpulseResponse(r.leftToLeft, m, 2048),
                                              TrimImpulseResponse(r.rightToRight, m, 2048)};
    if (r.trueStereo) {
        responses.push_back(TrimImpulseResponse(r.rightToLeft, m, 2048));
        responses.push_back(TrimImpulseResponse(r.leftToRight, m, 2048));
    }
    // Rates within 1 Hz of each other count as equal, which spares the resampling.
    if (std::fabs(r.sampleRate - sampleRate) > 1.0) {
        for (auto& channel : responses) {
            if (!ResampleImpulseResponse(channel, r.sampleRate, sampleRate)) return made;
        }
    }
    // One peak over all paths, measured after resampling, keeps their balance: a peak of 0.25
    // scales each path by 4. At or below 1e-6 nothing is scaled, so near silence is not blown up.
    float peak = 0.0f;
    for (const auto& channel : responses) {
        for (float x : channel) peak = std::max(peak, std::fabs(x));
    }
    if (peak > 1e-6f) {
        const float scale = 1.0f / peak;
        for (auto& channel : responses) {
            for (float& x : channel) x *= scale;
        }
    }
    bool ok = true;
    for (std::size_t i = 0; i < responses.size(); ++i) {
        made->kernels[i] = ConvolverKernel::Make(responses[i], maxBlockSize);
        ok = made->kernels[i] != nullptr && ok;
    }
    made->trueStereo = r.trueStereo;
    made->ready = ok;
    return made;
}

// Makes a fresh set without touching the installed one; without a response or a block size the set
// stays empty and not ready.
std::unique_ptr<IRReverbEffect::ConvolverSet> IRReverbEffect::BuildConvolvers() const {
    auto set = std::make_unique<ConvolverSet>();
    if (response == nullptr || maxBlockSize <= 0) return set;
    // The key must name everything MakeKernels depends on. A new setting that alters the kernels
    // has to be added here, or reverbs with different settings would share one entry.
    const std::shared_ptr<const Kernels> kernels = SharedResourceCache::Instance().Get<Kernels>(
        FileResourceKey("ir-reverb", responseIdentity, sampleRate, maxBlockSize, quality),
        [this] { return MakeKernels(); });
    bool ok = kernels->ready;
    for (std::size_t i = 0; i < kernels->kernels.size(); ++i) {
        if (kernels->kernels[i] != nullptr) {
            // Init stands before ok so that it still runs for the remaining kernels after one has
            // failed.
            ok = set->convolvers[i].Init(kernels->kernels[i]) && ok;
        }
    }
    set->trueStereo = kernels->trueStereo;
    set->ready = ok;
    set->kernels = kernels;
    return set;
}

bool IRReverbEffect::SetupConvolvers(bool immediate) {
    auto set = BuildConvolvers();
    const bool ready = set->ready;
    // Readiness and latency are read first because Publish takes ownership of the set.
    latencySamples = set->convolvers[0].GetLatencySamples();
    convolverSet.Publish(std::move(set));
    if (immediate) {
        // Taking the set here installs it without waiting for a block, then the replaced one is
        // collected. Process acquires too, so this must not run alongside it.
        convolverSet.Acquire();
        convolverSet.CollectRetired();
    }
    responseReady = ready;
    return ready;
}

// Until a response has been read, failures leave the members alone, so the earlier reverb keeps
// running.
bool IRReverbEffect::LoadResource(const fs::path& path) {
    if (!fs::exists(path)) {
        Log("ERROR: IR file not found: ", path);
        return false;
    }
    // A file that several graphs load is read once, while any of them holds it.
    const std::string identity = FileIdentity(path);
    std::shared_ptr<const Response> loaded = SharedResourceCache::Instance().Get<Response>(
        FileResourceKey("ir-reverb-file", identity), [&] { return ReadResponse(path); });
    if (loaded == nullptr) {
        Log("ERROR: Failed to load/parse IR WAV file: ", path);
        return false;
    }
    // The response is stored before the convolvers are built, so if that fails a later Prepare can
    // try again with it.
    response = std::move(loaded);
    responseIdentity = identity;
    resourcePath = path;
    const int requested = requestedQuality.exchange(-1);
    if (requested >= 0) quality = requested;
    if (!SetupConvolvers(true)) {
        Log("ERROR: Failed to initialize convolvers for: ", path);
        return false;
    }
    return true;
}

void IRReverbEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (output == nullptr) return;
    const int n = std::min(numSamples, maxBlockSize);
    if (n < 1) return;
    const auto count = static_cast<std::size_t>(n);
    // Acquired once per block, so the convolvers and the trueStereo flag below belong to the same
    // set.
    ConvolverSet& set = *convolverSet.Acquire();
    const float* inL = input != nullptr ? input->left : nullptr;
    const float* inR = input != nullptr ? (input->right != nullptr ? input->right : input->left) : nullptr;
    if (!enabled || !set.ready) {
        // Bypass: a missing input becomes silence, a mono input goes to both sides, and a buffer
        // processed in place needs no copy.
        for (auto [source, target] : {std::pair{inL, output->left}, std::pair{inR, output->right}}) {
            if (target == nullptr) continue;
            if (source == nullptr) std::fill_n(target, count, 0.0f);
            else if (source != target) std::copy_n(source, count, target);
        }
        return;
    }
    // The input is copied first because the output may be the same buffer, and the dry part is
    // still needed after the output is written.
    for (std::size_t i = 0; i < count; ++i) {
        inputLeft[i] = inL ? inL[i] : 0.0f;
        inputRight[i] = inR ? inR[i] : 0.0f;
    }
    set.convolvers[0].Process(inputLeft.data(), wetLeftToLeft.data(), n);
    set.convolvers[1].Process(inputRight.data(), wetRightToRight.data(), n);
    if (set.trueStereo) {
        // The cross paths: the right input feeds the left output and the left input the right one.
        set.convolvers[2].Process(inputRight.data(), wetRightToLeft.data(), n);
        set.convolvers[3].Process(inputLeft.data(), wetLeftToRight.data(), n);
    }
    // Read once so that wet and dry come from the same mix value. The output gain scales only the
    // wet part: mix 0.3 and gain 2 give wet 0.6 and dry 0.7.
    const double mixNow = mix;
    const auto wet = static_cast<float>(outputGain * mixNow);
    const auto dry = static_cast<float>(1.0 - mixNow);
    const float coefficient = toneCoefficient;
    for (std::size_t i = 0; i < count; ++i) {
        float l = wetLeftToLeft[i];
        float r = wetRightToRight[i];
        if (set.trueStereo) {
            l += wetRightToLeft[i];
            r += wetLeftToRight[i];
        }
        if (coefficient < 1.0f) {
            toneStateLeft += coefficient * (l - toneStateLeft);
            toneStateRight += coefficient * (r - toneStateRight);
            l = toneStateLeft;
            r = toneStateRight;
        }
        if (output->left) output->left[i] = wet * l + dry * inputLeft[i];
        if (output->right) output->right[i] = wet * r + dry * inputRight[i];
    }
}

void RegisterIRReverbEffect() {
    EffectDefinition definition;
    definition.type = "497d3c9d-ed6b-4c71-8e6d-0f9d61564dbc";
    // The alias is the id that GetTypeId returns, while the registry entry itself is keyed by
    // definition.type.
    definition.aliases = {"reverb_ir"};
    definition.name = "IR Reverb";
    definition.category = "reverb";
    definition.description = "Impulse response reverb";
    definition.requiresResource = true;
    definition.resourceType = "ir";
    const Rows& rows = ReverbRows();
    definition.parameters = {rows.mix, rows.outputGain, rows.tone, rows.quality};
    EffectRegistry::Instance().Register(definition.type, definition, [] { return std::make_unique<IRReverbEffect>(); });
}

} // namespace guitarfx
