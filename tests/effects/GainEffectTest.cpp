#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "effects/utility/GainEffect.h"
#include "engine/EffectRegistry.h"

namespace guitarfx {
namespace {

TEST(GainEffectTest, ScalesBothChannelsByTheGainInDecibels) {
    struct Case {
        const char* key;
        double gainDb;
        double stored;
        float factor;
    };
    // A value outside the descriptor's range is held to it; NaN takes the floor.
    const double infinity = std::numeric_limits<double>::infinity();
    for (const Case c : {Case{"gainDb", 0.0, 0.0, 1.0f}, Case{"gainDb", -24.0, -24.0, 0.063095734f},
                         Case{"gain", 24.0, 24.0, 15.848932f}, Case{"gainDb", 40.0, 24.0, 15.848932f},
                         Case{"gain", -6.0, -6.0, 0.50118723f}, Case{"gainDb", 1e30, 24.0, 15.848932f},
                         Case{"gainDb", infinity, 24.0, 15.848932f}, Case{"gainDb", -infinity, -24.0, 0.063095734f},
                         Case{"gainDb", std::numeric_limits<double>::quiet_NaN(), -24.0, 0.063095734f}}) {
        SCOPED_TRACE(c.gainDb);
        GainEffect gain;
        gain.Prepare(48000.0, 8);
        gain.SetParameter(c.key, c.gainDb);
        EXPECT_EQ(gain.GetParameter("gainDb"), c.stored);
        EXPECT_EQ(gain.GetParameter("gain"), c.stored);

        std::vector<float> left{0.5f, -0.25f, 1.0f, 0.0f}, right{-1.0f, 0.125f, 0.75f, 0.3f};
        std::vector<float> outLeft(4), outRight(4);
        const ChannelPair in{left.data(), right.data()};
        ChannelPair out{outLeft.data(), outRight.data()};
        gain.Process(&in, &out, 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(outLeft[i], c.factor * left[i]);
            EXPECT_FLOAT_EQ(outRight[i], c.factor * right[i]);
        }
        if (c.gainDb == 0.0) {
            EXPECT_EQ(outLeft, left) << "0 dB is an exact copy";
        }
    }
}

TEST(GainEffectTest, IgnoresOtherKeys) {
    GainEffect gain;
    gain.SetParameter("gainDb", 3.0);
    gain.SetParameter("level", 12.0);
    EXPECT_EQ(gain.GetParameter("level"), 0.0);
    EXPECT_EQ(gain.GetParameter("gainDb"), 3.0);
    EXPECT_EQ(gain.GetTypeId(), "gain");
    EXPECT_EQ(gain.GetCategory(), "utility");
    EXPECT_EQ(gain.GetLatencySamples(), 0);
}

TEST(GainEffectTest, AbsentChannelsAndEmptyBlocksAreNotTouched) {
    GainEffect gain;
    gain.SetParameter("gainDb", 6.0);
    std::vector<float> left{1.0f, 1.0f}, outLeft{7.0f, 7.0f}, outRight{7.0f, 7.0f};
    const ChannelPair mono{left.data(), nullptr};
    ChannelPair out{outLeft.data(), outRight.data()};
    gain.Process(&mono, &out, 0);
    EXPECT_EQ(outLeft, (std::vector<float>{7.0f, 7.0f})) << "no samples, nothing written";
    gain.Process(&mono, &out, 2);
    EXPECT_NE(outLeft[0], 7.0f);
    EXPECT_EQ(outRight, (std::vector<float>{7.0f, 7.0f})) << "a mono input leaves the right output as it was";
    gain.Process(nullptr, &out, 2);
    gain.Process(&mono, nullptr, 2);
}

TEST(GainEffectTest, RegistersItsDefinition) {
    RegisterGainEffect();
    auto& registry = EffectRegistry::Instance();
    const auto definition = registry.GetDefinition("gain");
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->type, kGainTypeKey);
    EXPECT_EQ(definition->name, "Gain");
    EXPECT_EQ(definition->category, "utility");
    EXPECT_EQ(definition->description, "Simple gain stage");
    EXPECT_FALSE(definition->requiresResource);
    EXPECT_FALSE(definition->requiresTempo);
    ASSERT_EQ(definition->parameters.size(), 1u);
    const auto& p = definition->parameters[0];
    EXPECT_EQ(p.key, "gainDb");
    EXPECT_EQ(p.name, "Gain");
    EXPECT_EQ(p.defaultValue, 0.0);
    EXPECT_EQ(p.min, -24.0);
    EXPECT_EQ(p.max, 24.0);
    EXPECT_EQ(p.unit, "dB");
    const auto processor = registry.CreateProcessor(kGainTypeKey);
    ASSERT_NE(processor, nullptr);
    EXPECT_EQ(processor->GetTypeId(), "gain");
    EXPECT_TRUE(processor->enabled);
    EXPECT_EQ(processor->sampleRate, 44100.0);
    EXPECT_EQ(processor->maxBlockSize, 512);
    registry.Unregister(kGainTypeKey);
}

} // namespace
} // namespace guitarfx
