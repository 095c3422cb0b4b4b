/*
 * Compares what seven effects publish in the effect registry with a table of expected values, and
 * checks that the processors the registry creates agree with it. ExpectedDefinitions builds the
 * table; the test walks it, runs an entry's registration function, fetches the definition by type
 * and creates a processor from the same type. Parameters are matched by position, so their order
 * is part of what is pinned. The registry is one shared object and keeps its registrations after
 * the loop, so the closing check runs with the doubler registered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effects/delay/DelayEffect.h"
#include "effects/delay/DoublerEffect.h"
#include "effects/modulation/AutoWahEffect.h"
#include "effects/modulation/ChorusEffect.h"
#include "effects/modulation/FlangerEffect.h"
#include "effects/modulation/PhaserEffect.h"
#include "effects/modulation/TremoloEffect.h"
#include "engine/EffectRegistry.h"

namespace guitarfx {
namespace {

// One expected parameter. Group, advanced flag, step and labels are not stored here: the test
// derives them from the key and the effect's type id, so a new enum parameter needs a change to
// those conditions as well as a row.
struct Row {
    std::string key;
    std::string name;
    double defaultValue;
    double min;
    double max;
    std::string unit;
};

// Holds two ids that differ in every entry: type is the key for registry lookups, typeId is what a
// created processor reports about itself. The digital delay, for instance, is registered under a
// UUID while its processor answers "delay_digital".
struct Expected {
    void (*registerFunction)();
    std::string type;
    // Compared as a whole vector, so order and count both matter; the doubler expects an empty
    // one.
    std::vector<std::string> aliases;
    std::string name;
    std::string category;
    std::string description;
    bool requiresTempo;
    std::string typeId;
    std::vector<Row> rows;
};

// This row and the next appear in the five entries with requiresTempo set; the auto-wah and the
// doubler have neither.
const Row kSyncMode{"syncMode", "Sync", 0.0, 0.0, 1.0, "enum"};
// With the step of 1.0 that the test expects, the range 0 to 14 gives fifteen positions; the
// default is position 4, counted from 0.
const Row kSyncDivision{"syncDivision", "Division", 4.0, 0.0, 14.0, "enum"};

// The rows of an entry must stand in the order in which the effect declares its parameters,
// because the test pairs them by index.
std::vector<Expected> ExpectedDefinitions() {
    return {
        {RegisterChorusEffect, "decdd132-029a-46a5-a362-edcde007a450", {"chorus"}, "Chorus", "modulation",
         "Modulated delay chorus", true, "chorus",
         {{"rate", "Rate", 0.5, 0.1, 10.0, "Hz"}, kSyncMode, kSyncDivision,
          {"depth", "Depth", 2.0, 0.0, 20.0, "ms"}, {"delay", "Delay", 15.0, 1.0, 30.0, "ms"},
          {"feedback", "Feedback", 0.1, 0.0, 0.95, "amount"}, {"mix", "Mix", 0.3, 0.0, 1.0, "amount"}}},
        {RegisterFlangerEffect, "1a3f3793-7e80-4e3d-ab7b-3ce3ce032fe7", {"flanger"}, "Flanger", "modulation",
         "Short modulated delay flanger", true, "flanger",
         {{"rate", "Rate", 0.25, 0.05, 5.0, "Hz"}, kSyncMode, kSyncDivision,
          {"depth", "Depth", 2.0, 0.0, 5.0, "ms"}, {"delay", "Delay", 1.0, 0.1, 5.0, "ms"},
          {"feedback", "Feedback", 0.2, 0.0, 0.85, "amount"}, {"mix", "Mix", 0.5, 0.0, 1.0, "amount"}}},
        {RegisterPhaserEffect, "3aa9dc81-31c2-40d5-9b1b-b0b9d1295e9b", {"phaser"}, "Phaser", "modulation",
         "Cascaded all-pass phaser", true, "phaser",
         {{"rate", "Rate", 0.4, 0.05, 8.0, "Hz"}, kSyncMode, kSyncDivision,
          {"depth", "Depth", 0.8, 0.0, 1.0, "amount"}, {"feedback", "Feedback", 0.3, 0.0, 0.95, "amount"},
          {"mix", "Mix", 0.5, 0.0, 1.0, "amount"}}},
        {RegisterTremoloEffect, "c9debb02-d7e7-43e3-8330-b387be46dcf4", {"tremolo"}, "Tremolo", "modulation",
         "Amplitude modulation tremolo", true, "tremolo",
         {{"rate", "Rate", 4.0, 0.1, 12.0, "Hz"}, kSyncMode, kSyncDivision,
          {"depth", "Depth", 0.7, 0.0, 1.0, "amount"}, {"shape", "Shape", 0.0, 0.0, 1.0, "amount"},
          {"mix", "Mix", 1.0, 0.0, 1.0, "amount"}}},
        {RegisterAutoWahEffect, "b06c6d84-01b3-4d0a-ad98-40eecb64438e", {"auto_wah"}, "Auto-Wah", "modulation",
         "Envelope-controlled bandpass filter", false, "auto_wah",
         {{"sensitivity", "Sensitivity", 0.6, 0.0, 1.0, "amount"},
          {"minFreq", "Min Freq", 300.0, 200.0, 1000.0, "Hz"},
          {"maxFreq", "Max Freq", 2800.0, 800.0, 5000.0, "Hz"},
          {"resonance", "Resonance", 2.5, 0.5, 10.0, "Q"}, {"mix", "Mix", 1.0, 0.0, 1.0, "amount"}}},
        {RegisterDelayEffect, "673d3e7a-e9ef-4c5d-a4c4-619dff3355ed", {"delay_digital"}, "Digital Delay", "delay",
         "Stereo digital delay with tone shaping, modulation, drive, and ducking", true, "delay_digital",
         {{"time", "Time", 300.0, 1.0, 2000.0, "ms"}, kSyncMode, kSyncDivision,
          {"feedback", "Feedback", 0.4, 0.0, 0.95, "amount"}, {"mix", "Mix", 0.3, 0.0, 1.0, "amount"},
          {"highCut", "High Cut", 8000.0, 200.0, 20000.0, "Hz"}, {"lowCut", "Low Cut", 20.0, 20.0, 5000.0, "Hz"},
          {"drive", "Drive", 0.0, 0.0, 1.0, "amount"}, {"stereoMode", "Stereo", 0.0, 0.0, 1.0, "enum"},
          {"spread", "Spread", 0.0, 0.0, 50.0, "ms"}, {"modRate", "Mod Rate", 0.0, 0.0, 10.0, "Hz"},
          {"modDepth", "Mod Depth", 0.0, 0.0, 20.0, "ms"}, {"ducking", "Ducking", 0.0, 0.0, 1.0, "amount"}}},
        {RegisterDoublerEffect, "778aaef4-40e3-4efa-8782-6a8bfa1d1661", {}, "Doubler", "delay",
         "Creates stereo width by mixing a delayed copy of the signal", false, "delay_doubler",
         {{"time", "Delay Time", 6.0, 0.0, 100.0, "ms"}, {"mix", "Mix", 0.3, 0.0, 1.0, "amount"}}},
    };
}

TEST(ModulationDelayDefinitionsTest, DefinitionsAndFactories) {
    auto& registry = EffectRegistry::Instance();
    for (const auto& expected : ExpectedDefinitions()) {
        // Registering here, before the lookup, keeps the test independent of whether other code
        // has already registered the effect.
        expected.registerFunction();
        const auto definition = registry.GetDefinition(expected.type);
        // Fatal because the definition is dereferenced right below. A failure ends the whole test,
        // so the effects after this one go unchecked.
        ASSERT_TRUE(definition) << expected.name;
        EXPECT_EQ(definition->type, expected.type);
        EXPECT_EQ(definition->aliases, expected.aliases) << expected.name;
        EXPECT_EQ(definition->name, expected.name);
        EXPECT_EQ(definition->category, expected.category) << expected.name;
        EXPECT_EQ(definition->description, expected.description) << expected.name;
        EXPECT_EQ(definition->requiresTempo, expected.requiresTempo) << expected.name;
        EXPECT_FALSE(definition->requiresResource);
        EXPECT_TRUE(definition->resourceType.empty());
        EXPECT_TRUE(definition->resourceFilterHint.empty());

        auto processor = registry.CreateProcessor(expected.type);
        ASSERT_NE(processor, nullptr);
        EXPECT_EQ(processor->GetTypeId(), expected.typeId);
        EXPECT_EQ(processor->GetCategory(), expected.category);
        EXPECT_EQ(processor->GetLatencySamples(), 0);

        // The loop indexes definition->parameters up to the expected row count, so a shorter list
        // has to stop the test here before it is read past its end.
        ASSERT_EQ(definition->parameters.size(), expected.rows.size()) << expected.name;
        for (std::size_t i = 0; i < expected.rows.size(); ++i) {
            const auto& actual = definition->parameters[i];
            const auto& row = expected.rows[i];
            const std::string where = expected.name + " " + row.key;
            EXPECT_EQ(actual.key, row.key) << where;
            EXPECT_EQ(actual.name, row.name) << where;
            EXPECT_EQ(actual.defaultValue, row.defaultValue) << where;
            EXPECT_EQ(actual.min, row.min) << where;
            EXPECT_EQ(actual.max, row.max) << where;
            EXPECT_EQ(actual.unit, row.unit) << where;
            const bool timing = row.key == "syncMode" || row.key == "syncDivision";
            EXPECT_EQ(actual.group, timing ? "timing" : "") << where;
            // The type id is part of the condition, so these four keys count as advanced for the
            // digital delay alone. Its other keys, such as highCut and drive, must not be flagged.
            const bool advanced = expected.typeId == "delay_digital" &&
                                  (row.key == "spread" || row.key == "modRate" || row.key == "modDepth" ||
                                   row.key == "ducking");
            EXPECT_EQ(actual.advanced, advanced) << where;
            // The keys picked out here are those whose rows carry the unit "enum": they move in
            // whole steps of 1.0, and a step of 0.0 is expected for the rest.
            const bool choice = timing || row.key == "stereoMode";
            EXPECT_EQ(actual.step, choice ? 1.0 : 0.0) << where;
            // The two sync lists are compared with the shared helper functions, so an edit to
            // those helpers does not fail here as long as the effects use them too. The stereo
            // labels are spelled out, which pins their text and order.
            if (row.key == "syncMode") {
                EXPECT_EQ(actual.labels, MakeSyncModeChoices());
            } else if (row.key == "syncDivision") {
                EXPECT_EQ(actual.labels, MakeTempoDivisionChoices());
            } else if (row.key == "stereoMode") {
                EXPECT_EQ(actual.labels, (std::vector<std::string>{"Normal", "Ping-Pong"}));
            } else {
                EXPECT_TRUE(actual.labels.empty()) << where;
            }
            // A fresh object starts at the descriptor's default, except the delay's feedback,
            // which the graph sets from the descriptor (0.4) over the object's own 0.3.
            const double initial = expected.typeId == "delay_digital" && row.key == "feedback" ? 0.3
                                                                                                : row.defaultValue;
            // EXPECT_FLOAT_EQ narrows both sides to float, so a setting held in single precision
            // passes: 0.7 kept as a float reads back as about 0.69999999, which an exact
            // comparison with the double would reject. The processor has had no setter call yet,
            // so this reads its initial state.
            EXPECT_FLOAT_EQ(processor->GetParameter(row.key), initial) << where;
        }
    }
    // The doubler's own type id is not an alias of it.
    EXPECT_EQ(registry.ResolveTypeId("delay_doubler"), "delay_doubler");
}

} // namespace
} // namespace guitarfx
