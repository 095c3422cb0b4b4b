/*
 * Checks what RegisterAllEffects leaves in the shared registry: definitions, alias resolution,
 * catalogue order and the processors created. The suite registers once, then each test reads the
 * same registry through the fixture's reference. The tests only look things up, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/EffectRegistry.h"
#include "nam/RegisterAllEffects.h"

namespace guitarfx {
namespace {

class RegisterAllEffectsTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the fixture's registry lookups find every
    // entry already in place.
    static void SetUpTestSuite() { RegisterAllEffects(); }
    EffectRegistry& registry = EffectRegistry::Instance();
};

TEST_F(RegisterAllEffectsTest, SplitterIsAPassthroughWithoutParameters) {
    const auto definition = registry.GetDefinition("splitter");
    ASSERT_TRUE(definition);
    // The lookup went in by alias, yet the definition carries the registered key as its type.
    EXPECT_EQ(definition->type, "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e");
    EXPECT_EQ(definition->name, "Splitter");
    EXPECT_EQ(definition->category, "utility");
    EXPECT_EQ(definition->description, "Split signal into parallel branches");
    EXPECT_TRUE(definition->parameters.empty());
    EXPECT_FALSE(definition->requiresResource);
    EXPECT_FALSE(definition->requiresTempo);
    // No processor reports "splitter": this entry creates one whose own type id is "passthrough",
    // so a type id cannot always be used to find the entry it came from.
    EXPECT_EQ(registry.CreateProcessor("splitter")->GetTypeId(), "passthrough");
}

TEST_F(RegisterAllEffectsTest, UtilityEffectsResolveByAliasToTheirOwnProcessors) {
    struct Case {
        const char* alias;
        const char* key;
        const char* typeId;
    };
    for (const Case c : {Case{"gain", "0bcd895e-5d36-4247-a351-6bed1fcb37a8", "gain"},
                         Case{"mixer", "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97", "mixer"}}) {
        // Names the alias in any failure inside the loop, since the two cases share the same
        // checks.
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(registry.ResolveTypeId(c.alias), c.key);
        const auto processor = registry.CreateProcessor(c.alias);
        ASSERT_NE(processor, nullptr);
        EXPECT_EQ(processor->GetTypeId(), c.typeId);
        EXPECT_EQ(processor->GetCategory(), "utility");
    }
}

TEST_F(RegisterAllEffectsTest, CatalogueIsOrderedByKey) {
    const auto catalog = registry.GetCatalog();
    ASSERT_FALSE(catalog.empty());
    // The order is by the key string, not by alias or display name. Equal neighbours would still
    // pass, so this does not prove that keys are unique.
    EXPECT_TRUE(std::is_sorted(catalog.begin(), catalog.end(),
                               [](const auto& a, const auto& b) { return a.type < b.type; }));
    // The doubler's own type id and "passthrough" are not aliases.
    EXPECT_EQ(registry.ResolveTypeId("delay_doubler"), "delay_doubler");
    // A name with no alias entry comes back from ResolveTypeId unchanged.
    EXPECT_EQ(registry.ResolveTypeId("passthrough"), "passthrough");
}

TEST_F(RegisterAllEffectsTest, ModulationAndDelayEffectsAreRegistered) {
    struct Case {
        const char* alias;
        const char* typeId;
        bool requiresTempo;
    };
    const Case cases[] = {
        {"delay_digital", "delay_digital", true}, {"chorus", "chorus", true}, {"flanger", "flanger", true},
        {"phaser", "phaser", true},               {"tremolo", "tremolo", true}, {"auto_wah", "auto_wah", false},
        {"778aaef4-40e3-4efa-8782-6a8bfa1d1661", "delay_doubler", false},
    };
    for (const auto& c : cases) {
        // Most rows look up by alias. The doubler row uses its key, because "delay_doubler" is
        // only the processor's type id and resolves to nothing else.
        const auto definition = registry.GetDefinition(c.alias);
        ASSERT_TRUE(definition) << c.alias;
        EXPECT_EQ(definition->requiresTempo, c.requiresTempo) << c.alias;
        EXPECT_EQ(registry.CreateProcessor(c.alias)->GetTypeId(), c.typeId);
    }
}

TEST_F(RegisterAllEffectsTest, ReverbsAreRegistered) {
    const std::pair<const char*, const char*> reverbs[] = {
        {"reverb_room", "7467cbf1-6c7f-4f07-b5dd-a303d25b475c"},
        {"reverb_chamber", "4ef25e86-9763-40bc-aca6-636b542df60b"},
        {"reverb_advanced", "92558944-f0da-4d97-ab75-bed8b63abc31"},
        {"reverb_spring", "0df83b32-23d0-4530-a50e-e0824a5ccf01"},
        {"reverb_ambient", "b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc"},
    };
    for (const auto& [alias, type] : reverbs) {
        EXPECT_EQ(registry.ResolveTypeId(alias), type);
        // Created by key here, so the pair is checked both ways: alias to key through the
        // registry, then key back to alias through the processor.
        EXPECT_EQ(registry.CreateProcessor(type)->GetTypeId(), alias);
    }
}

} // namespace
} // namespace guitarfx
