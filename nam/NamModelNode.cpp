/*
 * Runs one neural model between an input and an output gain, with an optional chain of tone
 * filters behind the model. A change to a level, tone control or switch updates a member,
 * recomputes what depends on it and calls PublishSettings, which copies the results into a new
 * BlockSettings. Process reads gains, switch and coefficients from that copy and not from the
 * members, so a change that is not published is never heard. Filter design needs a sample rate, so
 * tone values set before Prepare are only stored, and Prepare designs from them.
 */
#include "nam/NamModelNode.h"

#include <memory>
#include <numbers>

#include "effects/dsp/FilterDesign.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"
#include "nam/NamBlockHelpers.h"

namespace guitarfx {

namespace {

// A section at exactly 0 dB is the identity, bit for bit.
BiquadCoefficients Section(double gainDb, BiquadCoefficients (*design)(double, double, double, double),
                           double sampleRate, double frequency, double q) {
    return gainDb == 0.0 ? BiquadCoefficients{} : design(sampleRate, frequency, q, gainDb);
}

} // namespace

// The buffers and a default BlockSettings exist from the start, so Process has something to read
// before the first Prepare or publish.
NamModelNode::NamModelNode(const char* tag, bool withToneStack)
    : tag(tag),
      withToneStack(withToneStack),
      monoBuffer(static_cast<std::size_t>(maxBlockSize), 0.0f),
      modelOutput(static_cast<std::size_t>(maxBlockSize), 0.0f),
      blockSettings(std::make_unique<BlockSettings>()) {
    ToneParameters().ApplyDefaults(toneControls);
}

NamModelNode::ToneCoefficients NamModelNode::DesignToneStack(double sampleRate, double bassDb, double midDb,
                                                             double trebleDb, double presenceDb) {
    // At slope 1 the gain drops out of the relation between slope and Q, so this value of about
    // 0.707 holds for every shelf gain.
    const double shelfQ = 1.0 / std::numbers::sqrt2; // shelf slope 1
    ToneCoefficients coefficients{};
    coefficients[LowShelf] = Section(bassDb, filters::LowShelf, sampleRate, 100.0, shelfQ);
    coefficients[MidPeak] = Section(midDb, filters::Peak, sampleRate, 500.0, 1.0);
    coefficients[HighShelf] = Section(trebleDb, filters::HighShelf, sampleRate, 3200.0, shelfQ);
    coefficients[PresencePeak] = Section(presenceDb, filters::Peak, sampleRate, 6300.0, 1.5);
    return coefficients;
}

// One table serves all nodes: it holds member pointers, while the values live in each node's own
// toneControls.
const ParameterTable<NamToneControls, double>& NamModelNode::ToneParameters() {
    static const ParameterTable<NamToneControls, double> table{
        {{"bass", "Bass", 0.0, -10.0, 10.0, "dB", "Tone", false}, &NamToneControls::bassDb},
        {{"mid", "Mid", 0.0, -10.0, 10.0, "dB", "Tone", false}, &NamToneControls::midDb},
        {{"treble", "Treble", 0.0, -10.0, 10.0, "dB", "Tone", false}, &NamToneControls::trebleDb},
        {{"presence", "Presence", 0.0, -10.0, 10.0, "dB", "Tone", false}, &NamToneControls::presenceDb},
    };
    return table;
}

// A refused preparation leaves buffers, model and coefficients as they were.
void NamModelNode::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    maxBlockSize = NodeBlockSize(newMaxBlockSize);
    // Set before CheckSampleRate, which stays silent while the node is unprepared.
    prepared = true;
    monoBuffer.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
    modelOutput.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
    model.Reset(sampleRate, maxBlockSize);
    CheckSampleRate();
    if (withToneStack) {
        // Coefficients are tied to the rate: a 100 Hz shelf designed for 48 kHz would sit at 200
        // Hz when run at 96 kHz. The level gains do not depend on the rate, so a node without a
        // tone stack has nothing new to publish here.
        tone = DesignToneStack(sampleRate, toneControls.bassDb, toneControls.midDb, toneControls.trebleDb,
                               toneControls.presenceDb);
        PublishSettings();
    }
}

// Clears signal history only; gains, tone settings and the loaded model stay. The filter states go
// along with the model's, or the old signal would ring on into the next one.
void NamModelNode::Reset() {
    model.ResetState();
    std::fill(monoBuffer.begin(), monoBuffer.end(), 0.0f);
    std::fill(modelOutput.begin(), modelOutput.end(), 0.0f);
    for (auto& state : toneState) {
        state.Reset();
    }
}

