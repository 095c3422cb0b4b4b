/*
 * Converts presets to and from their JSON document. Writing works from a normalised copy and
 * stores graphs only inside scenes; reading also accepts a top-level graph and lets normalisation
 * reconcile it with the scenes. The form's base folder is handed down to every scene node and
 * embedded resource, so a document has to be read with the same base it was written with for
 * relative paths to come back right. The document functions report bad input by throwing, and
 * DeserializePreset turns that into an empty result.
 */
#include "engine/PresetJson.h"

#include <cctype>
#include <limits>
#include <stdexcept>

#include "engine/GraphNodeDefaults.h"
#include "engine/JsonRead.h"
#include "engine/PathText.h"
#include "platform/JsonNesting.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A version given as text counts by its leading decimal integer ("3.7" is 3); text without one,
// or with one beyond 32 bits, is not a preset.
std::int32_t ParseVersionText(const std::string& text) {
    // White space and one sign are skipped, then digits are read up to the first other character:
    // " -12abc" gives -12.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t firstDigit = i;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The limit is 2147483648, one above the 32-bit maximum, because the sign is applied only
        // later and -2147483648 is valid. Testing after each digit also keeps the 64-bit value far
        // from overflow, however long the text is.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
            throw std::invalid_argument("preset version out of range");
        }
    }
    // Reached by empty text, a lone sign or text such as "v2".
    if (i == firstDigit) {
        throw std::invalid_argument("preset version is not a number");
    }
    value = negative ? -value : value;
    // Settles the one value the loop lets through too generously: "2147483648" is rejected here,
    // "-2147483648" passes.
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
        throw std::invalid_argument("preset version out of range");
    }
    return static_cast<std::int32_t>(value);
}

// A numeric "formatVersion" wins over "version": {"version": "3", "formatVersion": 4} gives 4.
// Without either, or with a "version" that is neither number nor text, the result is 2. Unusable
// version text throws before "formatVersion" is looked at.
std::int32_t ReadVersion(const json& document) {
    std::int32_t version = 2;
    if (const auto found = document.find("version"); found != document.end()) {
        if (found->is_number()) {
            version = detail::ReadInt32(document, "version", version);
        } else if (found->is_string()) {
            version = ParseVersionText(found->get<std::string>());
        }
    }
    if (const auto found = document.find("formatVersion"); found != document.end() && found->is_number()) {
        version = detail::ReadInt32(document, "formatVersion", version);
    }
    return version;
}

// Appends to the graph and leaves a list alone when its key is missing or not an array. Each
// element is created in place and then filled, so a throwing element leaves a partly read graph
// behind; callers let the exception discard the whole preset.
void ReadGraphObject(const json& j, GraphDefinition& graph, const std::optional<fs::path>& baseFolder) {
    if (const auto nodes = j.find("nodes"); nodes != j.end() && nodes->is_array()) {
        for (const auto& element : *nodes) {
            from_json(element, graph.nodes.emplace_back(), baseFolder);
        }
    }
    if (const auto edges = j.find("edges"); edges != j.end() && edges->is_array()) {
        for (const auto& element : *edges) {
            from_json(element, graph.edges.emplace_back());
        }
    }
}

// The pointer refers into `j` and is valid only as long as `j` is alive and unchanged. Null covers
// both a missing key and a value of another type, so callers treat the two alike.
const json* FindObject(const json& j, const char* key) {
    const auto found = j.find(key);
    return found != j.end() && found->is_object() ? &*found : nullptr;
}

} // namespace

