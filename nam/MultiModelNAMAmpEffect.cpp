/*
 * Loads a set of models, picks one or two of them for each block and writes their weighted mix to
 * the outputs. LoadResources fills entries and sorts them by position, Prepare resizes their
 * buffers, and Process turns the latest published settings into a Selection that indexes entries.
 * The setters change the settings member and then publish a copy, while Process reads only the
 * copy it acquires. Select takes its settings as an argument, so CurrentSelection and Process
 * share the same choice logic.
 */
#include "nam/MultiModelNAMAmpEffect.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>

#include "effects/dsp/ParameterRow.h"
#include "engine/GraphDefinition.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"
#include "nam/NamBlockHelpers.h"
#include "nam/NamModelNode.h"

namespace guitarfx {

namespace {

// Distance penalties of the coordinate selection: a coordinate the model lacks, and a model that
// shares no coordinate with the node at all.
constexpr double kMissingCoordinatePenalty = 4.0;
constexpr double kNoSharedCoordinatePenalty = 9.0;

// With both levels known, -20 and -10 at weights 0.75 and 0.25 give -17.5. A level only one model
// has is taken whole, not scaled by its weight, since scaling a dB value would turn it into a
// different level. With neither, the result is empty.
std::optional<double> BlendedLevel(const std::optional<double>& a, const std::optional<double>& b, double wa,
                                   double wb) {
    if (a && b) {
        return wa * *a + wb * *b;
    }
    return a ? a : b;
}

} // namespace

// The handover starts with default settings, so Process has something to acquire before the first
// setter call.
MultiModelNAMAmpEffect::MultiModelNAMAmpEffect()
    : monoBuffer(static_cast<std::size_t>(maxBlockSize), 0.0f), blockSettings(std::make_unique<Settings>()) {}

// A refused preparation leaves buffers and models as they were. The steps after the check read
// sampleRate and maxBlockSize, so they have to follow it.
void MultiModelNAMAmpEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    maxBlockSize = NodeBlockSize(newMaxBlockSize);
    monoBuffer.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
    for (ModelEntry& entry : entries) {
        // Same length as monoBuffer, because Process runs a model for as many frames as monoBuffer
        // can hold.
        entry.modelOutput.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
        entry.model.Reset(sampleRate, maxBlockSize);
        CheckSampleRate(entry);
    }
}

void MultiModelNAMAmpEffect::Reset() {
    for (ModelEntry& entry : entries) {
        entry.model.ResetState();
    }
    std::fill(monoBuffer.begin(), monoBuffer.end(), 0.0f);
}

void MultiModelNAMAmpEffect::SetParameter(const std::string& key, double value) {
    if (key == "inputGain") {
        settings.inputGain = NodeGainFromDb(value);
    } else if (key == "outputGain") {
        settings.outputGain = NodeGainFromDb(value);
    } else if (key == "blend") {
        settings.blend = ClampToRange(value, 0.0, 1.0);
    } else if (key == "enabled") {
        settings.modelEnabled = value > 0.5;
    } else if (!key.empty()) {
        // Any other non-empty key is taken as a coordinate value. The first one makes
        // parameterValues non-empty, which moves Select from blend positions to coordinates if the
        // loaded models have them.
        settings.parameterValues[key] = value;
    } else {
        return;
    }
    PublishSettings();
}

void MultiModelNAMAmpEffect::SetConfig(const std::string& key, const std::string& value) {
    if (key == "parameterId") {
        // Only LoadResources reads the filter, so a new value acts at the next load and there is
        // nothing to publish.
        parameterIdFilter = value;
        return;
    }
    if (key == "blendMode") {
        // Any value other than "snap" brings back the mix of two models.
        settings.snapMode = value == "snap";
    } else if (key == "interfaceCalibrationEnabled") {
        settings.interfaceCalibrationEnabled = ParseConfigFlag(value);
    } else if (key == "interfaceCalibrationReferenceDbu") {
        const auto number = ParseConfigNumber(value);
        if (!number) {
            // Text without a number keeps the old reference.
            return;
        }
        settings.interfaceCalibrationReferenceDbu = *number;
    } else {
        return;
    }
    PublishSettings();
}

