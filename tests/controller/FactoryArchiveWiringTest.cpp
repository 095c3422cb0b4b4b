/*
 * Starts a controller over a resource root holding one factory archive and checks what the import
 * leaves behind: resource files, library entries, presets, blends and folders, all under ids
 * scoped by the archive's name. Every start in a test runs over the same sandbox, so a later start
 * meets what an earlier one stored. Between starts the tests edit files, change the archive,
 * damage the import's state document or switch loading off, then look at the disk, the library
 * index and the replies to page messages.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PresetFile.h"
#include "storage/FileUtilities.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/storage/ZipBuilder.h"
#include "tests/support/FileText.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The preset refers to the resource and the blend by the ids used inside the archive, so scoping
// has to rewrite these references along with the ids: amp becomes metal-pack__amp wherever it is
// named. No preset uses room, which shows that a resource is imported for being listed.
const char* kMetalPack = R"({
  "presets": [
    {"id": "lead", "name": "Lead",
     "graph": {"nodes": [{"id": "amp1", "type": "ampNode",
                          "resources": [{"resourceType": "nam", "resourceId": "amp"}]},
                         {"id": "mix1", "type": "mixNode", "config": {"blendId": "b1"}}],
               "edges": []}}
  ],
  "resources": [{"id": "amp", "name": "Amp", "type": "nam", "fileName": "amp.nam", "hash": "abc"},
                {"id": "room", "name": "Room", "type": "ir", "fileName": "room.wav", "hash": "def"}],
  "blends": [{"id": "b1", "models": ["amp"]}],
  "presetFolders": [{"name": "Rock", "presetIds": ["lead"]}]
})";

// Start-ups of a controller whose resource root holds one factory archive.
class FactoryArchiveWiring : public ::testing::Test {
protected:
    // Runs before any Start, so the first start of every test already finds the archive.
    FactoryArchiveWiring() { WriteArchive(kMetalPack, "amp-bytes"); }

    // Writes to the same path each time, so a second call makes a changed version of the same
    // archive, not another archive. Only the document and the amp bytes can vary; the room bytes
    // stay the same.
    void WriteArchive(const std::string& document, const std::string& ampBytes) {
        const auto bytes = ZipBuilder()
                               .Add("presets.json", document)
                               .Add("resources/amp.nam", ampBytes)
                               .Add("resources/room.wav", "room-bytes")
                               .Build();
        // The leading part of this file name, metal-pack, is the key that prefixes the scoped ids
        // and names the content folder, so renaming the file changes the paths and ids expected
        // below.
        WriteFileText(FactoryFolder() / "metal-pack.tollhaven.presets", std::string(bytes.begin(), bytes.end()));
    }

    fs::path FactoryFolder() const { return sandbox.temp.Path() / "resource-root" / "presets" / "factory"; }
    fs::path IndexFile() const { return GetUserDataRoot() / "resources" / "indexes" / "resources-index.json"; }
    fs::path ResourceFile() const {
        return GetUserDataRoot() / "resources" / "content" / "factory-archives" / "metal-pack" / "amp.nam";
    }
    // The file is named after the scoped id and lies among the user's own presets, which is why
    // the import must be able to tell its files from theirs.
    fs::path PresetFile() const { return sandbox.UserPresets() / "metal-pack__lead.json"; }

    // The caller owns the controller. A test that ignores the result destroys it at once, which
    // leaves just the stored files for the next start.
    std::unique_ptr<PluginController> Start() {
        auto controller = std::make_unique<PluginController>(sandbox.host);
        controller->Initialize();
        sandbox.host.ClearPostedTexts();
        return controller;
    }

    // Returns the last reply, or null when there was none; reading a member of that null with at()
    // throws, so a missing reply fails the test.
    json Ask(PluginController& controller, const json& message) {
        sandbox.host.ClearPostedTexts();
        controller.HandleMessage(message.dump());
        const std::vector<json> replies = sandbox.host.Messages();
        return replies.empty() ? json() : replies.back();
    }

    // Keeps duplicates, so counting an id reveals a preset that is listed twice.
    std::vector<std::string> ListedIds(PluginController& controller) {
        std::vector<std::string> ids;
        const json list = Ask(controller, {{"type", "getPresetList"}});
        for (const json& entry : list.at("presets"))
            ids.push_back(entry.at("id"));
        return ids;
    }

    ControllerSandbox sandbox;
};

TEST_F(FactoryArchiveWiring, FirstStartWritesFilesLibraryEntriesScopedPresetsAndMappings) {
    const auto controller = Start();

    EXPECT_EQ(ReadFileText(ResourceFile()), "amp-bytes");
    EXPECT_TRUE(fs::exists(PresetFile()));
    // Both resources reach the library and its file, which the import writes once for the archive.
    const json file = json::parse(ReadFileText(IndexFile()));
    ASSERT_EQ(file.size(), 2u);
    // The archive lists amp first, yet its record is second in the file, so this position depends
    // on the order in which the index is written.
    EXPECT_EQ(file.at(1).at("id"), "metal-pack__amp");
    // Stored relative to the resources folder: the same file that ResourceFile names by its full
    // path.
    EXPECT_EQ(file.at(1).at("filePath"), "content/factory-archives/metal-pack/amp.nam");
    const auto entry = controller->GetResourceLibraryIndex().Find("nam", "metal-pack__amp");
    // Stops the test here if the entry is missing, since the lines below dereference it.
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->metadata.at("provider"), "factory-archives");
    EXPECT_EQ(entry->metadata.at("factoryArchiveKey"), "metal-pack");
    EXPECT_EQ(entry->metadata.at("originalId"), "amp");
    EXPECT_EQ(entry->description, "Bundled factory archive resource");

    // The archive's own id leads to the scoped preset, whose references follow the scoped ids.
    const json preset = Ask(*controller, {{"type", "getPresetById"}, {"presetId", "lead"}});
    ASSERT_EQ(preset.at("type"), "presetData");
    EXPECT_EQ(preset.at("preset").at("id"), "metal-pack__lead");
    EXPECT_EQ(preset.at("preset").at("category"), "Factory");
    const std::vector<std::string> ids = ListedIds(*controller);
    // Exactly one, although the preset comes from the archive and also has a file in the user's
    // folder.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "metal-pack__lead"), 1);

    // The archive's blend joins the list in memory but never the user's blend file.
    sandbox.host.ClearPostedTexts();
    controller->HandleMessage(R"({"type": "uiReady"})");
    // The state message with the blend list is read after a timer tick; at(0) throws if none was
    // posted.
    controller->ProcessTimerTick();
    const json blends = sandbox.host.MessagesOfType("state").at(0).at("blendLibrary");
    ASSERT_EQ(blends.size(), 1u);
    EXPECT_EQ(blends.at(0).at("models"), json::array({"metal-pack__amp"}));
    // Saving a blend of the user's own makes the blend file exist, so there is something to search
    // for the archive's blend.
    controller->HandleMessage(R"({"type": "saveBlendDefinition", "blend": {"id": "mine", "name": "Mine"}})");
    const json saved = json::parse(ReadFileText(GetUserDataRoot() / "blends" / "library.json"));
    EXPECT_EQ(saved.dump().find("metal-pack__b1"), std::string::npos);

    // Folder ids are scoped by the archive.
    const json folders = Ask(*controller, {{"type", "getPresetFolders"}}).at("folders");
    ASSERT_EQ(folders.size(), 1u);
    // The archive gives this folder a name but no id, so the id is built from a fixed prefix, the
    // archive's key and the name Rock.
    EXPECT_EQ(folders.at(0).at("id"), "factory-archive-folder::metal-pack::Rock");
    EXPECT_EQ(folders.at(0).at("presetIds"), json::array({"metal-pack__lead"}));
}

TEST_F(FactoryArchiveWiring, SecondStartRewritesNothingAndKeepsIds) {
    Start();
    // The user edits what the first start wrote; an unchanged archive leaves the edits alone.
    WriteFileText(ResourceFile(), "edited");
    // An unchanged write time shows that the index was not written again, which comparing contents
    // would miss if the same text were rewritten.
    const fs::file_time_type indexWritten = fs::last_write_time(IndexFile());
    const std::string presetText = ReadFileText(PresetFile());

    const auto again = Start();
    EXPECT_EQ(ReadFileText(ResourceFile()), "edited");
    EXPECT_EQ(ReadFileText(PresetFile()), presetText);
    EXPECT_EQ(fs::last_write_time(IndexFile()), indexWritten);
    EXPECT_TRUE(again->GetResourceLibraryIndex().Contains("ir", "metal-pack__room"));
    EXPECT_EQ(Ask(*again, {{"type", "getPresetById"}, {"presetId", "lead"}}).at("preset").at("id"), "metal-pack__lead");
}

// The page saves over a factory preset's id; the next start brings a changed archive. The user's
// preset stays as saved, and the import says so.
TEST_F(FactoryArchiveWiring, AChangedArchiveKeepsThePresetTheUserSaved) {
    {
        // The inner scope destroys this controller before the archive is changed and the next one
        // starts.
        const auto first = Start();
        const json lead = Ask(*first, {{"type", "getPresetById"}, {"presetId", "lead"}}).at("preset");
        EXPECT_EQ(Ask(*first, {{"type", "savePreset"}, {"presetId", "metal-pack__lead"}, {"name", "My Lead"}, {"preset", lead}})
                      .at("type"),
                  "presetSaved");
    }
    // Confirms that the save went to the very file the import had written; without that the next
    // start would have no user's version to keep.
    ASSERT_EQ(LoadPresetFile(PresetFile())->name, "My Lead");
    std::string changed = kMetalPack;
    // Six is the length of the name with its quotes. The search is case-sensitive, so it passes
    // over the id lead and changes only the preset's name.
    changed.replace(changed.find("\"Lead\""), 6, "\"Lead v2\"");
    WriteArchive(changed, "amp-v2");

    const auto again = Start();
    EXPECT_EQ(ReadFileText(ResourceFile()), "amp-v2") << "the archive's own files are updated";
    EXPECT_EQ(LoadPresetFile(PresetFile())->name, "My Lead");
    EXPECT_EQ(Ask(*again, {{"type", "getPresetById"}, {"presetId", "metal-pack__lead"}}).at("preset").at("name"),
              "My Lead");
    EXPECT_NE(ReadFileText(GetUserDataRoot() / "logs" / "session-log.txt")
                  .find("Factory preset archive kept the user's preset: " + PresetFile().string()),
              std::string::npos);
}

// The state document is lost (or damaged): the presets the import wrote keep their ids and are
// not listed a second time as user presets.
TEST_F(FactoryArchiveWiring, ALostOrDamagedStateKeepsTheImportedIds) {
    const fs::path state = GetPresetsDirectory() / "factory-archive-state.json";
    // One round removes the state file; the others overwrite it, first with text that is not JSON,
    // then with valid JSON that is an array. All rounds share one sandbox.
    for (const char* damage : {"", "{ broken", "[]"}) {
        SCOPED_TRACE(*damage == '\0' ? "lost" : damage);
        // Each round's damage therefore follows a complete start.
        Start();
        if (*damage == '\0')
            fs::remove(state);
        else
            WriteFileText(state, damage);
        const auto again = Start();
        // A file with this suffix would mean that the import took its own earlier preset for a
        // user's and wrote a second copy beside it.
        EXPECT_FALSE(fs::exists(sandbox.UserPresets() / "metal-pack__lead-2.json"));
        const std::vector<std::string> ids = ListedIds(*again);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "metal-pack__lead"), 1);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "metal-pack__lead-2"), 0);
        EXPECT_EQ(Ask(*again, {{"type", "getPresetById"}, {"presetId", "lead"}}).at("preset").at("id"),
                  "metal-pack__lead");
        if (*damage != '\0') {
            // The damaged text is set aside unchanged. Both damaged rounds use the same name, so
            // the later text must replace the earlier one.
            EXPECT_EQ(ReadFileText(fs::path(state.string() + ".corrupt")), damage);
        }
    }
}

TEST_F(FactoryArchiveWiring, LoadingOffKeepsRecordedPresetsOutAndWritesNothing) {
    Start();
    // With the stored resources gone, a file that reappears can only come from an import. The
    // preset file lies outside this folder and stays.
    fs::remove_all(GetUserDataRoot() / "resources");
    // Written between the starts, so the next controller finds the setting when it initializes.
    sandbox.WriteAppSettings({{"factoryPresets.archiveLoadingEnabled", false}});

    const auto off = Start();
    EXPECT_FALSE(fs::exists(ResourceFile()));
    EXPECT_FALSE(fs::exists(IndexFile()));
    EXPECT_EQ(off->GetResourceLibraryIndex().Size(), 0u);
    // The recorded id still marks its file in the user folder as an archive preset: neither listed
    // nor loadable, and the archive's own id no longer leads anywhere.
    const std::vector<std::string> ids = ListedIds(*off);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "metal-pack__lead"), 0);
    // The two refusals differ: the scoped id is still known but withheld, while the archive's own
    // id is not known at all.
    EXPECT_EQ(Ask(*off, {{"type", "getPresetById"}, {"presetId", "metal-pack__lead"}}).at("message"),
              "Preset unavailable");
    EXPECT_EQ(Ask(*off, {{"type", "getPresetById"}, {"presetId", "lead"}}).at("message"), "Preset not found");
    EXPECT_TRUE(Ask(*off, {{"type", "getPresetFolders"}}).at("folders").empty());
}

} // namespace
} // namespace guitarfx::testing
