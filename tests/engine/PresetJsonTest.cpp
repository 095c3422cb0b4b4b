/*
 * Pins down the JSON text form of presets, from whole documents down to single resources and
 * scenes. SerializePreset and DeserializePreset are checked against exact text, against each other
 * in round trips, and against tables of odd input. Reading either yields a Preset, with missing
 * parts filled in, or nothing at all; which wrong types are ignored and which reject the document
 * differs by field, and the tables record it. One test also needs an effect in the shared
 * EffectRegistry while it reads.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/EffectRegistry.h"
#include "engine/PresetJson.h"

namespace guitarfx {
namespace {

using nlohmann::json;

// nlohmann::json keeps object keys sorted, so the names come back alphabetically whatever order
// they were written in.
std::vector<std::string> Keys(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

// Keeps the graph's own node order, so the comparisons below also check where the input and output
// nodes were added.
std::vector<std::string> NodeIds(const GraphDefinition& graph) {
    std::vector<std::string> ids;
    for (const auto& node : graph.nodes) {
        ids.push_back(node.id);
    }
    return ids;
}

// Uses EXPECT because the ASSERT macros return without a value and so only work in void functions.
// After a failure the caller gets a default Preset instead of dereferencing an empty optional.
Preset ReadOrFail(const std::string& text) {
    auto preset = DeserializePreset(text);
    EXPECT_TRUE(preset.has_value()) << text;
    return preset.value_or(Preset{});
}

// Gives the fields values that differ from the defaults, so a field lost in writing or reading
// shows up. Two gaps are deliberate: the working graph is left empty and the second scene has no
// title, and both get filled in on the way through the text form.
Preset FullPreset() {
    Preset preset;
    preset.id = "p-1";
    preset.name = "Crunch – Ünïcode";
    preset.author = "me";
    preset.category = "rock";
    preset.description = "d";
    preset.version = 3;
    preset.createdAt = "2024-01-02T03:04:05Z";
    preset.modifiedAt = "2024-01-03T03:04:05Z";
    preset.tags = {"b", "a"};
    preset.designedPeakInputDbfs = -12.5;
    preset.inputTrim = -1.5;
    preset.outputTrim = 2.25;
    preset.outputVolume = 0.8;
    preset.autoLevelInput = true;
    preset.autoLevelOutput = true;
    preset.transpose = -3;
    preset.globalSignalChain = GlobalChainConfig{};
    preset.globalSignalChain->monoMode = true;
    // Empty chains are written empty and read back as the defaults; give it the defaults up front.
    preset.globalSignalChain->preChainGraph = MakeDefaultPreChain();
    preset.globalSignalChain->postChainGraph = MakeDefaultPostChain();
    preset.scenes = {PresetScene{.id = "verse", .title = "Verse"}, PresetScene{.id = "lead"}};
    preset.scenes[0].graph.nodes.push_back({.id = "amp", .type = "some-type", .params = {{"gain", 0.5}}});
    preset.scenes[0].graph.edges.push_back({.from = "__input__", .to = "amp", .gain = 0.5});
    preset.embeddedResources.push_back({.id = "e1", .type = "ir", .name = "Cab", .hash = "abc", .data = "AAAA",
                                        .originalPath = "/somewhere/cab.wav"});
    return preset;
}

TEST(PresetJsonTest, DefaultPresetDocumentIsExact) {
    // The raw string fixes the layout too: two-space indent, sorted keys and no trailing newline.
    // Unset optional parts such as author and tags are left out, while a scene with an input and
    // an output node is added although the Preset has none.
    EXPECT_EQ(SerializePreset(Preset{}), R"({
  "global": {
    "autoLevelInput": false,
    "autoLevelOutput": false,
    "inputTrim": 0.0,
    "outputTrim": 0.0,
    "outputVolume": 1.0,
    "transpose": 0
  },
  "id": "",
  "name": "",
  "scenes": [
    {
      "graph": {
        "edges": [],
        "nodes": [
          {
            "id": "__input__",
            "params": {
              "gainDb": 0.0
            },
            "type": "input"
          },
          {
            "id": "__output__",
            "params": {
              "gainDb": 0.0
            },
            "type": "output"
          }
        ]
      },
      "id": "scene-1",
      "title": "Scene 1"
    }
  ],
  "version": 2
})");
}

TEST(PresetJsonTest, SerializeWorksOnACopyAndIsStable) {
    const Preset preset = FullPreset();
    const std::string first = SerializePreset(preset);
    EXPECT_TRUE(preset.graph.nodes.empty()) << "the caller's preset is not normalised";
    EXPECT_EQ(preset.scenes[1].title, "");

    const Preset readBack = ReadOrFail(first);
    // Stability holds because defaults are filled in before the first write, so reading back finds
    // nothing more to add.
    EXPECT_EQ(SerializePreset(readBack), first) << "write, read, write gives the same bytes";
    EXPECT_NE(first.find("Crunch – Ünïcode"), std::string::npos) << "UTF-8 is written unescaped";

    const json document = json::parse(first);
    // The list is alphabetical because of the sorted keys. The tags, being an array, keep the
    // order "b", "a" they were given.
    EXPECT_EQ(Keys(document), (std::vector<std::string>{"author", "category", "createdAt", "description",
                                                        "designedPeakInputDbfs", "embeddedResources", "global",
                                                        "globalSignalChain", "id", "modifiedAt", "name", "scenes",
                                                        "tags", "version"}));
    EXPECT_FALSE(document.contains("graph")) << "the working graph is rebuilt from the first scene";
    EXPECT_EQ(document["tags"], json::parse(R"(["b","a"])"));
}

TEST(PresetJsonTest, FullPresetSurvivesTheTextForm) {
    const Preset preset = ReadOrFail(SerializePreset(FullPreset()));
    EXPECT_EQ(preset.id, "p-1");
    EXPECT_EQ(preset.name, "Crunch – Ünïcode");
    EXPECT_EQ(preset.version, 3);
    EXPECT_EQ(preset.tags, (std::vector<std::string>{"b", "a"}));
    ASSERT_TRUE(preset.designedPeakInputDbfs.has_value());
    EXPECT_EQ(*preset.designedPeakInputDbfs, -12.5);
    EXPECT_EQ(preset.inputTrim, -1.5);
    EXPECT_EQ(preset.outputTrim, 2.25);
    EXPECT_EQ(preset.outputVolume, 0.8);
    EXPECT_TRUE(preset.autoLevelInput);
    EXPECT_TRUE(preset.autoLevelOutput);
    EXPECT_EQ(preset.transpose, -3);
    ASSERT_TRUE(preset.globalSignalChain.has_value());
    EXPECT_TRUE(preset.globalSignalChain->monoMode);
    ASSERT_EQ(preset.scenes.size(), 2u);
    // A missing title is built from the scene's position counted from one, so the second scene
    // becomes "Scene 2".
    EXPECT_EQ(preset.scenes[1].title, "Scene 2");
    // The scene defined only "amp"; the missing input and output nodes are appended after the
    // existing ones.
    EXPECT_EQ(NodeIds(preset.graph), (std::vector<std::string>{"amp", "__input__", "__output__"}));
    EXPECT_EQ(preset.graph.edges.at(0).gain, 0.5);
    ASSERT_EQ(preset.embeddedResources.size(), 1u);
    EXPECT_EQ(preset.embeddedResources[0].originalPath, std::filesystem::path("/somewhere/cab.wav"));
    EXPECT_EQ(preset.embeddedResources[0].data, "AAAA");

    // An absent peak level writes no key and reads back as absent, so it stays distinct from a
    // level of 0.
    Preset withoutPeak = FullPreset();
    withoutPeak.designedPeakInputDbfs.reset();
    const std::string text = SerializePreset(withoutPeak);
    EXPECT_EQ(text.find("designedPeakInputDbfs"), std::string::npos);
    EXPECT_FALSE(ReadOrFail(text).designedPeakInputDbfs.has_value());
    // A peak level of the wrong type is ignored and the rest still loads. A string in
    // global.inputTrim, by contrast, rejects the whole document.
    EXPECT_FALSE(ReadOrFail(R"({"designedPeakInputDbfs": "-6"})").designedPeakInputDbfs.has_value());
}

TEST(PresetJsonTest, EmptyObjectAndWorkingGraphDocuments) {
    const Preset empty = ReadOrFail("{}");
    EXPECT_EQ(empty.version, 2);
    EXPECT_EQ(empty.outputVolume, 1.0);
    ASSERT_EQ(empty.scenes.size(), 1u);
    EXPECT_EQ(empty.scenes[0].id, "scene-1");
    EXPECT_EQ(NodeIds(empty.graph), (std::vector<std::string>{"__input__", "__output__"}));
    EXPECT_EQ(NodeIds(empty.scenes[0].graph), NodeIds(empty.graph));

    // A document with only a working graph gets a single scene made from it, so writing it again
    // moves the nodes and edges under "scenes".
    const Preset fromGraph = ReadOrFail(
        R"({"graph": {"nodes": [{"id": "a", "type": "t"}], "edges": [{"from": "__input__", "to": "a"}]}})");
    ASSERT_EQ(fromGraph.scenes.size(), 1u);
    EXPECT_EQ(NodeIds(fromGraph.scenes[0].graph), (std::vector<std::string>{"a", "__input__", "__output__"}));
    const json written = json::parse(SerializePreset(fromGraph));
    EXPECT_FALSE(written.contains("graph"));
    // The edge had no gain, and none appears when it is written again, so the default gain is left
    // implicit.
    EXPECT_EQ(written["scenes"][0]["graph"]["edges"], json::parse(R"([{"from": "__input__", "to": "a"}])"));
}

TEST(PresetJsonTest, VersionTable) {
    // Numbers are cut to their whole part (3.9 gives 3). Strings are read as a leading integer
    // after optional spaces and sign, so "  +4 beta" gives 4, while "v3" rejects the document. So
    // do 99999999999 and 1e12, which do not fit an int. Other JSON types are ignored and leave the
    // default 2. A numeric formatVersion overrides version, but a string one is ignored, and it
    // cannot rescue a version that is itself rejected.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {R"({"version": 3})", 3},
        {R"({"version": 3.9})", 3},
        {R"({"version": "3"})", 3},
        {R"({"version": "3.7"})", 3},
        {R"({"version": "  +4 beta"})", 4},
        {R"({"version": "-1"})", -1},
        {R"({"version": "v3"})", std::nullopt},
        {R"({"version": ""})", std::nullopt},
        {R"({"version": "99999999999"})", std::nullopt},
        {R"({"version": 1e12})", std::nullopt},
        {R"({"version": true})", 2},
        {R"({"version": null})", 2},
        {R"({"version": [3]})", 2},
        {R"({"version": 3, "formatVersion": 5})", 5},
        {R"({"version": 3, "formatVersion": 5.5})", 5},
        {R"({"version": 3, "formatVersion": "5"})", 3},
        {R"({"version": "bad", "formatVersion": 5})", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto preset = DeserializePreset(text);
        // Asserting that both sides agree on having a value protects the dereference of preset
        // below.
        ASSERT_EQ(preset.has_value(), expected.has_value()) << text;
        if (expected) {
            EXPECT_EQ(preset->version, *expected) << text;
        }
    }
}

TEST(PresetJsonTest, TagsScenesAndGlobalsAreTolerantWhereTheFormatSaysSo) {
    // One tag that is not a string rejects the document, whereas tags that are not an array at all
    // are treated as none.
    EXPECT_FALSE(DeserializePreset(R"({"tags": ["a", 1]})").has_value());
    EXPECT_TRUE(ReadOrFail(R"({"tags": "single"})").tags.empty());
    EXPECT_EQ(ReadOrFail(R"({"tags": ["x", "y"]})").tags, (std::vector<std::string>{"x", "y"}));

    // Entries that are not objects are skipped before numbering. {"title": "Third"} sits at index
    // 2 of the array but is the second scene kept, so its id becomes "scene-2".
    const Preset scenes = ReadOrFail(R"({"scenes": [{"id": "a"}, "junk", {"title": "Third"}, 7]})");
    ASSERT_EQ(scenes.scenes.size(), 2u);
    EXPECT_EQ(scenes.scenes[0].id, "a");
    EXPECT_EQ(scenes.scenes[1].id, "scene-2");
    EXPECT_EQ(scenes.scenes[1].title, "Third");
    EXPECT_EQ(NodeIds(scenes.scenes[0].graph), (std::vector<std::string>{"__input__", "__output__"}));
    EXPECT_EQ(ReadOrFail(R"({"scenes": {"id": "a"}})").scenes[0].id, "scene-1") << "scenes not an array";

    // "globals" is consulted when "global" is not an object, as with null here.
    const Preset globals = ReadOrFail(R"({"global": null, "globals": {"inputTrim": 2, "transpose": 5}})");
    EXPECT_EQ(globals.inputTrim, 2.0);
    EXPECT_EQ(globals.transpose, 5);
    // An empty "global" object still counts as present. The two are not merged, so inputTrim stays
    // at its default of 0 instead of taking 2.
    const Preset globalWins = ReadOrFail(R"({"global": {}, "globals": {"inputTrim": 2}})");
    EXPECT_EQ(globalWins.inputTrim, 0.0);
    EXPECT_EQ(globalWins.outputVolume, 1.0);

    EXPECT_FALSE(ReadOrFail(R"({"globalSignalChain": []})").globalSignalChain.has_value());
    const Preset chain = ReadOrFail(R"({"globalSignalChain": {"outputGain": -2}})");
    ASSERT_TRUE(chain.globalSignalChain.has_value());
    EXPECT_EQ(chain.globalSignalChain->outputGain, -2.0);
    // The document gave no pre chain, so the four nodes are those of the default one.
    EXPECT_EQ(chain.globalSignalChain->preChainGraph.nodes.size(), 4u) << "an empty chain reads as the default";
}

TEST(PresetJsonTest, DocumentsThatAreNotPresets) {
    // Three groups: text that is not strict JSON (a comment is enough), JSON whose top level is
    // not an object, and objects with a wrongly typed value. Values are not converted between
    // types: 1 is no boolean for autoLevelInput, and "2" is no number for transpose. One bad entry
    // deep in a scene or resource list rejects the document as a whole.
    const char* documents[] = {
        "",
        "not json",
        "[]",
        "42",
        "null",
        "{\"id\": \"a\" /* comment */}",
        R"({"name": 5})",
        R"({"author": false})",
        R"({"global": {"inputTrim": "loud"}})",
        R"({"global": {"autoLevelInput": 1}})",
        R"({"global": {"transpose": "2"}})",
        R"({"embeddedResources": [{"id": "e"}, "x"]})",
        R"({"embeddedResources": [{"id": 5}]})",
        R"({"scenes": [{"graph": {"nodes": ["x"]}}]})",
        R"({"scenes": [{"id": 1}]})",
        R"({"graph": {"edges": [{"gain": "loud"}]}})",
        R"({"globalSignalChain": {"inputChannel": "left"}})",
    };
    for (const char* text : documents) {
        EXPECT_FALSE(DeserializePreset(text).has_value()) << text;
    }
}

