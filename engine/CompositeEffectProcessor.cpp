#include "engine/CompositeEffectProcessor.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "engine/CompositeExpansion.h"

namespace guitarfx {

namespace {

// Ids of the composites whose inner graphs this thread is building, outermost first. Graphs are
// built on the message thread, but a per-thread chain keeps separate builders apart.
thread_local std::vector<std::string> compositesBeingBuilt;

bool IsBeingBuilt(const std::string& id) {
    return std::find(compositesBeingBuilt.begin(), compositesBeingBuilt.end(), id) != compositesBeingBuilt.end();
}

// "a -> b -> a", from the first occurrence of the id to its repetition.
std::string DescribeCycle(const std::string& id) {
    auto position = std::find(compositesBeingBuilt.begin(), compositesBeingBuilt.end(), id);
    std::string path;
    for (; position != compositesBeingBuilt.end(); ++position) {
        path += *position + " -> ";
    }
    return path + id;
}

class BuildScope {
public:
    explicit BuildScope(const std::string& id) { compositesBeingBuilt.push_back(id); }
    ~BuildScope() { compositesBeingBuilt.pop_back(); }
    BuildScope(const BuildScope&) = delete;
    BuildScope& operator=(const BuildScope&) = delete;
};

// Below the lower bound (or not a number) gives the lower bound; the upper test looks at the value
// as given, so an inverted range answers its upper bound for anything above it.
double ClampExposedValue(double value, double minValue, double maxValue) {
    double clamped = value;
    if (!(value >= minValue)) {
        clamped = minValue;
    }
    if (value > maxValue) {
        clamped = maxValue;
    }
    return clamped;
}

} // namespace

CompositeCycleError::CompositeCycleError(std::string id, const std::string& path)
    : std::runtime_error("composite effect \"" + id + "\" contains itself (" + path + ")"), compositeId(std::move(id)) {}

CompositeEffectProcessor::CompositeEffectProcessor(const CompositeEffectDefinition& source) : definition(source) {
    if (IsBeingBuilt(definition.id)) {
        throw CompositeCycleError(definition.id, DescribeCycle(definition.id));
    }
    if (compositesBeingBuilt.empty()) {
        CheckCompositeExpansion(definition);
    } else if (compositesBeingBuilt.size() >= kMaxCompositeDepth) {
        // Only reached past the check above (a registry changed mid-build): the stack stays bounded.
        throw CompositeBoundError("composite effects nest more than " + std::to_string(kMaxCompositeDepth) +
                                  " levels deep");
    }
    const BuildScope scope(definition.id);
    for (const auto& parameter : definition.exposedParams) {
        parameterIndex[parameter.paramId] = &parameter; // a repeated paramId: the later one wins
    }
    // Nobody reads the inner nodes' meters.
    innerGraph.levelMeteringEnabled.store(false);
    innerGraph.SetDefinition(definition.innerGraph);
}

std::size_t CompositeEffectProcessor::BuildDepth() { return compositesBeingBuilt.size(); }

std::unique_ptr<EffectProcessor> CompositeEffectProcessor::Create(const CompositeEffectDefinition& source) {
    try {
        return std::make_unique<CompositeEffectProcessor>(source);
    } catch (const CompositeCycleError& error) {
        // Only the outermost build of the repeated composite refuses it; the inner repetition
        // passes the error up so that no half-built cycle survives.
        if (error.CompositeId() != source.id || IsBeingBuilt(source.id)) {
            throw;
        }
        std::cerr << "[CompositeEffectProcessor] ERROR: " << error.what() << "; the node passes its input through\n";
        return nullptr;
    }
}

void CompositeEffectProcessor::SetResourceIndex(const ResourceLibraryIndex* index) {
    innerGraph.resourceIndex = index;
    if (index != nullptr) {
        innerGraph.LoadDefinitionResources();
    }
}

void CompositeEffectProcessor::Prepare(double newSampleRate, int newMaxBlockSize) {
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
    innerGraph.Prepare(newSampleRate, newMaxBlockSize);
    prepared = true;
    DeliverPendingResources();
}

void CompositeEffectProcessor::Reset() { innerGraph.Reset(); }

void CompositeEffectProcessor::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    if (enabled) {
        innerGraph.Process(input, output, numSamples);
        return;
    }
    if (input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    if (input->left != nullptr && output->left != nullptr) {
        std::copy_n(input->left, numSamples, output->left);
    }
    if (input->right != nullptr && output->right != nullptr) {
        std::copy_n(input->right, numSamples, output->right);
    }
}

void CompositeEffectProcessor::SetParameter(const std::string& key, double value) {
    const auto found = parameterIndex.find(key);
    if (found == parameterIndex.end()) {
        return;
    }
    const ExposedParameter& parameter = *found->second;
    innerGraph.SetNodeParameter(parameter.nodeId, parameter.nodeParamKey,
                                ClampExposedValue(value, parameter.minValue, parameter.maxValue));
}

void CompositeEffectProcessor::SetConfig(const std::string&, const std::string&) {}

double CompositeEffectProcessor::GetParameter(const std::string& key) const {
    const auto found = parameterIndex.find(key);
    return found != parameterIndex.end() ? found->second->defaultValue : 0.0;
}

bool CompositeEffectProcessor::LoadResources(const std::vector<ResourceBinding>& bindings,
                                             const std::vector<std::filesystem::path>& paths) {
    pendingResources.clear();
    if (bindings.empty() || definition.exposedResources.empty()) {
        return false;
    }
    // Paired by position; a binding that resolved to nothing keeps its slot but delivers nothing.
    const std::size_t count = std::min(bindings.size(), definition.exposedResources.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (i < paths.size() && paths[i].empty()) {
            continue;
        }
        const ExposedResource& slot = definition.exposedResources[i];
        ResourceBinding binding = bindings[i];
        if (binding.resourceType.empty()) {
            binding.resourceType = slot.resourceType;
        }
        if (binding.parameterId.empty()) {
            binding.parameterId = slot.parameterId;
        }
        if (!binding.parameterValue && slot.parameterValue) {
            binding.parameterValue = slot.parameterValue;
        }
        if (!binding.parameterId.empty() && binding.parameterValue) {
            binding.parameters[binding.parameterId] = *binding.parameterValue;
        }
        pendingResources.emplace_back(slot.nodeId, std::move(binding));
    }
    if (prepared) {
        DeliverPendingResources();
    }
    return !pendingResources.empty();
}

void CompositeEffectProcessor::DeliverPendingResources() {
    for (const auto& [nodeId, binding] : pendingResources) {
        innerGraph.LoadNodeResource(nodeId, binding); // a failed load leaves that inner node as it was
    }
}

int CompositeEffectProcessor::GetLatencySamples() const { return innerGraph.GetLatencySamples(); }

std::string CompositeEffectProcessor::GetTypeId() const { return definition.RegistryKey(); }

std::string CompositeEffectProcessor::GetCategory() const { return definition.category; }

} // namespace guitarfx
