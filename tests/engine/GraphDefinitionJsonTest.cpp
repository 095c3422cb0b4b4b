/*
 * Checks how nodes, edges and whole graphs are read from and written to JSON, in a preset form and
 * a plain form. The preset form resolves type aliases through the registry, which is why the
 * fixture registers one, while the plain form keeps the type as written. A table pairs input with
 * a round-trip function and the expected output, so it shows what is normalised, defaulted or
 * dropped. Separate tests cover the blend rule, wrong kinds of value, port limits, node lookup and
 * when a binding counts as set.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/EffectRegistry.h"
#include "engine/GraphDefinition.h"

namespace guitarfx {
namespace {

using nlohmann::json;

// The table below spells out this key and the next one again inside its JSON texts, so a change
// has to be made in both places.
constexpr const char* kGainKey = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
constexpr const char* kBlendKey = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";

// The preset form resolves aliases through the registry; give it the one alias these cases use.
class GraphJsonTest : public ::testing::Test {
protected:
    void SetUp() override {
        EffectDefinition gain;
        gain.type = kGainKey;
        gain.aliases = {"gain"};
        EffectRegistry::Instance().Register(kGainKey, gain, MakePassthroughProcessor);
    }
    void TearDown() override { EffectRegistry::Instance().Unregister(kGainKey); }
};

// The extra argument, empty here, selects the preset form for nodes. Starting from a new node
// means that fields absent from the input show their defaults.
json PresetFormNodeRoundTrip(const json& in) {
    GraphNode node;
    from_json(in, node, std::nullopt);
    json out;
    to_json(out, node, std::nullopt);
    return out;
}

// The edge's own pair of functions writes any gain other than exactly 1.0, whereas the plain graph
// form ignores a tiny difference.
json PresetFormEdgeRoundTrip(const json& in) {
    GraphEdge edge;
    from_json(in, edge);
    json out;
    to_json(out, edge);
    return out;
}

// Takes a whole graph, so cases for one node or edge must sit inside the nodes or edges array.
// Both arrays are written even when empty.
json PlainRoundTrip(const json& in) {
    GraphDefinition graph;
    from_json(in, graph);
    json out;
    to_json(out, graph);
    return out;
}

struct RoundTripCase {
    const char* name;
    // Chooses the form under test, so one loop can run all the cases.
    json (*roundTrip)(const json&);
    const char* in;
    const char* expected;
};

// Second names serve as fallbacks: bypassed counts only without enabled, displayName supplies a
// missing label, and a binding's type and id supply resourceType and resourceId. Entries of the
// wrong kind in params, config or a binding's parameters are dropped silently, whereas a wrong
// kind in a node's or edge's own fields throws, as ValuesOfTheWrongKindThrow shows.
TEST_F(GraphJsonTest, ReadThenWriteTable) {
    // Bindings are positional, so an unset one before a set one is kept as an empty object. From
    // an empty object, a file, the number 5 and a lone resourceType, the first two remain: 5 is no
    // object and the last is unset with nothing set after it. If none is set, an empty array is
    // written. A fractional port is truncated, so 2.9 becomes 2.
    const RoundTripCase cases[] = {
        {"alias resolved, defaults left out", PresetFormNodeRoundTrip, R"({"id":"a","type":"gain"})",
         R"({"id":"a","type":"0bcd895e-5d36-4247-a351-6bed1fcb37a8"})"},
        {"unknown type kept", PresetFormNodeRoundTrip, R"({"id":"a","type":"delay_doubler"})",
         R"({"id":"a","type":"delay_doubler"})"},
        {"bypassed reads as disabled", PresetFormNodeRoundTrip, R"({"id":"a","type":"x","bypassed":true})",
         R"({"id":"a","type":"x","enabled":false})"},
        {"enabled wins over bypassed", PresetFormNodeRoundTrip,
         R"({"id":"a","type":"x","enabled":true,"bypassed":true})", R"({"id":"a","type":"x"})"},
        {"displayName is the label fallback", PresetFormNodeRoundTrip,
         R"({"id":"a","type":"x","displayName":"Boost"})", R"({"id":"a","type":"x","label":"Boost"})"},
        {"only numbers in params, only strings in config", PresetFormNodeRoundTrip,
         R"({"id":"a","type":"x","params":{"x":1,"y":"2","z":true,"w":0.5},"config":{"k":"v","n":3}})",
         R"({"id":"a","type":"x","params":{"x":1.0,"w":0.5},"config":{"k":"v"}})"},
        {"an unset binding keeps its place before a set one, trailing ones dropped", PresetFormNodeRoundTrip,
         R"({"id":"a","type":"x","resources":[{},{"filePath":"/m/a.nam"},5,{"resourceType":"nam"}]})",
         R"({"id":"a","type":"x","resources":[{},{"filePath":"/m/a.nam"}]})"},
        {"plain: an unset binding keeps its place before a set one", PlainRoundTrip,
         R"({"nodes":[{"id":"a","type":"x","resources":[{"parameterId":"p"},{"filePath":"b.wav"},{}]}]})",
         R"({"nodes":[{"id":"a","type":"x","resources":[{},{"filePath":"b.wav"}]}],"edges":[]})"},
        {"only unset bindings give an empty array", PresetFormNodeRoundTrip,
         R"({"id":"a","type":"x","resources":[{"resourceType":"nam"}]})",
         R"({"id":"a","type":"x","resources":[]})"},
        {"blendId on another type keeps its resources", PresetFormNodeRoundTrip,
         R"({"id":"b","type":"amp_nam_blend_x","config":{"blendId":"b1"},"resources":[{"filePath":"/a"}]})",
         R"({"id":"b","type":"amp_nam_blend_x","config":{"blendId":"b1"},"resources":[{"filePath":"/a"}]})"},
        {"binding fallbacks and values", PresetFormNodeRoundTrip,
         R"({"id":"a","type":"x","resources":[{"type":"ir","id":"r1","parameterId":"p","parameterValue":2,"parameters":{"q":1,"s":"no"}}]})",
         R"({"id":"a","type":"x","resources":[{"resourceType":"ir","resourceId":"r1","parameterId":"p","parameterValue":2.0,"parameters":{"q":1.0}}]})"},
        {"non-number parameterValue is absent", PresetFormNodeRoundTrip,
         R"({"id":"a","type":"x","resources":[{"embeddedId":"e","parameterValue":"7"}]})",
         R"({"id":"a","type":"x","resources":[{"embeddedId":"e"}]})"},
        {"edge defaults", PresetFormEdgeRoundTrip, R"({"from":"a","to":"b"})", R"({"from":"a","to":"b"})"},
        {"edge gain 1.0 not written", PresetFormEdgeRoundTrip, R"({"from":"a","to":"b","gain":1})",
         R"({"from":"a","to":"b"})"},
        {"edge gain and ports", PresetFormEdgeRoundTrip,
         R"({"from":"a","to":"b","gain":0.5,"fromPort":1,"toPort":2.9})",
         R"({"from":"a","to":"b","gain":0.5,"fromPort":1,"toPort":2})"},
        {"edge gain just above one is written in the preset form", PresetFormEdgeRoundTrip,
         R"({"from":"a","to":"b","gain":1.0000000000001})", R"({"from":"a","to":"b","gain":1.0000000000001})"},
        {"plain: empty object", PlainRoundTrip, R"({})", R"({"nodes":[],"edges":[]})"},
        {"plain: nodes not an array", PlainRoundTrip, R"({"nodes":{}})", R"({"nodes":[],"edges":[]})"},
        {"plain: non-object elements skipped", PlainRoundTrip, R"({"nodes":[1,{"id":"a","type":"gain"}],"edges":["x"]})",
         R"({"nodes":[{"id":"a","type":"gain"}],"edges":[]})"},
        {"plain: tiny gain difference not written", PlainRoundTrip,
         R"({"edges":[{"from":"a","to":"b","gain":1.0000000000001},{"from":"a","to":"c","gain":1.001}]})",
         R"({"nodes":[],"edges":[{"from":"a","to":"b"},{"from":"a","to":"c","gain":1.001}]})"},
        {"plain: bypassed without enabled", PlainRoundTrip, R"({"nodes":[{"id":"a","type":"t","bypassed":true}]})",
         R"({"nodes":[{"id":"a","type":"t","enabled":false}],"edges":[]})"},
        {"plain: enabled decides", PlainRoundTrip,
         R"({"nodes":[{"id":"a","type":"t","bypassed":true,"enabled":true}]})",
         R"({"nodes":[{"id":"a","type":"t"}],"edges":[]})"},
        {"plain: blend keeps resources, single resource object read", PlainRoundTrip,
         R"({"nodes":[{"id":"b","type":"8a22c0f8-413b-42c1-b9ba-d543cf011d9e","config":{"blendId":"b1"},"resource":{"filePath":"models/a.nam"}}]})",
         R"({"nodes":[{"id":"b","type":"8a22c0f8-413b-42c1-b9ba-d543cf011d9e","config":{"blendId":"b1"},"resources":[{"filePath":"models/a.nam"}]}],"edges":[]})"},
    };
    for (const auto& c : cases) {
        // Both sides are parsed, so spacing and key order do not count. The library also treats 1
        // and 1.0 as equal, so the table does not fix how numbers are printed.
        EXPECT_EQ(c.roundTrip(json::parse(c.in)), json::parse(c.expected)) << c.name;
    }
}

TEST_F(GraphJsonTest, BlendRuleAppliesToTheBlendTypeInThePresetForm) {
    GraphNode node;
    node.id = "b";
    node.type = kBlendKey;
    // The rule needs both the blend type and a blendId; the table shows another type with a
    // blendId keeping its resources.
    node.config["blendId"] = "b1";
    node.resources.resize(2);
    node.resources[0].filePath = "/m/a.nam";
    node.resources[1].filePath = "/m/b.nam";
    json out;
    to_json(out, node, std::nullopt);
    // The key is left out altogether, not written as an empty array. The plain form differs and
    // keeps the resources of such a node.
    EXPECT_FALSE(out.contains("resources"));

    // Without the blendId the same node writes both bindings, so the type alone does not trigger
    // the rule.
    node.config.clear();
    to_json(out, node, std::nullopt);
    EXPECT_EQ(out["resources"].size(), 2u);
}

TEST_F(GraphJsonTest, ValuesOfTheWrongKindThrow) {
    // Each text has one field of the wrong kind. A null type is an error and not the same as an
    // absent one, and bypassed is checked although it is only a fallback.
    const char* badNodes[] = {R"({"id":5})", R"({"enabled":"yes"})", R"({"type":null})",
                              R"({"label":3})", R"({"bypassed":"no"})",
                              R"({"resources":[{"filePath":7}]})"};
    for (const char* text : badNodes) {
        GraphNode node;
        EXPECT_THROW(from_json(json::parse(text), node, std::nullopt), json::type_error) << text;
    }
    // The last three ports are numbers outside the range of int. Narrowing 4294967296, which is 2
    // to the power of 32, to 32 bits would quietly give port 0, and C++ leaves the conversion of a
    // double such as 1e300 to int undefined, so the range has to be checked first.
    const char* badEdges[] = {R"({"gain":"loud"})", R"({"from":1})", R"({"toPort":"2"})",
                              R"({"toPort":4294967296})", R"({"fromPort":-3e10})", R"({"toPort":1e300})"};
    for (const char* text : badEdges) {
        GraphEdge edge;
        EXPECT_THROW(from_json(json::parse(text), edge), json::type_error) << text;
    }
    GraphDefinition graph;
    // The plain form skips array elements that are not objects, but an object with a bad field
    // still throws.
    EXPECT_THROW(from_json(json::parse(R"({"nodes":[{"id":5}]})"), graph), json::type_error);
}

TEST_F(GraphJsonTest, PortsAtTheEdgeOfTheIntegerRangeAreKept) {
    GraphEdge edge;
    // The largest and smallest 32-bit values are themselves valid, so the range check must include
    // both ends.
    from_json(json::parse(R"({"fromPort":2147483647,"toPort":-2147483648})"), edge);
    EXPECT_EQ(edge.fromPort, 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int and the minus sign would be
    // applied only afterwards.
    EXPECT_EQ(edge.toPort, -2147483647 - 1);
}

TEST(GraphDefinitionTest, FindNodeReturnsTheFirstMatch) {
    GraphDefinition graph;
    // Two nodes may share an id in the list; the differing types tell which one was returned.
    graph.nodes.push_back({.id = "a", .type = "first"});
    graph.nodes.push_back({.id = "a", .type = "second"});
    ASSERT_NE(graph.FindNode("a"), nullptr);
    EXPECT_EQ(graph.FindNode("a")->type, "first");
    EXPECT_EQ(graph.FindNode("missing"), nullptr);
}

TEST(ResourceBindingTest, IsSetNeedsTypeAndIdOrAFileOrAnEmbeddedId) {
    EXPECT_FALSE(ResourceBinding{}.IsSet());
    // Half a library reference is not enough: a type without an id, or an id without a type,
    // leaves the binding unset.
    EXPECT_FALSE(ResourceBinding{.resourceType = "nam"}.IsSet());
    EXPECT_FALSE(ResourceBinding{.resourceId = "x"}.IsSet());
    // The extra parentheses keep the comma inside the braces from splitting the macro's argument
    // in two.
    EXPECT_TRUE((ResourceBinding{.resourceType = "nam", .resourceId = "x"}.IsSet()));
    // A file path or an embedded id is sufficient alone, with no resourceType.
    EXPECT_TRUE(ResourceBinding{.filePath = "a.wav"}.IsSet());
    EXPECT_TRUE(ResourceBinding{.embeddedId = "e"}.IsSet());
}

} // namespace
} // namespace guitarfx
