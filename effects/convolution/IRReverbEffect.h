#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "effects/convolution/Convolver.h"
#include "engine/EffectProcessor.h"
#include "engine/RealtimeHandover.h"

namespace guitarfx {

// Convolution reverb "reverb_ir": a mono, stereo or four-channel true-stereo room response,
// shortened by "quality", faded, resampled to the engine rate and normalised to a peak of 1,
// with a one-pole "tone" low-pass on the wet signal, output gain and mix.
class IRReverbEffect : public EffectProcessor {
public:
    IRReverbEffect();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    bool LoadResource(const std::filesystem::path& path) override;
    bool IsResourceLoaded() const override { return responseReady; }
    std::filesystem::path GetResourcePath() const override { return resourcePath; }
    int GetLatencySamples() const override { return latencySamples; }
    std::string GetTypeId() const override { return "reverb_ir"; }
    std::string GetCategory() const override { return "reverb"; }

    // One response file's channel sets at the file's rate. Shared (through SharedResourceCache) by
    // every reverb that loads the same file.
    struct Response {
        std::vector<float> leftToLeft, rightToLeft, leftToRight, rightToRight;
        double sampleRate = 48000.0;
        std::uint16_t channelCount = 0;
        bool trueStereo = false;
    };

    // Reads a file into its channel sets; logs its failures and gives null.
    static std::shared_ptr<const Response> ReadResponse(const std::filesystem::path& path);
    // The loaded response, or null.
    const Response* GetResponse() const { return response.get(); }
    // The convolved length in file samples for the quality in force.
    std::size_t ComputeMaxIrLength() const;

    int quality = 1;

private:
    // The transformed channel sets for one rate, block size and quality, shared by every reverb
    // that runs the same response that way.
    struct Kernels {
        std::array<std::shared_ptr<const ConvolverKernel>, 4> kernels;
        bool trueStereo = false;
        bool ready = false;
    };
    // Everything the audio thread convolves with, replaced whole: a "quality" change builds a new
    // set aside and the audio thread takes it at its next block.
    struct ConvolverSet {
        std::array<Convolver, 4> convolvers; // L->L, R->R, R->L, L->R
        bool trueStereo = false;
        bool ready = false;
        std::shared_ptr<const Kernels> kernels; // held, so the cache keeps them while the set runs
    };

    std::shared_ptr<const Kernels> MakeKernels() const;
    std::unique_ptr<ConvolverSet> BuildConvolvers() const;
    // Builds a set and installs it; `immediate` when the audio thread is held off.
    bool SetupConvolvers(bool immediate);
    void UpdateToneCoefficient();

    std::filesystem::path resourcePath;
    std::shared_ptr<const Response> response;
    std::string responseIdentity; // FileIdentity of the file as it was read; empty: not shared
    std::vector<float> inputLeft, inputRight, wetLeftToLeft, wetRightToRight, wetRightToLeft, wetLeftToRight;
    RealtimeHandover<ConvolverSet> convolverSet;
    bool responseReady = false; // message-thread view of the installed set
    int latencySamples = 0;

    std::atomic<double> mix{0.3};
    std::atomic<double> outputGain{1.0};
    std::atomic<int> requestedQuality{-1};
    float tone = 1.0f;
    std::atomic<float> toneCoefficient{1.0f};
    float toneStateLeft = 0.0f;
    float toneStateRight = 0.0f;
};

void RegisterIRReverbEffect();

} // namespace guitarfx
