/*
 * Pins what the effect registry reports for the four neural model effects against tables written
 * out by hand. One test goes from alias to key, definition and a newly created node; the other
 * flattens each definition's parameters into rows and compares them one by one, so the order of
 * the parameters counts as well as their values. Both read the shared registry and therefore
 * register the effects first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/EffectRegistry.h"
#include "nam/RegisterAllEffects.h"
#include "platform/nam/ModelLibrary.h"

namespace guitarfx {
namespace {

// The expected registry answer for one effect. The order of hints and parameterKeys matters,
// because each is compared as a whole vector.
struct DefinitionRow {
    const char* alias;
    const char* key;
    const char* name;
    const char* description;
    std::vector<std::string> hints;
    std::vector<std::string> parameterKeys;
};

TEST(NeuralModelDefinitionsTest, FourDefinitionsWithTheirAliasesAndNodes) {
    // Called by both tests so that either can run alone; run in one process, they register the
    // effects twice.
    RegisterAllEffects();
    const std::vector<DefinitionRow> rows{
        {"amp_nam", "2eb53b40-6139-4696-8820-387ac56ffa91", "Neural Amp",
         "Neural Amp Modeler - AI-trained amp simulation", {},
         {"inputGain", "outputGain", "autoLevelInput", "autoLevelOutput", "calibrationInputLevel",
          "calibrationOutputLevel"}},
        {"amp_nam_optimized", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a", "Neural Amp (NAM)",
         "Neural Amp Modeler (NAM) with SIMD-optimized processing", {"amp", "full-rig"},
         {"inputGain", "bass", "mid", "treble", "presence", "outputGain", "autoLevelInput", "autoLevelOutput",
          "calibrationInputLevel", "calibrationOutputLevel"}},
        {"fx_nam", "c3263344-65e4-4b7e-b102-ea625700e12f", "Neural FX (NAM)",
         "Neural FX Modeler (NAM) with SIMD-optimized processing", {"pedal"},
         {"inputGain", "outputGain", "bass", "mid", "treble", "presence", "autoLevelInput", "autoLevelOutput",
          "calibrationInputLevel", "calibrationOutputLevel"}},
        {"amp_nam_blend", "8a22c0f8-413b-42c1-b9ba-d543cf011d9e", "NAM Blend", "Blend between multiple NAM models", {},
         {"blend", "inputGain", "outputGain"}},
    };
    auto& registry = EffectRegistry::Instance();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.alias);
        EXPECT_EQ(registry.ResolveTypeId(row.alias), row.key);
        const auto definition = registry.GetDefinition(row.alias);
        // ASSERT ends the test here, because the lines below dereference the optional. Rows after
        // a missing definition are then not checked.
        ASSERT_TRUE(definition.has_value());
        EXPECT_EQ(definition->type, row.key);
        // The list must hold this one alias and nothing else.
        EXPECT_EQ(definition->aliases, std::vector<std::string>{row.alias});
        EXPECT_EQ(definition->name, row.name);
        EXPECT_EQ(definition->category, "amp");
        EXPECT_EQ(definition->description, row.description);
        EXPECT_TRUE(definition->requiresResource);
        EXPECT_FALSE(definition->requiresTempo);
        EXPECT_EQ(definition->resourceType, "nam");
        EXPECT_EQ(definition->resourceFilterHint, row.hints);
        // Collected in definition order: the two ten-parameter effects share the same keys and
        // differ only in where outputGain stands.
        std::vector<std::string> keys;
        for (const auto& parameter : definition->parameters) {
            keys.push_back(parameter.key);
            EXPECT_EQ(parameter.step, 0.0);
            EXPECT_TRUE(parameter.labels.empty());
        }
        EXPECT_EQ(keys, row.parameterKeys);

        // A node created through the alias reports that alias as its type id, while the
        // definition's type above is the key.
        const auto node = registry.CreateProcessor(row.alias);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->GetTypeId(), row.alias);
        EXPECT_EQ(node->GetCategory(), "amp");
        // A new node holds no model yet, although its definition requires a resource.
        EXPECT_FALSE(node->IsResourceLoaded());
    }
    // Nothing else in this test registers these factories, so they must be in place once
    // RegisterAllEffects has run.
    for (const char* architecture : {"WaveNet", "LSTM", "ConvNet"}) {
        EXPECT_TRUE(platform::namcore::HasFactory(architecture)) << architecture;
    }
}

// The parameter fields under comparison. Rows are filled by position, so the member order must
// match the tables below and the braces in Shapes: {0, -24, 24} reads as default 0, minimum -24,
// maximum 24.
struct RowShape {
    std::string key;
    std::string name;
    double defaultValue, min, max;
    std::string unit, group;
    bool advanced;
};

std::vector<RowShape> Shapes(const char* alias) {
    std::vector<RowShape> shapes;
    const auto definition = EffectRegistry::Instance().GetDefinition(alias);
    // value() throws for an unknown alias, which fails the test instead of reading an empty
    // optional.
    for (const auto& p : definition.value().parameters) {
        shapes.push_back({p.key, p.name, p.defaultValue, p.min, p.max, p.unit, p.group, p.advanced});
    }
    return shapes;
}

// Uses EXPECT throughout, so one run reports every differing field of a row. Exact comparison of
// the doubles works because the expected numbers are the plain values themselves, not results of
// arithmetic.
void ExpectShape(const RowShape& actual, const RowShape& expected) {
    SCOPED_TRACE(expected.key);
    EXPECT_EQ(actual.key, expected.key);
    EXPECT_EQ(actual.name, expected.name);
    EXPECT_EQ(actual.defaultValue, expected.defaultValue);
    EXPECT_EQ(actual.min, expected.min);
    EXPECT_EQ(actual.max, expected.max);
    EXPECT_EQ(actual.unit, expected.unit);
    EXPECT_EQ(actual.group, expected.group);
    EXPECT_EQ(actual.advanced, expected.advanced);
}

TEST(NeuralModelDefinitionsTest, ParameterTables) {
    RegisterAllEffects();
    const std::vector<RowShape> optimized{
        {"inputGain", "Input", 0, -24, 24, "dB", "Level", false},
        {"bass", "Bass", 0, -10, 10, "dB", "Tone", false},
        {"mid", "Mid", 0, -10, 10, "dB", "Tone", false},
        {"treble", "Treble", 0, -10, 10, "dB", "Tone", false},
        {"presence", "Presence", 0, -10, 10, "dB", "Tone", false},
        {"outputGain", "Output", 0, -24, 24, "dB", "Level", false},
        {"autoLevelInput", "Auto Level Input", 1, 0, 1, "toggle", "Advanced", true},
        {"autoLevelOutput", "Auto Level Output", 1, 0, 1, "toggle", "Advanced", true},
        {"calibrationInputLevel", "Cal Input", -18, -60, 24, "dB", "Advanced", true},
        {"calibrationOutputLevel", "Cal Output", -18, -60, 24, "dB", "Advanced", true},
    };
    const auto amp = Shapes("amp_nam_optimized");
    // The sizes are asserted first because the loop runs over the actual rows and indexes the
    // expected ones with the same i.
    ASSERT_EQ(amp.size(), optimized.size());
    for (std::size_t i = 0; i < amp.size(); ++i) {
        ExpectShape(amp[i], optimized[i]);
    }
    // The effect model: output second, tone controls advanced, otherwise the same rows.
    std::vector<RowShape> effect = optimized;
    // Brings index 5 to index 1 and moves indices 1 to 4 up by one: input, bass, mid, treble,
    // presence, output becomes input, output, bass, mid, treble, presence.
    std::rotate(effect.begin() + 1, effect.begin() + 5, effect.begin() + 6);
    // Indices 2 to 5 are bass to presence only after the rotation; before it, this range would
    // miss bass and mark the output gain. The group stays "Tone".
    for (std::size_t i = 2; i < 6; ++i) {
        effect[i].advanced = true;
    }
    const auto fx = Shapes("fx_nam");
    ASSERT_EQ(fx.size(), effect.size());
    for (std::size_t i = 0; i < fx.size(); ++i) {
        ExpectShape(fx[i], effect[i]);
    }

    // The same level and calibration rows as in the first table, but without tone controls and
    // with empty groups.
    const std::vector<RowShape> library{
        {"inputGain", "Input", 0, -24, 24, "dB", "", false},
        {"outputGain", "Output", 0, -24, 24, "dB", "", false},
        {"autoLevelInput", "Auto Level Input", 1, 0, 1, "toggle", "", true},
        {"autoLevelOutput", "Auto Level Output", 1, 0, 1, "toggle", "", true},
        {"calibrationInputLevel", "Cal Input", -18, -60, 24, "dB", "", true},
        {"calibrationOutputLevel", "Cal Output", -18, -60, 24, "dB", "", true},
    };
    const auto plain = Shapes("amp_nam");
    ASSERT_EQ(plain.size(), library.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        ExpectShape(plain[i], library[i]);
    }

    // The blend effect has no levelling or calibration rows, and its blend amount starts at the
    // lower end of 0 to 1.
    const std::vector<RowShape> blend{
        {"blend", "Blend", 0, 0, 1, "amount", "", false},
        {"inputGain", "Input", 0, -24, 24, "dB", "", false},
        {"outputGain", "Output", 0, -24, 24, "dB", "", false},
    };
    const auto blendRows = Shapes("amp_nam_blend");
    ASSERT_EQ(blendRows.size(), blend.size());
    for (std::size_t i = 0; i < blendRows.size(); ++i) {
        ExpectShape(blendRows[i], blend[i]);
    }
}

} // namespace
} // namespace guitarfx
