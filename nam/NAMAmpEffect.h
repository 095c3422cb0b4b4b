#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/EffectProcessor.h"
#include "engine/RealtimeHandover.h"
#include "nam/NamLevelSettings.h"
#include "nam/NamModelSlot.h"

namespace guitarfx {

// Runs one ".nam" model through the model library layer only, with the input and output gains and
// the level compensation of the optimized node, and no tone stack. A model that cannot be loaded is
// reported on standard error and the previous one keeps playing.
class NAMAmpEffect : public EffectProcessor {
public:
    NAMAmpEffect();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    double GetParameter(const std::string& key) const override;
    bool LoadResource(const std::filesystem::path& path) override;
    bool IsResourceLoaded() const override { return model.HasModel(); }
    std::filesystem::path GetResourcePath() const override { return modelPath; }
    std::string GetTypeId() const override { return "amp_nam"; }
    std::string GetCategory() const override { return "amp"; }

    bool HasSampleRateMismatch() const { return sampleRateMismatch; }
    const NamLevelSettings& Levels() const { return levels; }

private:
    struct BlockSettings {
        double totalInputGain = 1.0;
        double totalOutputGain = 1.0;
        bool modelEnabled = true;
    };

    void CheckSampleRate();
    void PublishSettings();

    NamModelSlot model;
    std::filesystem::path modelPath;
    bool sampleRateMismatch = false;
    bool prepared = false;
    std::vector<float> monoBuffer;
    std::vector<float> modelOutput;
    NamLevelSettings levels;
    bool modelEnabled = true;

    RealtimeHandover<BlockSettings> blockSettings;
};

void RegisterNAMAmpEffect();

} // namespace guitarfx
