#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "effects/dsp/Biquad.h"
#include "effects/dsp/ParameterTable.h"
#include "engine/EffectDefinition.h"
#include "engine/EffectProcessor.h"
#include "engine/RealtimeHandover.h"
#include "nam/NamLevelSettings.h"
#include "nam/NamModelSlot.h"

namespace guitarfx {

// The tone controls of a neural node, in dB.
struct NamToneControls {
    double bassDb = 0.0;
    double midDb = 0.0;
    double trebleDb = 0.0;
    double presenceDb = 0.0;
};

// What the single-model neural nodes share: one ".nam" model on the mono sum of the input, the
// input and output gains with the level compensation toward -18 dB, the "enabled" switch and, for
// a node built with one, a four-band tone stack (bass, mid, treble, presence) after the model in
// double precision. A node adds how it loads its model and what it registers.
//
// Settings live on the message thread; each change hands a whole new set of block settings (total
// gains, switch, tone coefficients) to the audio thread, which takes it at the start of a block.
class NamModelNode : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    double GetParameter(const std::string& key) const override;
    bool IsResourceLoaded() const override { return model.HasModel(); }
    std::filesystem::path GetResourcePath() const override { return modelPath; }
    std::string GetCategory() const override { return "amp"; }

    bool HasSampleRateMismatch() const { return sampleRateMismatch; }
    const NamLevelSettings& Levels() const { return levels; }

    enum ToneSection { LowShelf, MidPeak, HighShelf, PresencePeak, ToneSectionCount };
    using ToneCoefficients = std::array<BiquadCoefficients, ToneSectionCount>;
    // The tone stack's coefficients for these settings (identity sections at 0 dB).
    static ToneCoefficients DesignToneStack(double sampleRate, double bassDb, double midDb, double trebleDb,
                                            double presenceDb);
    // "bass", "mid", "treble" and "presence", -10 to 10 dB.
    static const ParameterTable<NamToneControls, double>& ToneParameters();

protected:
    // `tag` names the node in its messages; a node without a tone stack ignores the tone keys.
    NamModelNode(const char* tag, bool withToneStack);

    // After a model was taken into `model`: remembers the path, checks the rate, takes the model's
    // levels and publishes the settings.
    void ModelLoaded(const std::filesystem::path& path);

    const char* const tag;
    NamModelSlot model;
    std::filesystem::path modelPath;

private:
    struct BlockSettings {
        double totalInputGain = 1.0;
        double totalOutputGain = 1.0;
        bool modelEnabled = true;
        ToneCoefficients tone{};
    };

    void CheckSampleRate();
    void PublishSettings();

    const bool withToneStack;
    bool sampleRateMismatch = false;
    bool prepared = false;
    std::vector<float> monoBuffer;
    std::vector<float> modelOutput;
    NamLevelSettings levels;
    bool modelEnabled = true;
    NamToneControls toneControls;
    ToneCoefficients tone{};

    RealtimeHandover<BlockSettings> blockSettings;
    std::array<BiquadStateTdf2, ToneSectionCount> toneState{}; // audio thread
};

// The part every neural node's definition shares: an amp-category node that needs a ".nam"
// resource. Registering also makes sure the model library knows its architectures.
EffectDefinition NeuralNodeDefinition(const std::string& type, const std::string& alias, const std::string& name,
                                      const std::string& description);
void RegisterNeuralNode(const EffectDefinition& definition, EffectFactory factory);

} // namespace guitarfx
