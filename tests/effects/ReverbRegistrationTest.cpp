/*
 * Checks what the reverb effects publish in the effect registry and what its factories build. The
 * fixture registers the effects once for the whole suite, and each test then looks them up in the
 * one shared registry. Lookups go by alias or by the type id that the alias resolves to. The tests
 * compare whole definitions first, then single parameter descriptors, and last the state of
 * freshly created processors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effects/reverb/AmbientReverbEffect.h"
#include "effects/reverb/ReverbEffect.h"
#include "effects/reverb/SpringReverbEffect.h"
#include "engine/EffectRegistry.h"

namespace guitarfx {
namespace {

class ReverbRegistrationTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The tests rely on it, since they only look
    // entries up and do not register them; these three calls have to supply all five aliases used
    // below.
    static void SetUpTestSuite() {
        RegisterReverbEffect();
        RegisterSpringReverbEffect();
        RegisterAmbientReverbEffect();
    }
    // GoogleTest builds a new fixture object for each test, but this reference binds every one of
    // them to the same registry instance.
    EffectRegistry& registry = EffectRegistry::Instance();
};

// Keeps the order of the descriptors, so comparing the result with a list checks the sequence of
// the parameters as well as their presence.
std::vector<std::string> KeysOf(const EffectDefinition& definition) {
    std::vector<std::string> keys;
    for (const auto& p : definition.parameters) {
        keys.push_back(p.key);
    }
    return keys;
}

TEST_F(ReverbRegistrationTest, DefinitionsAndFactories) {
    // One row per registered effect: the alias is the readable name, the type is the id it must
    // resolve to, and the keys are listed in descriptor order.
    struct Case {
        const char* alias;
        const char* type;
        const char* name;
        const char* description;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"reverb_room", "7467cbf1-6c7f-4f07-b5dd-a303d25b475c", "Room Reverb", "Room algorithmic reverb",
         {"decay", "size", "damping", "preDelay", "mix"}},
        {"reverb_chamber", "4ef25e86-9763-40bc-aca6-636b542df60b", "Chamber Reverb", "Chamber algorithmic reverb",
         {"decay", "size", "tone", "preDelay", "mix"}},
        {"reverb_advanced", "92558944-f0da-4d97-ab75-bed8b63abc31", "Advanced Reverb",
         "Algorithmic reverb with full common and advanced controls",
         {"character", "decay", "size", "mix", "damping", "preDelay", "tone", "width", "diffusion", "lowCut",
          "highCut", "modRate", "modDepth", "ducking", "drive"}},
        {"reverb_spring", "0df83b32-23d0-4530-a50e-e0824a5ccf01", "Spring Reverb",
         "Dedicated spring tank reverb with splashy drip and nonlinear drive", {"decay", "tone", "drive", "mix"}},
        {"reverb_ambient", "b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc", "Ambient Reverb",
         "Long, diffuse reverb with slow modulation and wide stereo bloom",
         {"decay", "space", "diffusion", "preDelay", "tone", "width", "modRate", "modDepth", "mix", "outputGain"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(registry.ResolveTypeId(c.alias), c.type) << c.alias;
        const auto definition = registry.GetDefinition(c.type);
        // ASSERT leaves the test here when the lookup fails, so the dereferences below do not run
        // on an empty result.
        ASSERT_TRUE(definition) << c.alias;
        // Comparing with a one-element vector means that an additional alias would fail the test
        // too.
        EXPECT_EQ(definition->aliases, std::vector<std::string>{c.alias});
        EXPECT_EQ(definition->name, c.name);
        EXPECT_EQ(definition->category, "reverb");
        EXPECT_EQ(definition->description, c.description);
        EXPECT_FALSE(definition->requiresResource);
        EXPECT_FALSE(definition->requiresTempo);
        EXPECT_TRUE(definition->resourceType.empty());
        EXPECT_EQ(KeysOf(*definition), c.keys) << c.alias;
        // The factory makes the effect the alias names.
        EXPECT_EQ(registry.CreateProcessor(c.alias)->GetTypeId(), c.alias);
    }
}

TEST_F(ReverbRegistrationTest, DescriptorDetails) {
    // A sample of descriptors rather than all of them, picked across the five effects with
    // differing units, groups and advanced flags.
    struct Case {
        const char* alias;
        const char* key;
        const char* name;
        double defaultValue;
        double min;
        double max;
        const char* unit;
        const char* group;
        bool advanced;
    };
    const Case cases[] = {
        {"reverb_room", "preDelay", "Pre Delay", 8.0, 0.0, 220.0, "ms", "", false},
        {"reverb_chamber", "decay", "Decay", 0.6, 0.0, 1.0, "amount", "", false},
        {"reverb_advanced", "width", "Width", 1.0, 0.0, 1.2, "amount", "Common", false},
        {"reverb_advanced", "highCut", "High Cut", 12000.0, 1000.0, 20000.0, "Hz", "Advanced", true},
        {"reverb_advanced", "modRate", "Mod Rate", 0.45, 0.02, 8.0, "Hz", "Advanced", true},
        {"reverb_spring", "drive", "Drive", 0.18, 0.0, 1.0, "amount", "spring", false},
        {"reverb_ambient", "preDelay", "Pre-Delay", 26.0, 0.0, 200.0, "ms", "space", false},
        {"reverb_ambient", "diffusion", "Diffusion", 0.4, 0.0, 1.0, "", "space", false},
        {"reverb_ambient", "outputGain", "Output", 0.0, -18.0, 12.0, "dB", "tone", true},
    };
    for (const auto& c : cases) {
        // Looks up by alias, where the test above used the type id; the registry has to accept
        // both.
        const auto definition = registry.GetDefinition(c.alias);
        ASSERT_TRUE(definition) << c.alias;
        // Points into `definition`, so it is valid only while that local lives, which is to the
        // end of this iteration. It stays null if the key is missing, and the ASSERT after the
        // search then stops the test.
        const ParameterDescriptor* found = nullptr;
        for (const auto& p : definition->parameters) {
            if (p.key == c.key) {
                found = &p;
            }
        }
        ASSERT_NE(found, nullptr) << c.alias << " " << c.key;
        EXPECT_EQ(found->name, c.name) << c.alias << " " << c.key;
        // Exact comparison of doubles holds as long as the registered values come unchanged from
        // the same decimal literals; a default computed with rounding could fail here.
        EXPECT_EQ(found->defaultValue, c.defaultValue) << c.alias << " " << c.key;
        EXPECT_EQ(found->min, c.min) << c.alias << " " << c.key;
        EXPECT_EQ(found->max, c.max) << c.alias << " " << c.key;
        EXPECT_EQ(found->unit, c.unit) << c.alias << " " << c.key;
        EXPECT_EQ(found->group, c.group) << c.alias << " " << c.key;
        EXPECT_EQ(found->advanced, c.advanced) << c.alias << " " << c.key;
        // A step of zero is expected for every row in the table; the `character` choice below is
        // the one that moves in whole steps.
        EXPECT_EQ(found->step, 0.0) << c.alias << " " << c.key;
    }
    const auto advanced = registry.GetDefinition("reverb_advanced");
    // Taking the front element relies on `character` being the first key, which the key list in
    // DefinitionsAndFactories pins down.
    const ParameterDescriptor& character = advanced->parameters.front();
    EXPECT_EQ(character.step, 1.0);
    EXPECT_EQ(character.unit, "enum");
    // The labels go with the whole-number step: three names for the three positions of the choice.
    EXPECT_EQ(character.labels, (std::vector<std::string>{"Room", "Chamber", "Spring"}));
}

// Each factory makes a fresh object; the three algorithmic entries keep their own character.
TEST_F(ReverbRegistrationTest, FactoriesMakeIndependentObjects) {
    // Both objects are alive at once, so a setting kept in shared storage would show up in the
    // second one after the first is changed.
    auto first = registry.CreateProcessor("reverb_advanced");
    auto second = registry.CreateProcessor("reverb_advanced");
    first->SetParameter("character", 2.0);
    EXPECT_EQ(first->GetParameter("character"), 2.0);
    EXPECT_EQ(second->GetParameter("character"), 0.0);
    // A new chamber processor reports its own starting decay of 0.42, not the 0.6 that its
    // descriptor lists as default, so creation alone does not apply descriptor defaults.
    EXPECT_EQ(registry.CreateProcessor("reverb_chamber")->GetParameter("decay"), 0.42);
}

} // namespace
} // namespace guitarfx
