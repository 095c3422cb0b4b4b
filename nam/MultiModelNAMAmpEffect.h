#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/EffectProcessor.h"
#include "engine/RealtimeHandover.h"
#include "nam/NamLevelSettings.h"
#include "nam/NamModelSlot.h"

namespace guitarfx {

// Holds several ".nam" models, one per resource binding, and at every block plays one model or a
// neighbouring pair mixed by weight: by a single "blend" position between the models' positions,
// or, when the models carry parameter coordinates, by the distance between the node's parameter
// values and each model's coordinates. Level compensation follows the blended model levels.
//
// Settings (gains, blend, switches, the parameter values) live on the message thread; each change
// hands a whole new copy to the audio thread, which takes it at the start of a block and never
// frees one.
class MultiModelNAMAmpEffect : public EffectProcessor {
public:
    struct ModelEntry {
        std::filesystem::path path;
        std::string parameterId;
        double position = 0.0;
        std::map<std::string, double> coordinates;
        NamModelSlot model;
        std::vector<float> modelOutput;
        NamModelLevels levels;
    };

    // The models one block plays and their weights.
    struct Selection {
        std::size_t a = 0;
        std::size_t b = 0;
        double wa = 1.0;
        double wb = 0.0;
    };

    MultiModelNAMAmpEffect();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    double GetParameter(const std::string& key) const override;
    bool LoadResources(const std::vector<ResourceBinding>& bindings,
                       const std::vector<std::filesystem::path>& paths) override;
    bool IsResourceLoaded() const override { return !entries.empty(); }
    std::string GetTypeId() const override { return "amp_nam_blend"; }
    std::string GetCategory() const override { return "amp"; }

    const std::vector<ModelEntry>& Entries() const { return entries; }
    // What the next block plays with the current settings (message thread, for tests and displays).
    Selection CurrentSelection() const;

private:
    struct Settings {
        double inputGain = 1.0;
        double outputGain = 1.0;
        double blend = 0.0;
        bool modelEnabled = true;
        bool snapMode = false;
        bool interfaceCalibrationEnabled = true;
        double interfaceCalibrationReferenceDbu = 12.0;
        std::map<std::string, double> parameterValues;
    };

    Selection Select(const Settings& settings) const;
    Selection SelectByPosition(const Settings& settings) const;
    Selection SelectByCoordinates(const Settings& settings) const;
    void CheckSampleRate(const ModelEntry& entry) const;
    void PublishSettings();

    std::vector<ModelEntry> entries;
    std::vector<float> monoBuffer;
    bool hasCoordinates = false;
    std::string parameterIdFilter;
    Settings settings; // message thread's copy

    RealtimeHandover<Settings> blockSettings;
};

void RegisterMultiModelNAMAmpEffect();

} // namespace guitarfx
