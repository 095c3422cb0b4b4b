#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "effects/dsp/Biquad.h"
#include "engine/EffectProcessor.h"
#include "engine/RealtimeHandover.h"
#include "nam/NamLevelSettings.h"
#include "nam/NamModelSlot.h"

namespace guitarfx {

// Runs one ".nam" model on the mono sum of its input: the own optimized inference first, the model
// library layer for files the own loader declines. Around the model: input and output gain, the
// level compensation toward -18 dB, and after it a four-band tone stack (bass, mid, treble,
// presence) in double precision.
//
// Settings live on the message thread; each change hands a whole new set of block settings (total
// gains, switch, tone coefficients) to the audio thread, which takes it at the start of a block.
class OptimizedNAMAmpEffect : public EffectProcessor {
public:
    OptimizedNAMAmpEffect();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    double GetParameter(const std::string& key) const override;
    bool LoadResource(const std::filesystem::path& path) override;
    bool IsResourceLoaded() const override { return model.HasModel(); }
    std::filesystem::path GetResourcePath() const override { return modelPath; }
    std::string GetTypeId() const override { return "amp_nam_optimized"; }
    std::string GetCategory() const override { return "amp"; }

    bool IsUsingOptimized() const { return model.UsingOptimized(); }
    bool HasSampleRateMismatch() const { return sampleRateMismatch; }
    const NamLevelSettings& Levels() const { return levels; }

    enum ToneSection { LowShelf, MidPeak, HighShelf, PresencePeak, ToneSectionCount };
    using ToneCoefficients = std::array<BiquadCoefficients, ToneSectionCount>;
    // The tone stack's coefficients for these settings (identity sections at 0 dB).
    static ToneCoefficients DesignToneStack(double sampleRate, double bassDb, double midDb, double trebleDb,
                                            double presenceDb);

private:
    struct BlockSettings {
        double totalInputGain = 1.0;
        double totalOutputGain = 1.0;
        bool modelEnabled = true;
        ToneCoefficients tone{};
    };

    void CheckSampleRate();
    void PublishSettings();

    NamModelSlot model;
    std::filesystem::path modelPath;
    bool preferOptimized = true;
    bool sampleRateMismatch = false;
    bool prepared = false;
    std::vector<float> monoBuffer;
    std::vector<float> modelOutput;
    NamLevelSettings levels;
    bool modelEnabled = true;
    double bassDb = 0.0;
    double midDb = 0.0;
    double trebleDb = 0.0;
    double presenceDb = 0.0;
    ToneCoefficients tone{};

    RealtimeHandover<BlockSettings> blockSettings;
    std::array<BiquadStateTdf2, ToneSectionCount> toneState{}; // audio thread
};

// The same node behind the effect-model definition.
class OptimizedNAMFXEffect : public OptimizedNAMAmpEffect {
public:
    std::string GetTypeId() const override { return "fx_nam"; }
};

void RegisterOptimizedNAMAmpEffect();
void RegisterOptimizedNAMFXEffect();

} // namespace guitarfx