TEST(PresetJsonTest, EmbeddedResourceAndSceneObjects) {
    // Fields that are not set, here hash, data and originalPath, are left out of the object.
    EXPECT_EQ(EmbeddedResourceToJson(EmbeddedResource{.id = "e", .type = "ir", .name = "n"}, std::nullopt),
              json::parse(R"({"id": "e", "type": "ir", "name": "n"})"));
    // With std::nullopt as the second argument the path is written just as it is held, spaces
    // included.
    EXPECT_EQ(EmbeddedResourceToJson(EmbeddedResource{.originalPath = "irs/a b.wav"}, std::nullopt)["originalPath"],
              "irs/a b.wav");
    const auto resource = EmbeddedResourceFromJson(json::object(), std::nullopt);
    EXPECT_TRUE(resource.id.empty() && resource.originalPath.empty());

    // Writing one scene adds nothing: no title and no input or output node. The defaults seen in
    // whole documents are filled in by SerializePreset on its copy, while reading a single scene
    // does add the two nodes.
    const json scene = PresetSceneToJson(PresetScene{.id = "s"}, std::nullopt);
    EXPECT_EQ(scene, json::parse(R"({"id": "s", "graph": {"nodes": [], "edges": []}})"));
    const PresetScene read = PresetSceneFromJson(json::parse(R"({"id": "s", "title": "T"})"), std::nullopt);
    EXPECT_EQ(read.title, "T");
    EXPECT_EQ(NodeIds(read.graph), (std::vector<std::string>{"__input__", "__output__"}));
}

