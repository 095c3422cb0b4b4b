/*
 * Asks the controller for its effect catalogue, composite library and preset list through page
 * messages and checks the JSON that comes back. The catalogue tests register effect types or load
 * a composite file first and then look up single entries by type. The preset list test builds a
 * fresh sandbox and controller for each value of the archive setting, because settings and preset
 * files have to be on disk before the controller starts. Many checks compare whole objects or key
 * sets, so an extra member fails them just as a missing one does.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "engine/CompositeEffectDefinition.h"
#include "tests/controller/ControllerTestSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The fixture leaves out Initialize(), so a test that needs factory composites loads them itself.
// The sandbox is declared before the controller, which is built on its host and must be destroyed
// first.
class CataloguePublishers : public ::testing::Test {
protected:
    json Catalogue() {
        // Clearing first makes at(0) the answer to this request even when a test asks more than
        // once. If no answer comes, at(0) throws and the test fails.
        sandbox.host.ClearPostedTexts();
        controller.HandleMessage(R"({"type": "getEffectCatalog"})");
        return sandbox.host.MessagesOfType("effectCatalog").at(0).at("catalog");
    }
    static json Entry(const json& catalogue, const std::string& type) {
        // Returns a copy of the first entry with that type. With no match the result is a null
        // value, on which at() throws.
        for (const json& entry : catalogue) {
            if (entry.at("type") == type)
                return entry;
        }
        return nullptr;
    }
    // A set makes the comparison independent of member order, so a test can state exactly which
    // members an entry has.
    static std::set<std::string> Keys(const json& object) {
        std::set<std::string> keys;
        for (const auto& [key, value] : object.items())
            keys.insert(key);
        return keys;
    }

    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

TEST_F(CataloguePublishers, EntriesCarryConditionalMembersOnlyWhenSet) {
    EffectDefinition plain;
    plain.name = "Plain";
    plain.category = "utility";
    // The description, the tempo flag and the alias are set on purpose: the five keys expected
    // below do not include them, so they must stay out of the catalogue even when they have
    // values.
    plain.description = "not published";
    plain.requiresTempo = true;
    plain.aliases = {"plain-alias"};
    plain.parameters.push_back({.key = "level", .name = "Level", .defaultValue = 0.5, .min = 0.0, .max = 1.0});
    // Held in a named variable, so the type is still registered when the catalogue is built
    // further down.
    const ScopedEffectType plainType("zz-test-plain", plain);

    EffectDefinition full;
    full.name = "Full";
    full.category = "cab";
    full.requiresResource = true;
    full.resourceType = "ir";
    full.resourceFilterHint = {"*.wav"};
    // A range from 0 to 2 in steps of 1 gives three values, one for each label.
    full.parameters.push_back({.key = "mode", .name = "Mode", .defaultValue = 1.0, .min = 0.0, .max = 2.0,
                               .unit = "", .group = "Main", .advanced = true, .step = 1.0,
                               .labels = {"a", "b", "c"}});
    const ScopedEffectType fullType("zz-test-full", full);
    // Registered under the composite prefix but not put in the controller's composite library, so
    // the publisher finds a type without a definition to take exposed resources from.
    const ScopedEffectType strayComposite("composite:stray", plain);

    const json catalogue = Catalogue();
    const json plainEntry = Entry(catalogue, "zz-test-plain");
    // No resource type or filter hint was set, so those members are left out rather than sent
    // empty. "requiresResource" is sent even when it is false.
    EXPECT_EQ(Keys(plainEntry), (std::set<std::string>{"type", "name", "category", "requiresResource", "parameters"}));
    EXPECT_EQ(plainEntry.at("requiresResource"), false);
    // An empty unit is still published, while group, advanced, step and labels are missing because
    // this parameter does not set them. The next entry sets all four and carries them.
    EXPECT_EQ(plainEntry.at("parameters").at(0),
              json({{"key", "level"}, {"name", "Level"}, {"min", 0.0}, {"max", 1.0}, {"default", 0.5}, {"unit", ""}}));

    const json fullEntry = Entry(catalogue, "zz-test-full");
    EXPECT_EQ(fullEntry.at("resourceType"), "ir");
    EXPECT_EQ(fullEntry.at("resourceFilterHint"), json({"*.wav"}));
    EXPECT_EQ(fullEntry.at("parameters").at(0),
              json({{"key", "mode"}, {"name", "Mode"}, {"min", 0.0}, {"max", 2.0}, {"default", 1.0}, {"unit", ""},
                    {"group", "Main"}, {"advanced", true}, {"step", 1.0}, {"labels", {"a", "b", "c"}}}));

    // A composite type that the controller's library does not hold has no exposed resources.
    EXPECT_FALSE(Entry(catalogue, "composite:stray").contains("exposedResources"));
    // The built-in effects are all there.
    EXPECT_GT(catalogue.size(), 30u);
}

TEST_F(CataloguePublishers, CompositeLibraryAndExposedResources) {
    CompositeEffectDefinition composite;
    composite.id = "dual-cab";
    composite.name = "Dual Cab";
    composite.innerGraph.nodes.push_back({.id = "cab", .type = kGainTypeKey});
    // Both resources belong to one node and differ by index. Only the second is tied to a
    // parameter value, so the two together cover the published form with and without that pair.
    composite.exposedResources.push_back({.resourceId = "ir1", .displayName = "IR", .nodeId = "cab",
                                          .resourceType = "ir", .resourceIndex = 0, .allowBrowseFile = true});
    composite.exposedResources.push_back({.resourceId = "ir2", .displayName = "IR 2", .nodeId = "cab",
                                          .resourceType = "ir", .resourceIndex = 1, .allowBrowseFile = false,
                                          .parameterId = "blend", .parameterValue = 0.5});
    json document;
    to_json(document, composite);
    // This is where the controller looks for factory composites below the sandbox's resource root.
    // The file must be there before the load call.
    const fs::path folder = sandbox.temp / "resource-root" / "ui" / "assets" / "composites" / "factory";
    fs::create_directories(folder);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(folder / "dual-cab.json") << document.dump(2);
    controller.LoadFactoryCompositeDefinitions();

    controller.HandleMessage(R"({"type": "requestCompositeLibrary"})");
    // Nothing was cleared before the request, so a count of one also shows that loading the
    // definitions did not post a library by itself.
    const auto libraries = sandbox.host.MessagesOfType("compositeLibrary");
    ASSERT_EQ(libraries.size(), 1u);
    ASSERT_EQ(libraries[0].at("definitions").size(), 1u);
    EXPECT_EQ(libraries[0].at("definitions").at(0).at("id"), "dual-cab");

    // The effect type of a composite is the prefix "composite:" followed by its id.
    const json entry = Entry(Catalogue(), "composite:dual-cab");
    ASSERT_TRUE(entry.contains("exposedResources"));
    // The whole object is compared, so the first resource must not carry parameterId or
    // parameterValue at all. The second is checked just for those two.
    EXPECT_EQ(entry.at("exposedResources").at(0),
              json({{"resourceId", "ir1"}, {"displayName", "IR"}, {"nodeId", "cab"}, {"resourceType", "ir"},
                    {"resourceIndex", 0}, {"allowBrowseFile", true}}));
    EXPECT_EQ(entry.at("exposedResources").at(1).at("parameterId"), "blend");
    EXPECT_EQ(entry.at("exposedResources").at(1).at("parameterValue"), 0.5);
}

// Entries are compared as a multiset of id and source. "shared" lies in both folders and is
// expected once for each, and an id listed twice by mistake would be noticed, which a plain set
// would hide.
TEST(PresetList, FoldersAndArchivePresetsWithArchiveLoadingOnAndOff) {
    using Entries = std::multiset<std::pair<std::string, std::string>>; // id, source
    for (const bool archivesOn : {true, false}) {
        SCOPED_TRACE(archivesOn ? "archive loading on" : "archive loading off");
        ControllerSandbox sandbox;
        // The setting is written before the controller is built, so that Initialize() can read it.
        sandbox.WriteAppSettings({{"factoryPresets.archiveLoadingEnabled", archivesOn}});
        const fs::path factory = sandbox.temp / "resource-root" / "ui" / "presets" / "factory";
        WritePresetFile(factory, "f1", MakeChainPreset("f1", "Factory One"));
        WritePresetFile(factory, "shared", MakeChainPreset("shared", "Shared"));
        WritePresetFile(sandbox.UserPresets(), "u1", MakeChainPreset("u1", "User One"));
        WritePresetFile(sandbox.UserPresets(), "shared", MakeChainPreset("shared", "Shared"));
        // This id is also added as an archive preset below. The file counts as the user's copy of
        // it, and the list must then show the id once and not twice.
        WritePresetFile(sandbox.UserPresets(), "arch-1", MakeChainPreset("arch-1", "Archived One"));
        WritePresetFile(sandbox.UserPresets(), "legacy", MakeChainPreset("legacy", "Legacy"));
        // This file holds a valid preset and is still not expected in the list: the capital
        // extension keeps it out. The next one has the right extension but does not parse, and it
        // must not spoil the rest of the list.
        std::ofstream(sandbox.UserPresets() / "upper.JSON") << SerializePreset(MakeChainPreset("upper", "Upper"));
        std::ofstream(sandbox.UserPresets() / "broken.json") << "{ not a preset";

        PluginController controller(sandbox.host);
        controller.Initialize();
        controller.AddFactoryArchivePreset("arch-1", MakeChainPreset("arch-1", "Archived One"));
        controller.AddFactoryArchivePreset("arch-2", MakeChainPreset("arch-2", "Archived Two"));
        // A mapped id is published with the source "factory" although its file lies in the user
        // folder.
        controller.AddMappedFactoryPresetId("legacy");
        controller.HandleMessage(R"({"type": "getPresetList"})");

        const json presets = sandbox.host.MessagesOfType("presetList").at(0).at("presets");
        Entries entries;
        for (const json& preset : presets) {
            // Besides the id and source read here an entry has exactly two more members.
            EXPECT_EQ(preset.size(), 4u);
            entries.insert({preset.at("id").get<std::string>(), preset.at("source").get<std::string>()});
        }
        // These five are listed in both runs. With archive loading off "arch-1" is missing
        // although its file is in the user folder, so a user's copy of an archive preset follows
        // the setting too.
        Entries expected = {{"f1", "factory"}, {"shared", "factory"}, {"u1", "user"},
                            {"shared", "user"}, {"legacy", "factory"}};
        if (archivesOn) {
            expected.insert({"arch-1", "user"});
            // "arch-2" has no file and is known only from the archive, so it is published as a
            // factory preset. With it and "arch-1" the list has seven entries instead of five.
            expected.insert({"arch-2", "factory"});
        }
        EXPECT_EQ(entries, expected);
        // The factory folder first; archive presets that no folder listed last.
        EXPECT_EQ(presets.at(0).at("source"), "factory");
        if (archivesOn) {
            EXPECT_EQ(presets.back().at("id"), "arch-2");
        }
    }
}

} // namespace
} // namespace guitarfx::testing
