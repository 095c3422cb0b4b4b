#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "effects/convolution/Convolver.h"
#include "effects/dsp/Biquad.h"
#include "effects/dsp/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/RealtimeHandover.h"

namespace guitarfx {

// Cabinet simulation "cab_ir": one impulse response (slot A) or two blended (A and B), with slot
// level and polarity, microphone emulation, auto gain, low and high cut, an air stage, output
// gain and mix. A new response crossfades in over 30 ms; "quality" bounds the convolved length.
class IRCabEffect : public EffectProcessor {
public:
    IRCabEffect();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    bool LoadResource(const std::filesystem::path& path) override;
    // bindings[i] owns paths[i]; an empty path marks a binding that could not be resolved.
    bool LoadResources(const std::vector<ResourceBinding>& bindings,
                       const std::vector<std::filesystem::path>& paths) override;
    bool IsResourceLoaded() const override;
    std::filesystem::path GetResourcePath() const override { return resourcePathA; }
    int GetLatencySamples() const override { return convolvers[0].GetLatencySamples(); }
    std::string GetTypeId() const override { return "cab_ir"; }
    std::string GetCategory() const override { return "cab"; }

    // Reads a file into one or two channels; touches no member.
    static bool LoadIrFile(const std::filesystem::path& path, std::vector<float>& left, std::vector<float>& right,
                           double& sampleRate, bool& isStereo);

    // Shortens a response for the quality in force: length limit, 99.9 % energy cut, 64-sample fade.
    std::vector<float> PrepareImpulse(const std::vector<float>& ir) const;

    BiquadCoefficients ComputeHighShelf(double frequencyHz, double slope, double gainDb) const;
    BiquadCoefficients ComputePeaking(double frequencyHz, double q, double gainDb) const;

    // Levels the audio thread reads; the filter settings the message thread designs from, each
    // change republishing the filters. Gains, switches and choices are kept beside the tables.
    using Table = ParameterTable<IRCabEffect, std::atomic<double>>;
    using FilterTable = ParameterTable<IRCabEffect, double>;
    static const Table& Parameters();
    static const FilterTable& FilterParameters();

    int quality = 1;
    int crossfadeLength = 1440;
    double energyA = 1.0;
    double energyB = 1.0;

private:
    // Coefficient sets the audio thread reads together, handed over whole at a block boundary.
    struct FilterSet {
        bool airActive = false;
        BiquadCoefficients airShelf{0, 0, 0, 0, 0};
        BiquadCoefficients airPeak{0, 0, 0, 0, 0};
        bool lowCutActive = false;
        bool highCutActive = false;
        BiquadCoefficients lowCut{0, 0, 0, 0, 0};
        BiquadCoefficients highCut{0, 0, 0, 0, 0};
        BiquadCoefficients micShelfA, micPeakA, micShelfB, micPeakB;
    };

    void UpdateAirFilters(FilterSet& set) const;
    void UpdateToneFilters(FilterSet& set) const;
    void UpdateMicFilters(FilterSet& set) const;
    // Recomputes the chosen parts from the current settings and hands the set over.
    void PublishFilters(bool air, bool tone, bool mic);
    void ApplyRequestedQuality();
    // One response file at its own rate: one channel, or two for a stereo file. Shared (through
    // SharedResourceCache) by every cabinet that loads the same file.
    struct Response {
        std::vector<float> left, right;
        double sampleRate = 48000.0;
        bool stereo = false;
    };
    // A slot's transformed channels for one rate, block size and quality, and their energy;
    // shared by every cabinet that runs the same response that way.
    struct SlotKernels {
        std::shared_ptr<const ConvolverKernel> left, right;
        double energy = 1.0;
    };
    // The file's response, read once while any cabinet holds it; null when it cannot be read.
    static std::shared_ptr<const Response> LoadResponse(const std::filesystem::path& path, std::string& identity);
    // Null when the response cannot be shortened or resampled; kernels left null when one could
    // not be made.
    std::shared_ptr<const SlotKernels> MakeSlotKernels(const Response& response) const;
    // `held` keeps the slot's kernels in the cache for as long as the slot runs them.
    bool SetupSlot(const Response* response, const std::string& identity, Convolver& left, Convolver& right,
                   double* energy, std::shared_ptr<const SlotKernels>& held);
    bool SetupSlotA() { return SetupSlot(responseA.get(), identityA, convolvers[0], convolvers[1], &energyA, kernelsA); }
    bool SetupSlotB() { return SetupSlot(responseB.get(), identityB, convolvers[2], convolvers[3], &energyB, kernelsB); }
    bool StereoA() const { return responseA != nullptr && responseA->stereo; }
    bool StereoB() const { return responseB != nullptr && responseB->stereo; }
    void ClearSlotB();
    void PreparePreviousConvolvers();
    void StartCrossfade();
    void ResetFilterStates();

    std::array<Convolver, 8> convolvers; // A L/R, B L/R, then the previous response's A L/R, B L/R
    std::shared_ptr<const Response> responseA, responseB;
    std::shared_ptr<const SlotKernels> kernelsA, kernelsB;
    std::string identityA, identityB; // FileIdentity of each file as it was read; empty: not shared
    std::filesystem::path resourcePathA, resourcePathB;
    std::vector<float> inputLeft, inputRight, wetALeft, wetARight, wetBLeft, wetBRight, previousALeft,
        previousARight, previousBLeft, previousBRight;

    // Read by the audio thread each block; written by the message thread.
    std::atomic<double> mix;
    std::atomic<double> irBlend;
    std::atomic<double> slotAGain{1.0};
    std::atomic<double> slotBGain{1.0};
    std::atomic<double> outputGain{1.0};
    std::atomic<bool> slotAPolarity{false};
    std::atomic<bool> slotBPolarity{false};
    std::atomic<bool> active{true};
    std::atomic<bool> autoGainComp{false};
    std::atomic<bool> micEmulation{false};
    std::atomic<int> airMode{0};
    std::atomic<bool> airStatesClearRequested{false};
    std::atomic<int> requestedQuality{-1};

    // Message-thread settings the filter sets are computed from.
    double lowCutHz;
    double highCutHz;
    double air;
    double micRadialA, micProximityA, micRadialB, micProximityB;
    FilterSet filterSettings; // the last set computed, so partial updates keep the rest
    RealtimeHandover<FilterSet> filters;

    bool crossfadeArmed = false;
    bool previousAReady = false;
    bool previousBReady = false;
    int crossfadeRemaining = 0;

    std::array<BiquadStateTdf2, 4> airStates{};  // shelf L/R, peak L/R
    std::array<BiquadStateTdf2, 4> toneStates{}; // low cut L/R, high cut L/R
    std::array<BiquadStateTdf2, 8> micStates{};  // A shelf L/R, A peak L/R, B shelf L/R, B peak L/R
};

void RegisterIRCabEffect();

} // namespace guitarfx