// Answers from the message thread's copy. Gains are stored clamped and linear, so an inputGain set
// to 30 dB reads back as about 24. An unknown key reads 0.
double MultiModelNAMAmpEffect::GetParameter(const std::string& key) const {
    if (key == "inputGain") {
        return NodeGainToDb(settings.inputGain);
    }
    if (key == "outputGain") {
        return NodeGainToDb(settings.outputGain);
    }
    if (key == "blend") {
        return settings.blend;
    }
    if (key == "enabled") {
        return settings.modelEnabled ? 1.0 : 0.0;
    }
    const auto found = settings.parameterValues.find(key);
    return found != settings.parameterValues.end() ? found->second : 0.0;
}

// Replaces the whole set: the old models go first, so a load in which none succeeds leaves the
// node empty and returns false. Binding i belongs to path i, and surplus items of the longer list
// are ignored.
bool MultiModelNAMAmpEffect::LoadResources(const std::vector<ResourceBinding>& bindings,
                                           const std::vector<std::filesystem::path>& paths) {
    entries.clear();
    hasCoordinates = false;
    if (bindings.empty() || paths.empty()) {
        return false;
    }
    const std::size_t count = std::min(bindings.size(), paths.size());
    for (std::size_t i = 0; i < count; ++i) {
        const ResourceBinding& binding = bindings[i];
        // A binding without a parameter id passes the filter.
        if (!parameterIdFilter.empty() && !binding.parameterId.empty() && binding.parameterId != parameterIdFilter) {
            continue;
        }
        ModelEntry entry;
        entry.path = paths[i];
        entry.parameterId = binding.parameterId;
        // Without a value the position is the index in the binding list, counting skipped bindings
        // too: the third binding gets 2.0 even if the second was left out.
        entry.position = binding.parameterValue.value_or(static_cast<double>(i));
        entry.coordinates = binding.parameters;
        if (!entry.coordinates.empty()) {
            hasCoordinates = true;
        } else if (!binding.parameterId.empty() && binding.parameterValue) {
            // A binding with just one id and value becomes a one-entry coordinate map, so
            // SelectByCoordinates can treat both forms alike. An explicit map takes precedence.
            entry.coordinates = {{binding.parameterId, *binding.parameterValue}};
            hasCoordinates = true;
        }
        try {
            if (!entry.model.Load(entry.path, true, sampleRate, maxBlockSize)) {
                continue;
            }
        } catch (...) {
            continue; // a model that cannot be loaded is left out
        }
        entry.levels = entry.model.Levels();
        // Prepare sizes only the entries that exist when it runs, so a model loaded later gets its
        // buffer here.
        entry.modelOutput.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
        CheckSampleRate(entry);
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) {
        return false;
    }
    // SelectByPosition needs ascending positions. The stable sort keeps binding order among equal
    // positions.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ModelEntry& x, const ModelEntry& y) { return x.position < y.position; });
    return true;
}

// Only reports the mismatch; the model stays in use.
void MultiModelNAMAmpEffect::CheckSampleRate(const ModelEntry& entry) const {
    const double expected = entry.model.ExpectedSampleRate();
    if (SampleRateDiffers(expected, sampleRate)) {
        std::cerr << "[MultiModelNAMAmpEffect] Sample rate mismatch in model '" << entry.path.string()
                  << "': expects " << WholeHertz(expected) << " Hz, plugin running at " << WholeHertz(sampleRate)
                  << " Hz - output quality may be degraded" << std::endl;
    }
}

// A setting changed without this call would show in GetParameter and CurrentSelection but would
// not be heard.
void MultiModelNAMAmpEffect::PublishSettings() { blockSettings.Publish(std::make_unique<Settings>(settings)); }

