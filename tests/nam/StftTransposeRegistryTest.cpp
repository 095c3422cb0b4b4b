/*
 * Runs the effect registration and checks that the shared registry resolves the STFT transpose
 * from its name to its id, creates it from that id and lists it under the pitch category.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/EffectRegistry.h"
#include "nam/RegisterAllEffects.h"

namespace guitarfx {
namespace {

TEST(StftTransposeRegistryTest, RegisterAllEffectsOffersTheStftTranspose) {
    RegisterAllEffects();
    auto& registry = EffectRegistry::Instance();
    EXPECT_EQ(registry.ResolveTypeId("transpose_stft"), "66b3a43a-72eb-4c7a-9c47-50e9ab24b718");
    const auto processor = registry.CreateProcessor("66b3a43a-72eb-4c7a-9c47-50e9ab24b718");
    // The checks below dereference the processor, so a failed creation has to end the test here.
    ASSERT_TRUE(processor);
    EXPECT_EQ(processor->GetTypeId(), "transpose_stft");
    EXPECT_EQ(processor->GetCategory(), "pitch");
    const auto pitch = registry.GetDefinitionsByCategory("pitch");
    EXPECT_TRUE(std::any_of(pitch.begin(), pitch.end(), [](const auto& d) { return d.name == "Transpose (STFT)"; }));
}

} // namespace
} // namespace guitarfx
