/*
 * Pins down the definitions of two effects, arp_auto and synth_saw, down to the order of their
 * parameters, then checks them against the processors. The definitions come from the shared
 * registry after RegisterAllEffects has filled it, and a fresh processor must report the same
 * defaults as its definition.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/EffectRegistry.h"
#include "nam/RegisterAllEffects.h"

namespace guitarfx {
namespace {

// Reduces a definition to its parameter keys in registered order, so one vector comparison catches
// a missing, extra or moved parameter.
std::vector<std::string> Keys(const EffectDefinition& definition) {
    std::vector<std::string> keys;
    for (const auto& parameter : definition.parameters) {
        keys.push_back(parameter.key);
    }
    return keys;
}

TEST(RegisterArpAndSynthTest, ArpeggiatorAndSynthVoiceAreInTheCatalogue) {
    RegisterAllEffects();
    auto& registry = EffectRegistry::Instance();

    const auto arp = registry.GetDefinition("arp_auto");
    ASSERT_TRUE(arp);
    EXPECT_EQ(arp->type, "e4a7c9d0-3b52-4f16-8a9e-2c7f1d0e5b83");
    EXPECT_EQ(arp->name, "Auto Arpeggiator");
    EXPECT_EQ(arp->category, "modulation");
    EXPECT_TRUE(arp->requiresTempo);
    EXPECT_FALSE(arp->requiresResource);
    // The order matters: the checks below reach parameters by index, so a row inserted early
    // shifts them.
    EXPECT_EQ(Keys(*arp), (std::vector<std::string>{"stepRate", "pattern", "direction", "numSteps", "gate", "attack",
                                                    "release", "step0", "step1", "step2", "step3", "step4", "step5",
                                                    "step6", "step7", "pitchMode", "pitchThreshold", "mix"}));
    EXPECT_EQ(arp->parameters[0].labels.back(), "1/32 Triplet");
    // Index 10 is "step3": seven rows come before "step0", which sits at index 7. Keys count from
    // zero and display names from one, hence "Step 4".
    EXPECT_EQ(arp->parameters[10].name, "Step 4");
    EXPECT_EQ(arp->parameters[10].defaultValue, 12.0);
    EXPECT_TRUE(arp->parameters[10].advanced);

    const auto synth = registry.GetDefinition("synth_saw");
    ASSERT_TRUE(synth);
    EXPECT_EQ(synth->type, "608e846e-0e60-4064-9c83-37c0df573c38");
    EXPECT_EQ(synth->name, "Synth Voice");
    EXPECT_EQ(synth->category, "synth");
    EXPECT_FALSE(synth->requiresTempo);
    EXPECT_EQ(Keys(*synth), (std::vector<std::string>{"mix", "attack", "release", "detune", "octaveShift", "glide",
                                                      "outputGain", "gate", "voice2Semitones", "voice2Mix", "waveShape",
                                                      "pulseWidth", "voice2WaveShape", "voice2PulseWidth"}));

    // Every registered default reads back unchanged from a fresh processor.
    for (const char* alias : {"arp_auto", "synth_saw"}) {
        const auto processor = registry.CreateProcessor(alias);
        EXPECT_EQ(processor->GetTypeId(), alias);
        const auto definition = registry.GetDefinition(alias);
        for (const auto& parameter : definition->parameters) {
            // The small tolerance allows for a processor that stores its settings with less
            // precision than the definition's double.
            EXPECT_NEAR(processor->GetParameter(parameter.key), parameter.defaultValue, 1e-4)
                << alias << " " << parameter.key;
        }
    }
    EXPECT_EQ(registry.CreateProcessor("synth_saw")->GetCategory(), "synth");
}

} // namespace
} // namespace guitarfx