MultiModelNAMAmpEffect::Selection MultiModelNAMAmpEffect::CurrentSelection() const { return Select(settings); }

// With fewer than two entries the default selection, index 0 at full weight, is returned. That
// holds for an empty set too, so a caller must check entries before indexing.
MultiModelNAMAmpEffect::Selection MultiModelNAMAmpEffect::Select(const Settings& current) const {
    if (entries.size() < 2) {
        return {};
    }
    if (!current.parameterValues.empty() && hasCoordinates) {
        return SelectByCoordinates(current);
    }
    return SelectByPosition(current);
}

// Maps blend onto the span between first and last position. With positions 0, 5 and 10, a blend of
// 0.7 gives target 7, the pair at 5 and 10, f = 2 / 5 = 0.4 and weights 0.6 and 0.4.
MultiModelNAMAmpEffect::Selection MultiModelNAMAmpEffect::SelectByPosition(const Settings& current) const {
    const std::size_t last = entries.size() - 1;
    const double first = entries.front().position;
    const double target = first + current.blend * (entries.back().position - first);
    // Written as a negation so that a target that is not a number also ends at the first model, as
    // do models that all share one position.
    if (!(target > first)) {
        return {};
    }
    if (target >= entries.back().position) {
        return {last, last, 1.0, 0.0};
    }
    std::size_t hi = 1;
    // Stops at the first position not below the target. The target is below the last position
    // here, so the pair always encloses it.
    while (hi < last && entries[hi].position < target) {
        ++hi;
    }
    const std::size_t lo = hi - 1;
    const double low = entries[lo].position;
    const double high = entries[hi].position;
    if (current.snapMode) {
        // A target exactly halfway goes to the lower model.
        const std::size_t nearest = (high - target) < (target - low) ? hi : lo;
        return {nearest, nearest, 1.0, 0.0};
    }
    const double f = ClampToRange((target - low) / std::max(high - low, 1e-9), 0.0, 1.0);
    return {lo, hi, 1.0 - f, f};
}

// Ranks the models by squared distance to the node's values and weights the best two. For a node
// value of 5 and models at 4 and 7 the distances are 1 and 4, the inverses 1 and 0.25, and the
// weights 0.8 and 0.2.
MultiModelNAMAmpEffect::Selection MultiModelNAMAmpEffect::SelectByCoordinates(const Settings& current) const {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    double best = kInfinity;
    double second = kInfinity;
    std::size_t bestIndex = 0;
    std::size_t secondIndex = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& coordinates = entries[i].coordinates;
        double distance = 0.0;
        bool sharesAny = false;
        // Only the node's keys count; a coordinate that just the model has adds nothing.
        for (const auto& [key, value] : current.parameterValues) {
            const auto found = coordinates.find(key);
            if (found != coordinates.end()) {
                const double difference = found->second - value;
                distance += difference * difference;
                sharesAny = true;
            } else {
                distance += kMissingCoordinatePenalty;
            }
        }
        // For two node values, a model with neither key scores 4 + 4 + 9 = 17.
        if (!sharesAny) {
            distance += kNoSharedCoordinatePenalty;
        }
        // The old best moves down to second. Strict comparisons keep the earlier entry on a tie
        // and pass over distances that are infinite or not a number.
        if (distance < best) {
            second = best;
            secondIndex = bestIndex;
            best = distance;
            bestIndex = i;
        } else if (distance < second) {
            second = distance;
            secondIndex = i;
        }
    }
    if (!std::isfinite(best)) {
        return {}; // distances that are not numbers: play the first model
    }
    if (current.snapMode || !std::isfinite(second)) {
        return {bestIndex, bestIndex, 1.0, 0.0};
    }
    // Inverse-distance weights of the two nearest models.
    const double qa = 1.0 / std::max(best, 1e-6);
    // The floor avoids division by zero on an exact match: distances 0 and 1 give inverses of 1e6
    // and 1, so the matching model plays almost alone.
    const double qb = 1.0 / std::max(second, 1e-6);
    const double s = 1.0 / std::max(qa + qb, 1e-6);
    return {bestIndex, secondIndex, s * qa, s * qb};
}

