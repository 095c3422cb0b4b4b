/*
 * Pins down the contract of the process-wide effect registry: alias lookup, replacing and removing
 * types, catalogue order, and what creation gives for known, unknown and failing factories. Tests
 * register through the fixture, which remembers the keys and unregisters them in TearDown, so
 * nothing leaks into the next test. TaggedEffect reports a chosen text as its type id, which
 * reveals the factory that built a processor. A separate test checks the tempo label lists.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/EffectRegistry.h"

namespace guitarfx {
namespace {

class TaggedEffect : public PassthroughProcessor {
public:
    // Inside the parentheses tag means the parameter, outside them the member.
    explicit TaggedEffect(std::string tag) : tag(std::move(tag)) {}
    std::string GetTypeId() const override { return tag; }
    std::string tag;
};

EffectFactory MakeFactory(const std::string& tag) {
    // Captured by value, because the factory runs after the caller's string, often a temporary,
    // has gone.
    return [tag] { return std::make_unique<TaggedEffect>(tag); };
}

EffectDefinition MakeDefinition(const std::string& type, const std::string& category,
                                std::vector<std::string> aliases) {
    EffectDefinition definition;
    definition.type = type;
    definition.category = category;
    definition.aliases = std::move(aliases);
    return definition;
}

// Each test registers its own keys and removes them again: the registry is process-wide.
class EffectRegistryTest : public ::testing::Test {
protected:
    void Register(const std::string& key, const EffectDefinition& definition, EffectFactory factory) {
        registry.Register(key, definition, std::move(factory));
        // A key registered twice is listed twice; the second Unregister then finds nothing, which
        // the registry accepts.
        keys.push_back(key);
    }
    // GoogleTest runs this after a failed ASSERT as well, so a test that stops early still removes
    // its keys.
    void TearDown() override {
        for (const auto& key : keys) {
            registry.Unregister(key);
        }
    }
    EffectRegistry& registry = EffectRegistry::Instance();
    std::vector<std::string> keys;
};

TEST_F(EffectRegistryTest, AliasesResolveToTheirKeyAndOtherTextsToThemselves) {
    Register("test-key-gate", MakeDefinition("test-key-gate", "dynamics", {"test_gate", "test_gate_noise"}),
             MakeFactory("gate"));
    EXPECT_EQ(registry.ResolveTypeId("test_gate"), "test-key-gate");
    EXPECT_EQ(registry.ResolveTypeId("test_gate_noise"), "test-key-gate");
    EXPECT_EQ(registry.ResolveTypeId("test-key-gate"), "test-key-gate");
    // Unknown text, even empty, comes back unchanged, so the result alone does not tell whether a
    // type exists; HasType does.
    EXPECT_EQ(registry.ResolveTypeId("nobody_registered_this"), "nobody_registered_this");
    EXPECT_EQ(registry.ResolveTypeId(""), "");

    EXPECT_TRUE(registry.HasType("test_gate"));
    EXPECT_FALSE(registry.HasType("nobody_registered_this"));
    // The tag differs from both key and alias, so "gate" can only come from this factory.
    EXPECT_EQ(registry.CreateProcessor("test_gate")->GetTypeId(), "gate");
    EXPECT_EQ(registry.CreateProcessor("test-key-gate")->GetTypeId(), "gate");
    // An ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(registry.GetDefinition("test_gate_noise"));
    EXPECT_EQ(registry.GetDefinition("test_gate_noise")->category, "dynamics");
    EXPECT_FALSE(registry.GetDefinition("nobody_registered_this"));
}

TEST_F(EffectRegistryTest, UnregisteredTypeGivesAPassthrough) {
    auto processor = registry.CreateProcessor("delay_doubler_not_registered");
    ASSERT_NE(processor, nullptr);
    // An unknown type gives a working processor instead of null or an exception.
    EXPECT_EQ(processor->GetTypeId(), "passthrough");
}

TEST_F(EffectRegistryTest, ReRegisteringReplacesDefinitionAndFactoryAndKeepsOldAliases) {
    Register("test-key-a", MakeDefinition("test-key-a", "first", {"test_old", "test_shared"}), MakeFactory("one"));
    // This list no longer contains test_old, yet that alias keeps resolving: aliases add up over
    // registrations, while definition and factory are replaced.
    Register("test-key-a", MakeDefinition("test-key-a", "second", {"test_shared", "test_new"}), MakeFactory("two"));

    EXPECT_EQ(registry.GetDefinition("test-key-a")->category, "second");
    EXPECT_EQ(registry.CreateProcessor("test-key-a")->GetTypeId(), "two");
    for (const char* alias : {"test_old", "test_shared", "test_new"}) {
        EXPECT_EQ(registry.ResolveTypeId(alias), "test-key-a") << alias;
    }
    int occurrences = 0;
    for (const auto& definition : registry.GetCatalog()) {
        // The comparison adds 1 per match, so a total of 1 shows that the entry was replaced and
        // not added a second time.
        occurrences += definition.type == "test-key-a";
    }
    EXPECT_EQ(occurrences, 1);
}

TEST_F(EffectRegistryTest, UnregisterRemovesOnlyItsOwnAliases) {
    Register("composite:test-one", MakeDefinition("composite:test-one", "custom", {"test_c1"}), MakeFactory("c1"));
    Register("composite:test-two", MakeDefinition("composite:test-two", "custom", {"test_c2"}), MakeFactory("c2"));
    // An alias taken over by a later definition belongs to the later key.
    Register("composite:test-two", MakeDefinition("composite:test-two", "custom", {"test_c1_moved"}), MakeFactory("c2"));
    // The last registration wins, so test_c1_moved passes from composite:test-two to this key,
    // which now owns it together with test_c1. Only test_c2 still leads to composite:test-two.
    Register("composite:test-one", MakeDefinition("composite:test-one", "custom", {"test_c1_moved"}), MakeFactory("c1"));

    registry.Unregister("composite:test-one");
    EXPECT_FALSE(registry.HasType("composite:test-one"));
    EXPECT_FALSE(registry.GetDefinition("composite:test-one"));
    EXPECT_EQ(registry.ResolveTypeId("test_c1"), "test_c1");
    // The alias does not return to composite:test-two, its earlier owner; it goes away with the
    // key that held it last.
    EXPECT_EQ(registry.ResolveTypeId("test_c1_moved"), "test_c1_moved");
    EXPECT_EQ(registry.ResolveTypeId("test_c2"), "composite:test-two");

    // Removing an unknown key changes nothing, and the remaining alias still works.
    registry.Unregister("composite:never-registered");
    EXPECT_TRUE(registry.HasType("test_c2"));
}

TEST_F(EffectRegistryTest, CatalogueIsInByteWiseKeyOrderAndCategoriesInFirstOccurrence) {
    // Upper case sorts before lower case byte-wise; registration order must not matter.
    Register("zz-test-3", MakeDefinition("zz-test-3", "zz-cat-b", {}), MakeFactory("3"));
    Register("zz-test-1", MakeDefinition("zz-test-1", "zz-cat-a", {}), MakeFactory("1"));
    Register("zz-Test-2", MakeDefinition("zz-Test-2", "zz-cat-b", {}), MakeFactory("2"));

    std::vector<std::string> ours;
    for (const auto& definition : registry.GetCatalog()) {
        // Other types may be registered in the same process, so only keys with this test's prefix
        // are compared.
        if (definition.type.starts_with("zz-")) ours.push_back(definition.type);
    }
    // "T" is byte 84 and "t" is 116, so zz-Test-2 precedes zz-test-1 despite its higher digit.
    EXPECT_EQ(ours, (std::vector<std::string>{"zz-Test-2", "zz-test-1", "zz-test-3"}));

    std::vector<std::string> categories;
    for (const auto& category : registry.GetCategories()) {
        if (category.starts_with("zz-")) categories.push_back(category);
    }
    // Follows the catalogue and not the alphabet: zz-Test-2 brings zz-cat-b, zz-test-1 brings
    // zz-cat-a, and zz-test-3 adds nothing new.
    EXPECT_EQ(categories, (std::vector<std::string>{"zz-cat-b", "zz-cat-a"}));

    const auto inB = registry.GetDefinitionsByCategory("zz-cat-b");
    ASSERT_EQ(inB.size(), 2u);
    EXPECT_EQ(inB[0].type, "zz-Test-2");
    EXPECT_EQ(inB[1].type, "zz-test-3");
}

TEST_F(EffectRegistryTest, FactoryResultsArePassedOnAndEmptyFactoryThrows) {
    Register("test-null-factory", MakeDefinition("test-null-factory", "x", {}),
             [] { return std::unique_ptr<EffectProcessor>(); });
    // A null from a registered factory reaches the caller; the passthrough fallback covers
    // unregistered types, not this case.
    EXPECT_EQ(registry.CreateProcessor("test-null-factory"), nullptr);

    // Registering an empty factory is accepted, and the error appears only when a processor is
    // created, as std::function throws on an empty call.
    Register("test-empty-factory", MakeDefinition("test-empty-factory", "x", {}), EffectFactory{});
    EXPECT_THROW(registry.CreateProcessor("test-empty-factory"), std::bad_function_call);
}

TEST(TempoChoicesTest, LabelsInIndexOrder) {
    const auto divisions = MakeTempoDivisionChoices();
    ASSERT_EQ(divisions.size(), 15u);
    EXPECT_EQ(divisions.front(), "1/1");
    // Size and both ends would not reveal two labels swapped in between, so inner positions are
    // pinned too.
    EXPECT_EQ(divisions[4], "1/4");
    EXPECT_EQ(divisions[8], "1/8D");
    EXPECT_EQ(divisions.back(), "1/32T");
    EXPECT_EQ(MakeSyncModeChoices(), (std::vector<std::string>{"Free", "Tempo"}));
}

} // namespace
} // namespace guitarfx
