/*
 * Takes six effects through the shared registry by their short alias and checks that the alias
 * resolves to the expected key, that a processor can be created from it, and that processor and
 * definition report the same category. RegisterAllEffects has to run before the lookups, since
 * they need its entries.
 */
#include <gtest/gtest.h>

#include "engine/EffectRegistry.h"
#include "nam/RegisterAllEffects.h"

namespace guitarfx {
namespace {

TEST(RegisterAllEffectsDriveAmpEqCabTest, RegistersThePedalsAmpEqAndCabinet) {
    RegisterAllEffects();
    auto& registry = EffectRegistry::Instance();
    struct Expected {
        const char* alias;
        const char* key;
        const char* category;
    };
    const Expected expected[] = {
        {"overdrive", "fa9e05a8-168a-4293-aa91-6b770de3da1d", "drive"},
        {"distortion", "686773c9-30ac-4f33-b0f8-9222146d45b1", "drive"},
        {"fuzz", "3a38b19c-1d97-4989-b5bb-12bcc59d1e6b", "drive"},
        {"eq_parametric", "4b4025ca-64cd-4180-be79-81873b618dba", "eq"},
        {"amp_builtin", "1460a632-6690-4fef-ac6d-6432e3b983f8", "amp"},
        {"cab_simple", "27e0eaa3-b023-4b5a-b783-cce65254c0d3", "cab"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(registry.ResolveTypeId(e.alias), e.key);
        const auto processor = registry.CreateProcessor(e.alias);
        ASSERT_NE(processor, nullptr);
        // The processor reports the short alias, not the key the alias resolves to.
        EXPECT_EQ(processor->GetTypeId(), e.alias);
        EXPECT_EQ(processor->GetCategory(), e.category);
        EXPECT_EQ(registry.GetDefinition(e.key)->category, e.category);
    }
}

} // namespace
} // namespace guitarfx