// Nodes get the base folder because they can hold file paths; edges are written without it.
json PresetSceneToJson(const PresetScene& scene, const std::optional<fs::path>& baseFolder) {
    json j = json::object();
    j["id"] = scene.id;
    if (!scene.title.empty()) j["title"] = scene.title;
    json nodes = json::array();
    for (const auto& node : scene.graph.nodes) {
        to_json(nodes.emplace_back(), node, baseFolder);
    }
    json edges = json::array();
    for (const auto& edge : scene.graph.edges) {
        to_json(edges.emplace_back(), edge);
    }
    // The JSON library turns a list of pairs that start with text into an object, so this gives
    // {"nodes": [...], "edges": [...]}, with both keys present even when the arrays are empty.
    j["graph"] = {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
    return j;
}

// A missing id or title becomes empty text, but one of another type makes value() throw. A scene
// without a graph object still gets its input and output nodes.
PresetScene PresetSceneFromJson(const json& j, const std::optional<fs::path>& baseFolder) {
    PresetScene scene;
    scene.id = j.value("id", std::string());
    scene.title = j.value("title", std::string());
    if (const json* graph = FindObject(j, "graph")) {
        ReadGraphObject(*graph, scene.graph, baseFolder);
    }
    EnsureInputOutputNodes(scene.graph);
    return scene;
}

// Hash, data and path are left out when empty; reading supplies empty text for a missing key.
json EmbeddedResourceToJson(const EmbeddedResource& resource, const std::optional<fs::path>& baseFolder) {
    json j = json::object();
    j["id"] = resource.id;
    j["type"] = resource.type;
    j["name"] = resource.name;
    if (!resource.hash.empty()) j["hash"] = resource.hash;
    if (!resource.data.empty()) j["data"] = resource.data;
    if (!resource.originalPath.empty()) {
        j["originalPath"] = PathToGenericUtf8(MakePresetRelativePath(resource.originalPath, baseFolder));
    }
    return j;
}

EmbeddedResource EmbeddedResourceFromJson(const json& j, const std::optional<fs::path>& baseFolder) {
    EmbeddedResource resource;
    resource.id = j.value("id", std::string());
    resource.type = j.value("type", std::string());
    resource.name = j.value("name", std::string());
    resource.hash = j.value("hash", std::string());
    resource.data = j.value("data", std::string());
    // Undoes the writing steps in reverse order: text to path first, then resolved against the
    // base folder.
    resource.originalPath = ResolvePresetRelativePath(PathFromUtf8(j.value("originalPath", std::string())), baseFolder);
    return resource;
}

namespace detail {

json PresetToDocument(const Preset& preset, const PresetDocumentForm& form) {
    // Normalising changes the preset, so it runs on a copy and the caller's object stays as it
    // was.
    Preset copy = preset;
    copy.NormalizeScenes();

    json j = json::object();
    j["id"] = copy.id;
    j["name"] = copy.name;
    j["version"] = copy.version;
    // The pointers refer to members of `copy`, which outlives the loop. Empty texts get no key,
    // whereas id, name and version are written in every case.
    const std::pair<const char*, const std::string*> texts[] = {{"author", &copy.author},
                                                               {"category", &copy.category},
                                                               {"description", &copy.description},
                                                               {"createdAt", &copy.createdAt},
                                                               {"modifiedAt", &copy.modifiedAt}};
    for (const auto& [key, text] : texts) {
        if (!text->empty()) j[key] = *text;
    }
    if (!copy.tags.empty()) j["tags"] = copy.tags;
    if (form.withDesignedPeakInput && copy.designedPeakInputDbfs) {
        j["designedPeakInputDbfs"] = *copy.designedPeakInputDbfs;
    }
    j["global"] = {{"inputTrim", copy.inputTrim},           {"outputTrim", copy.outputTrim},
                   {"outputVolume", copy.outputVolume},     {"autoLevelInput", copy.autoLevelInput},
                   {"autoLevelOutput", copy.autoLevelOutput}, {"transpose", copy.transpose}};
    if (copy.globalSignalChain) {
        // Indexing with a new key inserts a null value, which to_json then fills in place.
        to_json(j["globalSignalChain"], *copy.globalSignalChain);
    }
    json scenes = json::array();
    for (const auto& scene : copy.scenes) {
        scenes.push_back(PresetSceneToJson(scene, form.baseFolder));
    }
    j["scenes"] = std::move(scenes);
    if (!copy.embeddedResources.empty()) {
        json resources = json::array();
        for (const auto& resource : copy.embeddedResources) {
            resources.push_back(EmbeddedResourceToJson(resource, form.baseFolder));
        }
        j["embeddedResources"] = std::move(resources);
    }
    return j;
}

Preset PresetFromDocument(const json& document, const PresetDocumentForm& form) {
    Preset preset;
    // A keyed read of anything but an object throws, so a non-object document ends here.
    preset.id = document.value("id", std::string());
    preset.name = document.value("name", std::string());
    preset.version = ReadVersion(document);
    preset.author = document.value("author", std::string());
    preset.category = document.value("category", std::string());
    preset.description = document.value("description", std::string());
    preset.createdAt = document.value("createdAt", std::string());
    preset.modifiedAt = document.value("modifiedAt", std::string());
    if (const auto tags = document.find("tags"); tags != document.end() && tags->is_array()) {
        for (const auto& tag : *tags) {
            // A tag that is not text throws and so rejects the whole document.
            preset.tags.push_back(tag.get<std::string>());
        }
    }
    if (form.withDesignedPeakInput) {
        if (const auto peak = document.find("designedPeakInputDbfs"); peak != document.end() && peak->is_number()) {
            preset.designedPeakInputDbfs = peak->get<double>();
        }
    }
    // "globals" is consulted only when "global" is missing or not an object. With neither, the
    // member defaults of Preset stand.
    const json* global = FindObject(document, "global");
    if (global == nullptr) {
        global = FindObject(document, "globals");
    }
    if (global != nullptr) {
        // The fallbacks equal those member defaults, so a partial object behaves as if the missing
        // keys had never been changed.
        preset.inputTrim = global->value("inputTrim", 0.0);
        preset.outputTrim = global->value("outputTrim", 0.0);
        preset.outputVolume = global->value("outputVolume", 1.0);
        preset.autoLevelInput = global->value("autoLevelInput", false);
        preset.autoLevelOutput = global->value("autoLevelOutput", false);
        preset.transpose = ReadInt32(*global, "transpose", 0);
    }
    if (const json* chain = FindObject(document, "globalSignalChain")) {
        GlobalChainConfig config;
        from_json(*chain, config);
        preset.globalSignalChain = std::move(config);
    }
    if (const json* graph = FindObject(document, "graph")) {
        ReadGraphObject(*graph, preset.graph, form.baseFolder);
    }
    if (const auto scenes = document.find("scenes"); scenes != document.end() && scenes->is_array()) {
        for (const auto& element : *scenes) {
            // Elements that are not objects are skipped here, while an embedded resource that is
            // not an object rejects the document.
            if (element.is_object()) {
                preset.scenes.push_back(PresetSceneFromJson(element, form.baseFolder));
            }
        }
    }
    // Has to follow the reading of both graph and scenes. A document with a "graph" but no
    // "scenes" ends up with one scene, "scene-1" titled "Scene 1", holding that graph; a working
    // graph without content is taken from the first scene.
    preset.NormalizeScenes();
    if (const auto resources = document.find("embeddedResources");
        resources != document.end() && resources->is_array()) {
        for (const auto& element : *resources) {
            if (!element.is_object()) {
                throw std::invalid_argument("embedded resource is not an object");
            }
            preset.embeddedResources.push_back(EmbeddedResourceFromJson(element, form.baseFolder));
        }
    }
    return preset;
}

std::string DumpPresetDocument(const json& document) { return document.dump(2); }

} // namespace detail

std::string SerializePreset(const Preset& preset) {
    // The default form includes the designed peak input and has no base folder.
    return detail::DumpPresetDocument(detail::PresetToDocument(preset, {}));
}

std::optional<Preset> DeserializePreset(const std::string& text) {
    try {
        return detail::PresetFromDocument(ParseBoundedJson(text), {});
    } catch (const std::exception&) {
        // The JSON library's errors and std::invalid_argument both derive from std::exception, so
        // one handler covers parsing and conversion.
        return std::nullopt;
    }
}

} // namespace guitarfx
