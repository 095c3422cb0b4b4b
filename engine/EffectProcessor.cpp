#include "engine/EffectProcessor.h"

#include <algorithm>

namespace guitarfx {

void EffectProcessor::SetParameter(const std::string&, double) {}

void EffectProcessor::SetConfig(const std::string&, const std::string&) {}

double EffectProcessor::GetParameter(const std::string&) const { return 0.0; }

std::string EffectProcessor::GetConfig(const std::string&) const { return {}; }

bool EffectProcessor::LoadResource(const std::filesystem::path&) { return true; }

bool EffectProcessor::LoadResources(const std::vector<ResourceBinding>&,
                                    const std::vector<std::filesystem::path>& paths) {
    // An empty path is a binding that could not be resolved: the next one takes its place.
    const auto first = std::find_if(paths.begin(), paths.end(), [](const auto& path) { return !path.empty(); });
    if (first == paths.end()) {
        return false;
    }
    return LoadResource(*first);
}

void PassthroughProcessor::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (newSampleRate > 0.0 && newMaxBlockSize > 0) {
        sampleRate = newSampleRate;
        maxBlockSize = newMaxBlockSize;
    }
}

void PassthroughProcessor::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    if (input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    if (input->left != nullptr && output->left != nullptr && input->left != output->left) {
        std::copy_n(input->left, numSamples, output->left);
    }
    if (input->right != nullptr && output->right != nullptr && input->right != output->right) {
        std::copy_n(input->right, numSamples, output->right);
    }
}

std::unique_ptr<EffectProcessor> MakePassthroughProcessor() {
    return std::make_unique<PassthroughProcessor>();
}

} // namespace guitarfx