// The order matters: the selection may index entries only after BeginMonoBlock has returned
// frames, which it does not do for an empty set.
void MultiModelNAMAmpEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    // Acquired once per block, so selection, gains and switches come from the same copy.
    const Settings& current = *blockSettings.Acquire();
    // The gain is 1 here because the input compensation depends on the selection, which is made
    // later.
    const int n =
        BeginMonoBlock(input, output, numSamples, maxBlockSize, monoBuffer, 1.0f, !entries.empty() && current.modelEnabled);
    if (n == 0) {
        return;
    }
    const Selection selection = Select(current);
    ModelEntry& a = entries[selection.a];
    ModelEntry& b = entries[selection.b];

    const auto blend = [&](std::optional<double> NamModelLevels::*level) {
        return BlendedLevel(a.levels.*level, b.levels.*level, selection.wa, selection.wb);
    };
    const NamModelLevels blended{blend(&NamModelLevels::input), blend(&NamModelLevels::output),
                                 blend(&NamModelLevels::loudness), blend(&NamModelLevels::inputDbu),
                                 blend(&NamModelLevels::outputDbu)};
    const double inputCompensation = ModelInputCompensation(blended, current.interfaceCalibrationEnabled,
                                                            current.interfaceCalibrationReferenceDbu)
                                         .value_or(1.0);
    const double outputCompensation = ModelOutputCompensation(blended).value_or(1.0);
    const float inputGain = static_cast<float>(current.inputGain * inputCompensation);
    const float outputGain = static_cast<float>(current.outputGain * outputCompensation);

    for (int i = 0; i < n; ++i) {
        monoBuffer[static_cast<std::size_t>(i)] *= inputGain;
    }
    // Both models read monoBuffer, so the mix may overwrite it only after the second has run.
    // Models outside the selection do not run.
    a.model.Process(monoBuffer.data(), a.modelOutput.data(), n);
    // A single selected model must run once, since a second pass over the same block would advance
    // its state again.
    if (selection.b != selection.a) {
        b.model.Process(monoBuffer.data(), b.modelOutput.data(), n);
        const float wa = static_cast<float>(selection.wa);
        const float wb = static_cast<float>(selection.wb);
        for (int i = 0; i < n; ++i) {
            const auto index = static_cast<std::size_t>(i);
            monoBuffer[index] = std::fma(wb, b.modelOutput[index], wa * a.modelOutput[index]) * outputGain;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            const auto index = static_cast<std::size_t>(i);
            monoBuffer[index] = a.modelOutput[index] * outputGain;
        }
    }
    CopyToOutputs(output, monoBuffer.data(), n);
}

// The rows cover only the fixed controls; SetParameter also accepts "enabled" and coordinate keys.
// The type id has to equal the one GetTypeId returns.
void RegisterMultiModelNAMAmpEffect() {
    EffectDefinition definition = NeuralNodeDefinition("8a22c0f8-413b-42c1-b9ba-d543cf011d9e", "amp_nam_blend",
                                                       "NAM Blend", "Blend between multiple NAM models");
    definition.parameters = {
        MakeParameterRow("blend", "Blend", 0.0, 0.0, 1.0, "amount"),
        MakeParameterRow("inputGain", "Input", 0.0, -24.0, 24.0, "dB"),
        MakeParameterRow("outputGain", "Output", 0.0, -24.0, 24.0, "dB"),
    };
    RegisterNeuralNode(definition, [] { return std::make_unique<MultiModelNAMAmpEffect>(); });
}

} // namespace guitarfx
