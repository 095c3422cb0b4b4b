/*
 * Renders a WAV file through a preset as fast as the machine allows, and lists the registered
 * effects as text. A render checks its options and files, loads both inputs into memory, prepares
 * a mixer at the file's rate and adds the preset to it. It then processes the samples block by
 * block and writes the output file last. Problems that stop the render come back as an error text;
 * those that only change the sound are gathered as warnings. Both entry points register the
 * effects first, since the mixer and the listing draw on the same registry.
 */
#include "OfflineRender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "effects/dsp/WavData.h"
#include "engine/EffectRegistry.h"
#include "engine/MultiPresetMixer.h"
#include "engine/PathText.h"
#include "engine/PresetFile.h"
#include "engine/ResourceLibraryIndex.h"
#include "nam/RegisterAllEffects.h"
#include "practice/StereoWavWriter.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace {

constexpr int kLargestBlock = 65536;

// Starts from a fresh result, so ok stays false and warnings gathered before the failure are not
// passed on.
OfflineRenderResult Failure(std::string message) {
    OfflineRenderResult result;
    result.error = std::move(message);
    return result;
}

// Appended, not `"\"" + text`: GCC 12 at -O3 takes that for an overlapping copy.
std::string Quoted(const std::filesystem::path& path) {
    std::string text = "\"";
    text += PathToUtf8(path);
    text += '"';
    return text;
}

bool IsReadableFile(const std::filesystem::path& path) {
    std::error_code error;
    // The overload with an error code does not throw: a missing path or a folder gives false. The
    // file is not opened here.
    return std::filesystem::is_regular_file(path, error);
}

void RegisterEffectsOnce() {
    // The flag is shared by both entry points, so calling them in turn, or from several threads,
    // registers the effects once.
    static std::once_flag registered;
    std::call_once(registered, [] { RegisterAllEffects(); });
}

// The preset's own files only. Reading the preset made every path inside its folder absolute; one
// still relative climbed out of that folder and is not followed, wherever the tool was started.
class PresetResourceIndex final : public ResourceLibraryIndex {
public:
    std::optional<std::filesystem::path> ResolvePath(const ResourceBinding& binding) const override {
        std::error_code error;
        const std::filesystem::path& path = binding.filePath;
        // An empty, relative or missing path resolves to nothing. The error code keeps a failed
        // lookup from throwing.
        if (path.empty() || path.is_relative() || !std::filesystem::exists(path, error)) {
            return std::nullopt;
        }
        return path;
    }
};

// What a binding named, for a person: the file it resolved to or its stored path.
std::string DescribeBinding(const ResourceBinding& binding, const ResourceLibraryIndex& index) {
    if (const auto path = index.ResolvePath(binding)) {
        return Quoted(*path);
    }
    if (!binding.filePath.empty()) {
        return Quoted(binding.filePath);
    }
    if (!binding.embeddedId.empty()) {
        return "embedded resource \"" + binding.embeddedId + "\"";
    }
    return "library entry \"" + binding.resourceType + "/" + binding.resourceId + "\"";
}

std::string NodeName(const GraphNode& node) { return "node \"" + node.id + "\""; }

bool IsEndpoint(const GraphNode& node) { return node.type == "input" || node.type == "output"; }

// The preset reader leaves out parameters that are not numbers; the raw document tells which.
void WarnAboutDroppedParameters(const std::filesystem::path& presetPath, std::vector<std::string>& warnings) {
    nlohmann::json document;
    try {
        const std::vector<std::uint8_t> bytes = ReadBinaryFile(presetPath);
        document = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        // Quiet on purpose: this pass only adds warnings, and the preset has already been loaded
        // by its own reader.
        return;
    }
    const auto graph = document.find("graph");
    if (graph == document.end() || !graph->is_object() || !graph->contains("nodes") || !(*graph)["nodes"].is_array()) {
        return;
    }
    for (const auto& node : (*graph)["nodes"]) {
        const auto params = node.is_object() ? node.find("params") : node.end();
        // The type of the node is tested before params is used, so an entry that is not an object
        // is passed over.
        if (!node.is_object() || params == node.end() || !params->is_object()) {
            continue;
        }
        const std::string id = node.value("id", std::string());
        for (const auto& [key, value] : params->items()) {
            // Numbers in quotes and booleans count as dropped: a value of true is reported as "a
            // boolean, not a number".
            if (!value.is_number()) {
                warnings.push_back("node \"" + id + "\": parameter \"" + key + "\" dropped: a " +
                                   value.type_name() + ", not a number");
            }
        }
    }
}