// Level keys are tried first, then tone keys, then the switch. A key that none of them takes
// changes nothing and publishes nothing.
void NamModelNode::SetParameter(const std::string& key, double value) {
    if (levels.SetParameter(key, value)) {
        PublishSettings();
    } else if (withToneStack && ToneParameters().Set(toneControls, key, value) != nullptr) {
        if (sampleRate > 0.0) {
            tone = DesignToneStack(sampleRate, toneControls.bassDb, toneControls.midDb, toneControls.trebleDb,
                                   toneControls.presenceDb);
        }
        PublishSettings();
    } else if (key == "enabled") {
        // Exactly 0.5 counts as off.
        modelEnabled = value > 0.5;
        PublishSettings();
    }
}

void NamModelNode::SetConfig(const std::string& key, const std::string& value) {
    if (levels.SetConfig(key, value)) {
        PublishSettings();
    }
}

double NamModelNode::GetParameter(const std::string& key) const {
    if (const auto level = levels.GetParameter(key)) {
        return *level;
    }
    double toneDb = 0.0;
    if (withToneStack && ToneParameters().Get(toneControls, key, toneDb)) {
        return toneDb;
    }
    // The && binds tighter than the ?, so an unknown key reads 0.0, the same as a switch that is
    // off.
    return key == "enabled" && modelEnabled ? 1.0 : 0.0;
}

// The new model must already be in place, because its expected rate and levels are read from it
// here. Publishing comes last so that the compensation for the new levels reaches the audio
// thread.
void NamModelNode::ModelLoaded(const std::filesystem::path& path) {
    modelPath = path;
    sampleRateMismatch = false; // a new model warns once of its own mismatch
    CheckSampleRate();
    levels.SetModelLevels(model.Levels());
    PublishSettings();
}

void NamModelNode::CheckSampleRate() {
    if (!model.HasModel()) {
        sampleRateMismatch = false;
        return;
    }
    // Passing the old flag back in keeps a repeated Prepare with the same mismatch from warning
    // again.
    sampleRateMismatch =
        WarnOnceOnSampleRateMismatch(tag, model.ExpectedSampleRate(), sampleRate, prepared, sampleRateMismatch);
}

// Allocates on each call, so it belongs on the message thread and not in Process. It always sends
// the full set, so no field is left over from an earlier publish.
void NamModelNode::PublishSettings() {
    auto settings = std::make_unique<BlockSettings>();
    settings->totalInputGain = levels.TotalInputGain();
    settings->totalOutputGain = levels.TotalOutputGain();
    settings->modelEnabled = modelEnabled;
    settings->tone = tone;
    blockSettings.Publish(std::move(settings));
}

void NamModelNode::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    // Acquired once and kept for the whole block, so gains and coefficients all come from the same
    // publish.
    const BlockSettings& settings = *blockSettings.Acquire();
    // From here on n, not numSamples, bounds the work. The input gain goes in with the mono sum,
    // ahead of the model.
    const int n = BeginMonoBlock(input, output, numSamples, maxBlockSize, monoBuffer,
                                 static_cast<float>(settings.totalInputGain), model.HasModel() && settings.modelEnabled);
    if (n == 0) {
        return;
    }
    model.Process(monoBuffer.data(), modelOutput.data(), n);

    const float outputGain = static_cast<float>(settings.totalOutputGain);
    for (int i = 0; i < n; ++i) {
        float value = modelOutput[static_cast<std::size_t>(i)];
        if (withToneStack) {
            // The sections run in series in the order of the ToneSection enum, which also indexes
            // coefficients and states. Each state carries over from sample to sample and block to
            // block.
            for (int s = 0; s < ToneSectionCount; ++s) {
                value = static_cast<float>(toneState[static_cast<std::size_t>(s)].Process(
                    settings.tone[static_cast<std::size_t>(s)], value));
            }
        }
        modelOutput[static_cast<std::size_t>(i)] = value * outputGain;
    }
    CopyToOutputs(output, modelOutput.data(), n);
}

EffectDefinition NeuralNodeDefinition(const std::string& type, const std::string& alias, const std::string& name,
                                      const std::string& description) {
    EffectDefinition definition;
    definition.type = type;
    definition.aliases = {alias};
    definition.name = name;
    definition.category = "amp";
    definition.description = description;
    definition.requiresResource = true;
    definition.resourceType = "nam";
    return definition;
}

void RegisterNeuralNode(const EffectDefinition& definition, EffectFactory factory) {
    // Done before the node enters the registry, so the architectures are known by the time the
    // registry can create one. It runs again for each node type registered this way.
    platform::namcore::RegisterStandardFactories();
    EffectRegistry::Instance().Register(definition.type, definition, std::move(factory));
}

} // namespace guitarfx
