/*
 * Exercises the dynamics effects through the registry alone: alias lookup, descriptors, and the
 * processors built from them. The suite registers the effects once, before its first test, and the
 * tests share that one registry while creating their own processors. The first two tests hold
 * descriptors against a fixed table and against how a processor stores its parameters. The last
 * two push audio block by block through a single gate and through a chain of four nodes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/EffectRegistry.h"
#include "nam/RegisterAllEffects.h"

namespace guitarfx {
namespace {

class DynamicsEffectsRegistryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterAllEffects(); }
    // Initialised for each test's fixture object, which is built after SetUpTestSuite has run, so
    // the effects are registered by the time a test body uses it.
    EffectRegistry& registry = EffectRegistry::Instance();
};

TEST_F(DynamicsEffectsRegistryTest, AliasesReachTheirDefinitionsAndClasses) {
    // alias is the name looked up, key the id it must resolve to, and typeId what the built
    // processor reports. The processor reports the readable name, not the key.
    struct Case {
        const char* alias;
        const char* key;
        const char* typeId;
        const char* name;
        const char* description;
        std::vector<std::string> parameterKeys;
    };
    // Five rows cover four effects, because dynamics_gate and gate_noise lead to the same
    // definition.
    const Case cases[] = {
        {"dynamics_gate", "e8388de1-d262-4123-a123-8dbc56f657bc", "dynamics_gate", "Noise Gate",
         "Simple noise gate", {"thresholdDb", "attackMs", "releaseMs"}},
        {"gate_noise", "e8388de1-d262-4123-a123-8dbc56f657bc", "dynamics_gate", "Noise Gate",
         "Simple noise gate", {"thresholdDb", "attackMs", "releaseMs"}},
        {"compressor_vca", "72af3541-2408-4a5c-a2dc-ba164f17eac9", "compressor_vca", "VCA Compressor",
         "Clean, precise VCA-style compressor",
         {"threshold", "ratio", "attack", "release", "knee", "makeup", "mix", "softClip"}},
        {"compressor_opto", "9651c79e-6530-4c23-9150-aa4c0ff2f1d8", "compressor_opto", "Opto Compressor",
         "Smooth optical-style compressor", {"threshold", "ratio", "attack", "release", "makeup", "mix", "softClip"}},
        {"limiter_brickwall", "f4094126-b5de-4c5d-8d05-d56bd8c312d1", "limiter_brickwall", "Brickwall Limiter",
         "Instant-attack limiter with adjustable ceiling", {"ceiling", "release", "softClip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(registry.ResolveTypeId(c.alias), c.key);
        const auto definition = registry.GetDefinition(c.alias);
        // The lines below dereference the definition, so a failed lookup has to end the test here.
        ASSERT_TRUE(definition);
        EXPECT_EQ(definition->type, c.key);
        EXPECT_EQ(definition->name, c.name);
        EXPECT_EQ(definition->category, "dynamics");
        EXPECT_EQ(definition->description, c.description);
        EXPECT_FALSE(definition->requiresResource);
        EXPECT_FALSE(definition->requiresTempo);
        EXPECT_TRUE(definition->resourceType.empty());
        EXPECT_TRUE(definition->resourceFilterHint.empty());
        // Collected in descriptor order, so the comparison after the loop checks the order of the
        // parameters as well as their names.
        std::vector<std::string> keys;
        for (const auto& parameter : definition->parameters) {
            keys.push_back(parameter.key);
            // Only the soft clip is an advanced control, in the "Output" group.
            const bool softClip = parameter.key == "softClip";
            EXPECT_EQ(parameter.advanced, softClip) << parameter.key;
            EXPECT_EQ(parameter.group, softClip ? "Output" : "") << parameter.key;
            EXPECT_EQ(parameter.step, 0.0) << parameter.key;
            EXPECT_TRUE(parameter.labels.empty()) << parameter.key;
        }
        EXPECT_EQ(keys, c.parameterKeys);
        // Either id must build the same class, so both the alias and the key go through
        // CreateProcessor.
        for (const std::string id : {c.alias, c.key}) {
            const auto processor = registry.CreateProcessor(id);
            ASSERT_NE(processor, nullptr);
            EXPECT_EQ(processor->GetTypeId(), c.typeId);
            EXPECT_EQ(processor->GetCategory(), "dynamics");
        }
    }
    const auto gate = registry.GetDefinition("gate_noise");
    // Asking by the second alias returns the shared definition, which lists both names; the vector
    // comparison also fixes their order.
    EXPECT_EQ(gate->aliases, (std::vector<std::string>{"dynamics_gate", "gate_noise"}));
    // This counts definitions, not aliases, so another effect registered in the category changes
    // the number.
    EXPECT_EQ(registry.GetDefinitionsByCategory("dynamics").size(), 4u);
}

TEST_F(DynamicsEffectsRegistryTest, NewProcessorsStartAtTheDescriptorDefaultsAndHonourTheRanges) {
    for (const char* alias : {"dynamics_gate", "compressor_vca", "compressor_opto", "limiter_brickwall"}) {
        const auto definition = registry.GetDefinition(alias);
        ASSERT_TRUE(definition);
        for (const auto& parameter : definition->parameters) {
            SCOPED_TRACE(std::string(alias) + " " + parameter.key);
            // Each parameter gets a fresh processor, so the default read next cannot be disturbed
            // by the values set for the parameter before it.
            auto processor = registry.CreateProcessor(alias);
            EXPECT_FLOAT_EQ(processor->GetParameter(parameter.key), parameter.defaultValue);
            processor->SetParameter(parameter.key, parameter.max);
            EXPECT_FLOAT_EQ(processor->GetParameter(parameter.key), parameter.max);
            processor->SetParameter(parameter.key, parameter.min);
            EXPECT_FLOAT_EQ(processor->GetParameter(parameter.key), parameter.min);
            if (std::string(alias) != "dynamics_gate") { // the gate applies lower bounds only
                processor->SetParameter(parameter.key, parameter.max + 100.0);
                EXPECT_FLOAT_EQ(processor->GetParameter(parameter.key), parameter.max);
            }
            // A value 100 below the minimum must read back as the minimum, except for the gate's
            // threshold, which is stored as given.
            processor->SetParameter(parameter.key, parameter.min - 100.0);
            const double lowest = std::string(alias) == "dynamics_gate" && parameter.key == "thresholdDb"
                                      ? parameter.min - 100.0 // no bound on the gate's threshold
                                      : parameter.min;
            EXPECT_FLOAT_EQ(processor->GetParameter(parameter.key), lowest);
        }
    }
}

TEST_F(DynamicsEffectsRegistryTest, GlobalGateTakesItsNodeValuesThenTheShortKeys) {
    // The pre-chain's gate node carries the long keys; the global-chain setters send the short
    // ones, hold included. Both reach the same settings, whichever comes last wins.
    auto gate = registry.CreateProcessor("e8388de1-d262-4123-a123-8dbc56f657bc");
    const auto definition = registry.GetDefinition("dynamics_gate");
    ASSERT_TRUE(definition);
    // The defaults go in first under the long keys, so the short keys below have to override
    // values that are already set.
    for (const auto& parameter : definition->parameters) {
        gate->SetParameter(parameter.key, parameter.defaultValue);
    }
    gate->SetParameter("threshold", -40.0);
    gate->SetParameter("attack", 0.1);
    gate->SetParameter("hold", 10.0);
    gate->SetParameter("release", 1.0);
    // Written under the short names and read back under the long ones. The hold is readable as
    // holdMs although the descriptor does not list it among its parameters.
    EXPECT_EQ(gate->GetParameter("thresholdDb"), -40.0);
    EXPECT_EQ(gate->GetParameter("holdMs"), 10.0);
    EXPECT_EQ(gate->GetParameter("releaseMs"), 1.0);

    gate->Prepare(48000.0, 256);
    // 1e-4 is -80 dB, below the -40 dB threshold, and 0.5 is about -6 dB, above it. The first 256
    // samples therefore open the gate and the rest give it a reason to close, while staying
    // non-zero so that a shut gate can be told from an open one.
    std::vector<float> left(4096, 1e-4f);
    std::fill_n(left.begin(), 256, 0.5f);
    std::vector<float> right(left);
    std::vector<float> outLeft(left.size());
    std::vector<float> outRight(left.size());
    for (int start = 0; start < 4096; start += 256) {
        ChannelPair input{left.data() + start, right.data() + start};
        ChannelPair output{outLeft.data() + start, outRight.data() + start};
        gate->Process(&input, &output, 256);
    }
    // Open through the loud part, the envelope's fall (about 190 samples at 1 ms) and the
    // 480-sample hold; shut long before the default 50 ms hold would have ended.
    EXPECT_EQ(outLeft[255], 0.5f);
    EXPECT_EQ(outLeft[256 + 480], 1e-4f);
    // Sample 1100 comes 844 samples after the loud part, past 190 + 480 = 670. A 50 ms hold would
    // last 2400 samples and still pass the signal here.
    EXPECT_EQ(outLeft[1100], 0.0f);
    EXPECT_EQ(outRight[1100], 0.0f);
}

TEST_F(DynamicsEffectsRegistryTest, AChainOfDynamicsNodesEndsUnderTheLimiterCeiling) {
    // Gate, VCA compressor with make-up, then the limiter, each made by its alias and run block
    // by block as a graph would run them.
    std::vector<std::unique_ptr<EffectProcessor>> chain;
    // The order in the vector is the signal order, and the indexes below rely on it: 1 is the VCA
    // compressor, 2 the opto compressor and 3 the limiter.
    for (const char* alias : {"gate_noise", "compressor_vca", "compressor_opto", "limiter_brickwall"}) {
        chain.push_back(registry.CreateProcessor(alias));
        chain.back()->Prepare(44100.0, 128);
    }
    chain[1]->SetParameter("makeup", 24.0);
    chain[2]->SetParameter("makeup", 12.0);
    chain[3]->SetParameter("ceiling", -1.0);

    const int length = 44100;
    std::vector<float> a(length);
    std::vector<float> b(length);
    for (int i = 0; i < length; ++i) {
        // The first 22050 samples have an amplitude of 0.9 and the rest 0.02, so the chain meets a
        // loud passage, a sudden drop and a quiet one.
        a[i] = std::sin(i * 0.03f) * (i < length / 2 ? 0.9f : 0.02f);
    }
    // a and c are the left and right inputs, b and d the matching outputs.
    std::vector<float> c(a);
    std::vector<float> d(a);
    for (auto& node : chain) {
        for (int start = 0; start < length; start += 128) {
            // 44100 is 344 blocks of 128 plus 68 samples, so the last call is shorter than the
            // prepared block size.
            const int count = std::min(128, length - start);
            ChannelPair input{a.data() + start, c.data() + start};
            ChannelPair output{b.data() + start, d.data() + start};
            node->Process(&input, &output, count);
        }
        // The output of this node becomes the input of the next. After the last swap the final
        // signal is in a and c, which is where the peak is read.
        std::swap(a, b);
        std::swap(c, d);
    }
    // The -1 dB ceiling as an amplitude: 10^(-1/20) is about 0.891.
    const float ceiling = static_cast<float>(std::pow(10.0, -0.05));
    float loudest = 0.0f;
    for (int i = 0; i < length; ++i) {
        loudest = std::max({loudest, std::fabs(a[i]), std::fabs(c[i])});
    }
    EXPECT_LE(loudest, ceiling);
    EXPECT_GT(loudest, 0.9f * ceiling); // 36 dB of make-up drives it into the limiter
}

} // namespace
} // namespace guitarfx