// Expects the preset as it was read, not the copy with cleared paths, so that a path which was
// left out can still be named in a warning. The graph must be the one built from that preset,
// because processors are looked up by node id.
void WarnAboutNodes(const Preset& preset, const SignalGraph& graph, const ResourceLibraryIndex& index,
                    std::vector<std::string>& warnings) {
    const EffectRegistry& registry = EffectRegistry::Instance();
    for (const GraphNode& node : preset.graph.nodes) {
        if (IsEndpoint(node)) {
            continue;
        }
        const std::optional<EffectDefinition> definition = registry.GetDefinition(node.type);
        // Without a definition there is nothing to say about resources, so the node gets this one
        // warning.
        if (!definition) {
            warnings.push_back(NodeName(node) + ": unknown effect type \"" + node.type + "\", passed through");
            continue;
        }
        const EffectProcessor* processor = graph.GetNodeProcessor(node.id);
        std::string tried;
        for (const ResourceBinding& binding : node.resources) {
            if (binding.IsSet()) {
                // Bindings that are not set are skipped; the others are joined with commas in the
                // order of the node.
                tried += (tried.empty() ? "" : ", ") + DescribeBinding(binding, index);
            }
        }
        // Naming no file is a problem only for an effect that requires one. A file that was named
        // but not loaded is reported for optional resources as well.
        if (tried.empty() && definition->requiresResource) {
            warnings.push_back(NodeName(node) + ": needs a \"" + definition->resourceType + "\" file and names none");
        } else if (!tried.empty() && processor != nullptr && !processor->IsResourceLoaded()) {
            warnings.push_back(NodeName(node) + ": resource not loaded, tried " + tried);
        }
    }
}