TEST(PresetJsonTest, SceneGraphsResolveAliasesWhileTheGlobalChainKeepsTypesAsWritten) {
    constexpr const char* kKey = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
    EffectDefinition gain;
    gain.type = kKey;
    gain.aliases = {"gain"};
    // Aliases are looked up while the document is read, so the effect must be registered before
    // DeserializePreset runs.
    EffectRegistry::Instance().Register(kKey, gain, MakePassthroughProcessor);

    const auto preset = DeserializePreset(R"({
        "graph": {"nodes": [{"id": "w", "type": "gain"}]},
        "scenes": [{"id": "s", "graph": {"nodes": [{"id": "g", "type": "gain"}]}}],
        "globalSignalChain": {"preChainGraph": {"nodes": [{"id": "c", "type": "gain"}]}}})");
    // Unregistering comes before the assertions: a failing ASSERT returns at once and would
    // otherwise leave the effect in the shared registry for later tests.
    EffectRegistry::Instance().Unregister(kKey);

    ASSERT_TRUE(preset.has_value());
    EXPECT_EQ(preset->scenes[0].graph.FindNode("g")->type, kKey);
    // Finding "w" also shows that a document with both keeps its own working graph instead of
    // replacing it with the first scene's.
    EXPECT_EQ(preset->graph.FindNode("w")->type, kKey);
    // The global chain keeps the alias as text, so it is not swapped for the registered key at
    // this point.
    EXPECT_EQ(preset->globalSignalChain->preChainGraph.FindNode("c")->type, "gain");
}

TEST(PresetJsonTest, InvalidUtf8ThrowsOnWriting) {
    Preset preset;
    preset.name = "bad \xff byte";
    // The JSON library's strict writer throws on a byte that is not UTF-8, and SerializePreset
    // lets the exception through, so callers must be ready to catch it.
    EXPECT_THROW(SerializePreset(preset), json::type_error);
}

} // namespace
} // namespace guitarfx
