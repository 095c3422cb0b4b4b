#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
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

    // Fills the channel sets from a file; logs its failures.
    bool LoadIrFile(const std::filesystem::path& path);
    // The convolved length in file samples for the quality in force.
    std::size_t ComputeMaxIrLength() const;

    std::vector<float> irLeftToLeft, irRightToLeft, irLeftToRight, irRightToRight;
    double irSampleRate = 48000.0;
    std::uint16_t irChannelCount = 0;
    bool trueStereo = false;
    int quality = 1;

private:
    // Everything the audio thread convolves with, replaced whole: a "quality" change builds a new
    // set aside and the audio thread takes it at its next block.
    struct ConvolverSet {
        std::array<Convolver, 4> convolvers; // L->L, R->R, R->L, L->R
        bool trueStereo = false;
        bool ready = false;
    };

    std::unique_ptr<ConvolverSet> BuildConvolvers() const;
    // Builds a set and installs it; `immediate` when the audio thread is held off.
    bool SetupConvolvers(bool immediate);
    void UpdateToneCoefficient();

    std::filesystem::path resourcePath;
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