std::string FormatNumber(double value) {
    // Default stream formatting drops trailing zeros, which std::to_string would keep: 0.5 prints
    // as "0.5", not "0.500000".
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace

std::string DescribeEffectCatalog() {
    RegisterEffectsOnce();
    std::ostringstream text;
    for (const EffectDefinition& definition : EffectRegistry::Instance().GetCatalog()) {
        // The first alias stands in the heading when there is one; the type key follows on its own
        // line in either case.
        const std::string& typeId = definition.aliases.empty() ? definition.type : definition.aliases.front();
        text << typeId << "  [" << definition.category << "] " << definition.name;
        if (definition.requiresResource) {
            text << "  (needs a \"" << definition.resourceType << "\" file)";
        }
        text << "\n    type key " << definition.type << "\n";
        for (const ParameterDescriptor& parameter : definition.parameters) {
            text << "    " << parameter.key << "  " << FormatNumber(parameter.min) << " .. "
                 << FormatNumber(parameter.max) << ", default " << FormatNumber(parameter.defaultValue);
            // A parameter with labels shows its choices in place of a unit.
            if (!parameter.unit.empty() && parameter.labels.empty()) {
                text << " " << parameter.unit;
            }
            // Choices are numbered from 0 and the first opens the bracket, so two labels Off and
            // On print as "(0 Off, 1 On)".
            for (std::size_t i = 0; i < parameter.labels.size(); ++i) {
                text << (i == 0 ? "  (" : ", ") << i << " " << parameter.labels[i];
            }
            if (!parameter.labels.empty()) {
                text << ")";
            }
            text << "\n";
        }
    }
    return text.str();
}

// The output file is written only after all processing, so an earlier failure leaves an existing
// file as it was.
OfflineRenderResult RenderPresetOffline(const OfflineRenderOptions& options) {
    RegisterEffectsOnce();

    if (options.blockSize < 1 || options.blockSize > kLargestBlock) {
        return Failure("block size must be between 1 and " + std::to_string(kLargestBlock));
    }
    if (!IsReadableFile(options.presetPath)) {
        return Failure("preset file not found: " + Quoted(options.presetPath));
    }
    // Absolute, so the files beside the preset resolve to absolute paths whatever the working folder.
    std::error_code absoluteError;
    const std::filesystem::path presetPath = std::filesystem::absolute(options.presetPath, absoluteError);
    if (absoluteError) {
        return Failure("preset file not found: " + Quoted(options.presetPath));
    }
    const std::optional<Preset> preset = LoadPresetFile(presetPath);
    if (!preset) {
        return Failure("not a valid preset document: " + Quoted(options.presetPath));
    }
    if (!IsReadableFile(options.inputWavPath)) {
        return Failure("input WAV file not found: " + Quoted(options.inputWavPath));
    }
    const std::optional<WavData> wav = DecodeWavData(ReadBinaryFile(options.inputWavPath));
    if (!wav || wav->channels.empty()) {
        return Failure("not a readable WAV file: " + Quoted(options.inputWavPath));
    }

    // The first channel sets the length of every buffer. A shorter second channel is filled up
    // with silence and a longer one is cut.
    const std::size_t frames = wav->channels[0].size();
    const auto toFloat = [frames](const std::vector<double>& channel) {
        std::vector<float> samples(frames, 0.0f);
        std::transform(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(std::min(frames, channel.size())),
                       samples.begin(), [](double v) { return static_cast<float>(v); });
        return samples;
    };
    std::vector<float> inputLeft = toFloat(wav->channels[0]);
    std::vector<float> inputRight = wav->channels.size() > 1 ? toFloat(wav->channels[1]) : inputLeft;
    std::vector<float> outputLeft(frames, 0.0f);
    std::vector<float> outputRight(frames, 0.0f);

    OfflineRenderResult result;
    WarnAboutDroppedParameters(presetPath, result.warnings);
    const PresetResourceIndex resources;
    MultiPresetMixer mixer;
    // The mixer keeps a pointer to the index, so the index is declared first and outlives it. The
    // index and the rate are both set before the preset is added.
    mixer.resourceIndex = &resources;
    mixer.Prepare(wav->sampleRate, options.blockSize);
    // The same id adds the preset and finds its slot below, so an empty one is replaced once,
    // here.
    const std::string presetId = preset->id.empty() ? std::string("offline") : preset->id;
    // A path still relative climbed out of the preset's folder; the graph would hand it to the effect
    // as it stands, to be opened against the working folder. It is left out instead.
    Preset runnable = *preset;
    for (GraphNode& node : runnable.graph.nodes) {
        for (ResourceBinding& binding : node.resources) {
            // An empty path counts as relative too, and clearing it changes nothing.
            if (binding.filePath.is_relative()) {
                binding.filePath.clear();
            }
        }
    }
    try {
        mixer.AddActivePreset(runnable, presetId, preset->name);
    } catch (const std::exception& error) {
        return Failure("the preset's graph cannot be played: " + std::string(error.what()));
    }
    // The processors to be asked about their resources are in the slot's graph, so this follows
    // the adding of the preset.
    if (const MultiPresetMixer::PresetSlot* slot = mixer.FindSlot(presetId)) {
        WarnAboutNodes(*preset, slot->graph, resources, result.warnings);
    }

    const auto started = std::chrono::steady_clock::now();
    for (std::size_t start = 0; start < frames; start += static_cast<std::size_t>(options.blockSize)) {
        // The last block may be shorter, which keeps the pointers within the buffers: 1000 frames
        // in blocks of 256 run as 256, 256, 256 and 232.
        const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(options.blockSize), frames - start));
        const ChannelPair input{inputLeft.data() + start, inputRight.data() + start};
        ChannelPair output{outputLeft.data() + start, outputRight.data() + start};
        mixer.Process(&input, &output, count);
    }
    const auto finished = std::chrono::steady_clock::now();

    result.sampleRate = wav->sampleRate;
    result.frames = static_cast<std::int64_t>(frames);
    result.processingSeconds = std::chrono::duration<double>(finished - started).count();
    for (std::size_t i = 0; i < frames; ++i) {
        // The largest magnitude on either side; a file without frames leaves it at 0.
        result.outputPeak = std::max({result.outputPeak, std::fabs(outputLeft[i]), std::fabs(outputRight[i])});
    }
    // The writer takes a whole rate, so the header gets the rounded value while the result keeps
    // the exact one.
    const auto rate = static_cast<std::int32_t>(std::lround(wav->sampleRate));
    if (!WriteStereoWavFile(options.outputWavPath, outputLeft, outputRight, rate)) {
        return Failure("could not write the output WAV file: " + Quoted(options.outputWavPath));
    }
    result.ok = true;
    return result;
}

} // namespace guitarfx
