/*
 * Checks how a composite effect definition is read from JSON and written back. Reading is lenient
 * about missing keys and about containers of the wrong kind, but a scalar of the wrong kind throws
 * and leaves the target as it was. Writing omits most defaults, keeps a few keys in any case, and
 * leaves out a layout that is not valid JSON or is nested too deeply. Layout is held as text
 * inside the definition and as a JSON value in the document, so several tests follow it across
 * that change in both directions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/CompositeEffectDefinition.h"

namespace guitarfx {
namespace {

using nlohmann::json;

// Reads into a fresh definition, so a field the document does not mention shows its default.
CompositeEffectDefinition Read(const std::string& text) {
    CompositeEffectDefinition definition;
    from_json(json::parse(text), definition);
    return definition;
}

struct ReadCase {
    const char* name;
    const char* document;
    // Runs the checks for one row. A failed ASSERT inside it returns from this function alone, so
    // the loop carries on with the next row.
    std::function<void(const CompositeEffectDefinition&)> check;
};

TEST(CompositeEffectDefinitionJsonTest, ReadingToleratesWhatTheFormAllows) {
    // Numbers meant as integers lose their fraction, so 2.7 becomes 2 and 3.9 becomes 3. Layout is
    // stored as compact text with keys in sorted order, because the JSON library sorts object
    // keys: "z" before "a" in the input comes out as "a" first. A list of the wrong kind reads as
    // empty, and unsuitable elements are dropped while their neighbours stay.
    const std::vector<ReadCase> cases = {
        {"missing keys give defaults", R"({})",
         [](const CompositeEffectDefinition& d) {
             EXPECT_EQ(d.version, 1);
             EXPECT_TRUE(d.id.empty());
             EXPECT_TRUE(d.innerGraph.nodes.empty());
             EXPECT_TRUE(d.exposedParams.empty());
             EXPECT_TRUE(d.layout.empty());
         }},
        {"version is truncated", R"({"version": 2.7})", [](const auto& d) { EXPECT_EQ(d.version, 2); }},
        {"integer version", R"({"version": 7})", [](const auto& d) { EXPECT_EQ(d.version, 7); }},
        {"tags keep only strings", R"({"tags": ["warm", 3, "dirty", null]})",
         [](const auto& d) { EXPECT_EQ(d.tags, (std::vector<std::string>{"warm", "dirty"})); }},
        {"a single tag string is no tag list", R"({"tags": "warm"})", [](const auto& d) { EXPECT_TRUE(d.tags.empty()); }},
        {"layout object becomes compact text", R"({"layout": {"z": [1, 2], "a": {"x": "y"}}})",
         [](const auto& d) { EXPECT_EQ(d.layout, R"({"a":{"x":"y"},"z":[1,2]})"); }},
        {"layout of any kind", R"({"layout": 12})", [](const auto& d) { EXPECT_EQ(d.layout, "12"); }},
        {"inner graph only as an object", R"({"innerGraph": [1, 2]})",
         [](const auto& d) { EXPECT_TRUE(d.innerGraph.nodes.empty()); }},
        {"inner graph in the plain form keeps its types",
         R"({"innerGraph": {"nodes": [{"id": "g", "type": "gain"}], "edges": [{"from": "__input__", "to": "g"}]}})",
         [](const auto& d) {
             ASSERT_EQ(d.innerGraph.nodes.size(), 1u);
             EXPECT_EQ(d.innerGraph.nodes[0].type, "gain");
             ASSERT_EQ(d.innerGraph.edges.size(), 1u);
         }},
        {"exposed lists skip what is not an object",
         R"({"exposedParams": [1, {"paramId": "p"}, "x"], "exposedResources": [{"resourceId": "r"}, []]})",
         [](const auto& d) {
             ASSERT_EQ(d.exposedParams.size(), 1u);
             EXPECT_EQ(d.exposedParams[0].paramId, "p");
             ASSERT_EQ(d.exposedResources.size(), 1u);
             EXPECT_EQ(d.exposedResources[0].resourceId, "r");
         }},
        {"exposed lists only as arrays", R"({"exposedParams": {"paramId": "p"}, "exposedResources": "r"})",
         [](const auto& d) {
             EXPECT_TRUE(d.exposedParams.empty());
             EXPECT_TRUE(d.exposedResources.empty());
         }},
        {"exposed parameter defaults", R"({"exposedParams": [{"paramId": "p"}]})",
         [](const auto& d) {
             // Uses at() because an empty list then throws and fails the test instead of reading
             // past the end.
             const auto& p = d.exposedParams.at(0);
             EXPECT_EQ(p.minValue, 0.0);
             EXPECT_EQ(p.maxValue, 1.0);
             EXPECT_EQ(p.defaultValue, 0.0);
             EXPECT_EQ(p.curve, "linear");
             EXPECT_TRUE(p.unit.empty());
         }},
        {"exposed resource defaults", R"({"exposedResources": [{"resourceId": "r", "resourceIndex": 3.9}]})",
         [](const auto& d) {
             const auto& r = d.exposedResources.at(0);
             EXPECT_TRUE(r.allowBrowseFile);
             EXPECT_EQ(r.resourceIndex, 3);
             EXPECT_FALSE(r.parameterValue.has_value());
         }},
        {"parameter value only as a number",
         R"({"exposedResources": [{"parameterValue": null}, {"parameterValue": "0.5"}, {"parameterValue": 1},
                                  {"parameterValue": 0.25}]})",
         [](const auto& d) {
             // The null and the string do not remove their entries; they just leave the optional
             // value unset.
             ASSERT_EQ(d.exposedResources.size(), 4u);
             EXPECT_FALSE(d.exposedResources[0].parameterValue.has_value());
             EXPECT_FALSE(d.exposedResources[1].parameterValue.has_value());
             // Comparing an optional with a number is false when it is empty, so this also checks
             // that a value was stored.
             EXPECT_EQ(d.exposedResources[2].parameterValue, 1.0);
             EXPECT_EQ(d.exposedResources[3].parameterValue, 0.25);
         }},
        {"unknown keys are ignored", R"({"id": "x", "whatever": {"deep": [1]}})",
         [](const auto& d) { EXPECT_EQ(d.id, "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(Read(c.document));
    }
}

TEST(CompositeEffectDefinitionJsonTest, ValueOfTheWrongKindFailsTheWholeRead) {
    // The documents are valid JSON, so the error comes from reading the definition and not from
    // parsing. A boolean version is refused although the JSON library itself would convert true to
    // 1, and 1e12 is refused because it does not fit a 32-bit integer. An error inside the inner
    // graph or an exposed entry fails the whole read too.
    const std::vector<const char*> documents = {
        R"({"name": 5})",
        R"([{"id": "x"}])",
        R"("text")",
        R"({"id": null})",
        R"({"version": "2"})",
        R"({"version": true})",
        R"({"version": 1e12})",
        R"({"description": ["a"]})",
        R"({"createdAt": 5})",
        R"({"exposedParams": [{"minValue": "0"}]})",
        R"({"exposedParams": [{"maxValue": true}]})",
        R"({"exposedParams": [{"nodeId": 3}]})",
        R"({"exposedResources": [{"allowBrowseFile": 1}]})",
        R"({"exposedResources": [{"resourceIndex": "2"}]})",
        R"({"innerGraph": {"nodes": [{"id": 4}]}})",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        CompositeEffectDefinition definition;
        definition.id = "kept";
        // Calls from_json on an existing object, since get() would build a new one and the state
        // after the throw could not be seen.
        EXPECT_THROW(from_json(json::parse(document), definition), json::type_error);
        EXPECT_EQ(definition.id, "kept"); // a failed read leaves the target alone
    }
}

TEST(CompositeEffectDefinitionJsonTest, WritingLeavesOutDefaultsExceptWhereTheFormAlwaysWrites) {
    CompositeEffectDefinition definition;
    definition.id = "stack";
    definition.name = "Stack";
    ExposedParameter parameter;
    parameter.paramId = "drive";
    definition.exposedParams.push_back(parameter);

    const json written = definition;
    EXPECT_EQ(written.at("id"), "stack");
    // Category, version and the inner graph are written even at their defaults, unlike the keys
    // listed in the loop below.
    EXPECT_EQ(written.at("category"), "");
    EXPECT_EQ(written.at("version"), 1);
    EXPECT_EQ(written.at("innerGraph"), json::parse(R"({"nodes": [], "edges": []})"));
    for (const char* absent : {"description", "author", "tags", "exposedResources", "layout", "createdAt", "modifiedAt"}) {
        EXPECT_FALSE(written.contains(absent)) << absent;
    }
    // The curve is "linear" and the unit empty, both defaults, so they are left out; maxValue is
    // written although 1.0 is its default too.
    const json& writtenParameter = written.at("exposedParams").at(0);
    EXPECT_FALSE(writtenParameter.contains("curve"));
    EXPECT_FALSE(writtenParameter.contains("unit"));
    EXPECT_EQ(writtenParameter.at("maxValue"), 1.0);

    definition.exposedParams.clear();
    // An empty parameter list is written as [], whereas an empty resource list is left out, as
    // checked above.
    EXPECT_EQ(json(definition).at("exposedParams"), json::array());

    const auto readBack = json(definition).get<CompositeEffectDefinition>();
    EXPECT_TRUE(readBack.exposedParams.empty());
}

TEST(CompositeEffectDefinitionJsonTest, LayoutRoundTripsAsTheSameObjectAndBadLayoutIsLeftOut) {
    const json document = json::parse(R"({"id": "a", "name": "A", "layout": {"nodes": {"g": [10, 20.5]}, "zoom": 1.5}})");
    const auto definition = document.get<CompositeEffectDefinition>();
    // Compares parsed values rather than text, so key order and spacing play no part.
    EXPECT_EQ(json(definition).at("layout"), document.at("layout"));

    CompositeEffectDefinition broken = definition;
    // Text that does not parse drops the layout key while the rest is still written, without an
    // exception.
    broken.layout = "{not json";
    EXPECT_FALSE(json(broken).contains("layout"));
}

// Writing a JSON value recurses once per level: a layout from a file or a message must not be able
// to run the stack out.
TEST(CompositeEffectDefinitionJsonTest, LayoutNestedTooDeeplyIsRefusedAndNeverWritten) {
    // Builds arrays inside arrays: a depth of 3 gives [[[]]].
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto withLayout = [](const std::string& layout) { return R"({"id": "a", "name": "A", "layout": )" + layout + "}"; };

    // The limit itself is still accepted and must survive both directions; together with limit + 1
    // below this pins the exact boundary.
    const auto deepest = json::parse(withLayout(nested(kMaxLayoutDepth))).get<CompositeEffectDefinition>();
    EXPECT_EQ(deepest.layout, nested(kMaxLayoutDepth));
    EXPECT_EQ(json(deepest).at("layout"), json::parse(nested(kMaxLayoutDepth)));

    for (const std::size_t depth : {kMaxLayoutDepth + 1, std::size_t{100000}}) {
        EXPECT_THROW(json::parse(withLayout(nested(depth))).get<CompositeEffectDefinition>(), json::type_error) << depth;
        CompositeEffectDefinition stored = deepest;
        // Sets the text directly and so goes around the check made on reading; the writer has to
        // measure the depth on its own.
        stored.layout = nested(depth);
        EXPECT_FALSE(json(stored).contains("layout")) << depth;
    }
}

TEST(CompositeEffectDefinitionJsonTest, FullDefinitionSurvivesWriteThenRead) {
    // Optional fields hold values other than their defaults, such as curve "log", allowBrowseFile
    // false and version 3, because a default would be left out on writing and the comparison would
    // fail. The first edge names no gain, so the writer must not add one. A new field belongs here
    // with a value that is not its default.
    const json document = json::parse(R"({
        "id": "clean-stack", "name": "Clean stack", "category": "amp", "description": "two stages",
        "author": "me", "tags": ["clean", "amp"], "version": 3,
        "innerGraph": {"nodes": [{"id": "g", "type": "gain", "params": {"gainDb": -3.0},
                                  "resources": [{"resourceType": "ir", "filePath": "cab.wav"}]}],
                       "edges": [{"from": "__input__", "to": "g"}, {"from": "g", "to": "__output__", "gain": 0.5}]},
        "exposedParams": [{"paramId": "level", "displayName": "Level", "nodeId": "g", "nodeParamKey": "gainDb",
                           "minValue": -24.0, "maxValue": 12.0, "defaultValue": -3.0, "unit": "dB", "curve": "log"}],
        "exposedResources": [{"resourceId": "cab", "displayName": "Cabinet", "nodeId": "g", "resourceType": "ir",
                              "resourceIndex": 1, "allowBrowseFile": false, "parameterId": "mix",
                              "parameterValue": 0.75}],
        "layout": {"x": 1}, "createdAt": "2024-01-02T03:04:05Z", "modifiedAt": "2024-02-03T04:05:06Z"})");
    const auto definition = document.get<CompositeEffectDefinition>();
    EXPECT_EQ(json(definition), document);
}

} // namespace
} // namespace guitarfx
