/*
 * Checks that three pitch effects are registered in both directions: the alias resolves to the
 * key, and a processor created from the key reports the alias. RegisterAllEffects must come first,
 * as the registry is read only after it.
 */
#include <gtest/gtest.h>

#include "engine/EffectRegistry.h"
#include "nam/RegisterAllEffects.h"

namespace guitarfx {
namespace {

TEST(RegisterPitchEffectsTest, PitchEffectsAreInTheCatalogue) {
    RegisterAllEffects();
    const auto& registry = EffectRegistry::Instance();
    struct Case {
        const char* alias;
        const char* type;
    };
    const Case cases[] = {{"pitch_shift", "0c15f065-8335-4932-9d2f-366d436ec30a"},
                          {"transpose", "9b89cc46-e05b-4f06-981e-1d74d1f628cf"},
                          {"octave", "2e4d5380-5a79-412f-bfc0-bf84ef74d561"}};
    for (const auto& c : cases) {
        EXPECT_EQ(registry.ResolveTypeId(c.alias), c.type);
        EXPECT_EQ(registry.CreateProcessor(c.type)->GetTypeId(), c.alias);
    }
}

} // namespace
} // namespace guitarfx
