/*
 * Supplies the neutral behaviour an effect inherits when it does not override a method, and a
 * processor that copies its input to its output.
 */
#include "engine/EffectProcessor.h"

#include <algorithm>

#include "engine/SignalHygiene.h"

namespace guitarfx {

void EffectProcessor::SetParameter(const std::string&, double) {}

void EffectProcessor::SetConfig(const std::string&, const std::string&) {}

double EffectProcessor::GetParameter(const std::string&) const { return 0.0; }

std::string EffectProcessor::GetConfig(const std::string&) const { return {}; }

// Reports success without looking at the path, so the base LoadResources succeeds as soon as one
// path is non-empty.
bool EffectProcessor::LoadResource(const std::filesystem::path&) { return true; }

bool EffectProcessor::LoadResources(const std::vector<ResourceBinding>&,
                                    const std::vector<std::filesystem::path>& paths) {
    // An empty path is a binding that could not be resolved: the next one takes its place.
    const auto first = std::find_if(paths.begin(), paths.end(), [](const auto& path) { return !path.empty(); });
    // With the paths "", "a" and "b", "a" is loaded and "b" is ignored, even if loading "a" fails.
    if (first == paths.end()) {
        return false;
    }
    return LoadResource(*first);
}

bool EffectProcessor::AcceptPreparation(double newSampleRate, int newMaxBlockSize) {
    // Tested before anything is stored: after 48000 and 512, a call with block size 0 returns
    // false and both values stay.
    if (!IsPlausiblePreparation(newSampleRate, newMaxBlockSize)) {
        return false;
    }
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
    prepared = true;
    return true;
}

void PassthroughProcessor::Prepare(double newSampleRate, int newMaxBlockSize) {
    // The result can be ignored because Process uses neither value.
    AcceptPreparation(newSampleRate, newMaxBlockSize);
}

void PassthroughProcessor::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    CopyThrough(input, output, numSamples);
}

std::unique_ptr<EffectProcessor> MakePassthroughProcessor() {
    return std::make_unique<PassthroughProcessor>();
}

} // namespace guitarfx
