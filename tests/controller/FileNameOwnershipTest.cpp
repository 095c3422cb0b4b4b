/*
 * Runs one parameterised GoogleTest over a table of pairs of texts. SaveAt sends a text to a
 * PluginController as JSON messages and keeps the handle it gets back with the content expected
 * behind it. Depending on the row, the two saves share one controller or have a restart between
 * them. ExpectTwoAndRemoveFirst then works on a further controller started from the closing state,
 * so it sees what outlived the program and not what a controller still held in memory.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PathText.h"
#include "storage/CompositePresetFiles.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/FileText.h"

// Two texts the user or the page gives never share a file: each keeps its own bytes and its own
// record, also across a restart, and removing one leaves the other whole.

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The messages are JSON text, and nlohmann's dump() throws on a string that is not valid UTF-8, so
// raw WAV bytes have to travel encoded.
std::string Base64(const std::string& bytes) { return EncodeBase64({bytes.begin(), bytes.end()}); }

// A one-sample impulse response; `level` tells the files apart.
std::string Impulse(std::uint16_t level) {
    WavBytes wav;
    wav.Riff().Fmt(1, 1, 48000, 16).Data(2).U16(level);
    return {wav.bytes.begin(), wav.bytes.end()};
}

// The route a text takes to a file name. SetUpById sends the id itself, SetUpByName sends only a
// name and takes the id from the reply. For PreviewKept the text is the temporary id of a preview
// that is then saved.
enum class Place { Pack, LocalSave, SetUpById, SetUpByName, PreviewKept };

// What one save left: the handle the page holds (a pack's path, a record's or set-up's id) and
// what it must still find there.
struct Saved {
    std::string handle;
    std::string content;
};

// Earlier posts are cleared first, so an old answer cannot be taken for this one. The first
// message that is not one of the three skipped types counts as the answer.
json Send(PluginController& controller, FakePluginHost& host, const json& message) {
    host.ClearPostedTexts();
    controller.HandleMessage(message.dump());
    for (const json& reply : host.Messages()) {
        const std::string type = reply.value("type", std::string());
        if (type != "state" && type != "compositePresetList" && type != "resourceLibraryUpdated")
            return reply;
    }
    // An empty object, not null: value() on it yields the default, so a caller's check of the type
    // fails with a message, where value() on null would throw.
    return json::object();
}

// One save of `text` at the place, `content` telling it apart.
Saved SaveAt(Place place, PluginController& controller, FakePluginHost& host, const std::string& text,
             const std::string& content) {
    switch (place) {
    case Place::Pack: {
        const json reply = Send(controller, host,
                                {{"type", "importToneSharingPack"}, {"packId", "1"}, {"fileName", text}, {"data", Base64(content)}});
        EXPECT_EQ(reply.value("type", ""), "toneSharingPackImported") << reply.dump();
        return {reply.value("path", ""), content};
    }
    case Place::LocalSave: {
        // The sample follows from the label: "First" gives 5 * 7 + 70 = 105 and "Second" gives 6 *
        // 7 + 83 = 125, so the two files differ in their bytes and a mix-up shows when they are
        // read back.
        const std::string bytes = Impulse(static_cast<std::uint16_t>(content.size() * 7 + content.front()));
        const json reply = Send(controller, host,
                                {{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"fileName", text},
                                 {"data", Base64(bytes)}});
        EXPECT_EQ(reply.value("type", ""), "resourceImported") << reply.dump();
        return {reply.value("id", ""), bytes};
    }
    case Place::SetUpById:
    case Place::SetUpByName: {
        if (controller.GetMixer().GetActivePresetIds().empty()) {
            EXPECT_TRUE(controller.AddActivePresetById("a"));
        }
        // The label goes into the field that does not name the set-up: the name when an id is
        // given, the description when only a name is. ExpectTwoAndRemoveFirst reads it back from
        // there.
        const json message = place == Place::SetUpById
                                 ? json{{"type", "saveCompositePreset"}, {"id", text}, {"name", content}}
                                 : json{{"type", "saveCompositePreset"}, {"name", text}, {"description", content}};
        const json reply = Send(controller, host, message);
        EXPECT_EQ(reply.value("type", ""), "compositePresetSaved") << reply.dump();
        return {reply.value("id", ""), content};
    }
    case Place::PreviewKept: {
        const std::string bytes = Impulse(static_cast<std::uint16_t>(content.size() * 7 + content.front()));
        Send(controller, host,
             {{"type", "previewRemoteResource"}, {"resourceType", "ir"}, {"tempResourceId", text}, {"data", Base64(bytes)}});
        // The preview's own file is what gets saved, by path and without data in the message. The
        // preview is cancelled only after that, since the save needs the file to be there still.
        const fs::path file = controller.GetRemoteResourcePreview().File();
        EXPECT_FALSE(file.empty());
        const json reply = Send(controller, host,
                                {{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"filePath", PathToUtf8(file)}});
        Send(controller, host, {{"type", "cancelPreviewResource"}});
        EXPECT_EQ(reply.value("type", ""), "resourceImported") << reply.dump();
        return {reply.value("id", ""), bytes};
    }
    }
    return {};
}

std::optional<CompositePreset> StoredSetUp(const fs::path& folder, const std::string& id) {
    for (CompositePreset& setup : ListCompositePresets(folder)) {
        if (setup.id == id)
            return setup;
    }
    return std::nullopt;
}

// Both saves are there as two: two files, two records, each with its own content; then the first
// is removed (where the page can remove one) and the second stays whole.
void ExpectTwoAndRemoveFirst(Place place, PluginController& controller, FakePluginHost& host, const fs::path& userData,
                             const Saved& first, const Saved& second) {
    switch (place) {
    case Place::Pack: {
        // With equal handles the checks after this would read one file twice, so ASSERT_NE ends
        // the function here. It can be used only because the function returns void.
        ASSERT_NE(first.handle, second.handle);
        EXPECT_EQ(ReadFileText(PathFromUtf8(first.handle)), first.content);
        EXPECT_EQ(ReadFileText(PathFromUtf8(second.handle)), second.content);
        const json reply = Send(controller, host, {{"type", "deleteImportedToneSharingPack"}, {"path", first.handle}});
        EXPECT_EQ(reply.value("type", ""), "toneSharingPackDeleted") << reply.dump();
        EXPECT_FALSE(fs::exists(PathFromUtf8(first.handle)));
        EXPECT_EQ(ReadFileText(PathFromUtf8(second.handle)), second.content);
        return;
    }
    case Place::LocalSave:
    case Place::PreviewKept: {
        const std::vector<ResourceLibraryEntry> records = controller.GetResourceLibraryIndex().ListByType("ir");
        ASSERT_EQ(records.size(), 2u);
        ASSERT_NE(first.handle, second.handle);
        for (const Saved* saved : {&first, &second}) {
            const std::optional<ResourceLibraryEntry> record = controller.GetResourceLibraryIndex().Find("ir", saved->handle);
            ASSERT_TRUE(record) << saved->handle;
            EXPECT_EQ(ReadFileText(record->filePath), saved->content) << saved->handle;
        }
        // Two ids could still point at one file, hence the separate look at the paths.
        EXPECT_NE(records[0].filePath, records[1].filePath);
        return;
    }
    case Place::SetUpById:
    case Place::SetUpByName: {
        const fs::path folder = GetCompositePresetsFolder(userData);
        ASSERT_NE(first.handle, second.handle);
        std::size_t files = 0;
        // Counts set-up files by their ending, so other entries in the folder do not matter. A
        // single file would mean that the second save overwrote the first.
        for (const auto& entry : fs::directory_iterator(folder))
            files += entry.path().filename().string().ends_with(".composite.json") ? 1 : 0;
        EXPECT_EQ(files, 2u);
        const auto label = [&](const std::optional<CompositePreset>& setup) {
            return !setup ? std::string("<none>") : place == Place::SetUpById ? setup->name : setup->description;
        };
        EXPECT_EQ(label(StoredSetUp(folder, first.handle)), first.content);
        EXPECT_EQ(label(StoredSetUp(folder, second.handle)), second.content);
        const json loaded = Send(controller, host, {{"type", "loadCompositePreset"}, {"id", second.handle}});
        EXPECT_EQ(loaded.value("type", ""), "compositePresetLoaded") << loaded.dump();

        controller.HandleMessage(json{{"type", "removeCompositePreset"}, {"id", first.handle}}.dump());
        EXPECT_FALSE(StoredSetUp(folder, first.handle));
        EXPECT_EQ(label(StoredSetUp(folder, second.handle)), second.content);
        const json again = Send(controller, host, {{"type", "loadCompositePreset"}, {"id", second.handle}});
        EXPECT_EQ(again.value("type", ""), "compositePresetLoaded") << again.dump();
        return;
    }
    }
}

struct NameCase {
    const char* name;
    Place place;
    std::string first;
    std::string second;
    bool restartBetween = false;

    // GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
    // failing row would be shown as raw bytes.
    friend void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }
};

// With "1.zip" or "2.zip" appended the names are 245 characters long and differ first at character
// 241, so names cut to 240 or fewer would be the same. It stands above the table because these
// objects are initialised in the order of their definition.
const std::string kLong(240, 'a');

// The row names become part of the GoogleTest names, so they must be unique and made of letters,
// digits or underscores.
const NameCase kNameCases[] = {
    // "my pack.zip" is stored as my_pack-bdbc24cb200712ad.zip; the second name is that file's name.
    {"PackNamedLikeAnotherPacksCleanedForm", Place::Pack, "my pack.zip", "my_pack-bdbc24cb200712ad.zip"},
    {"PackNamedLikeAnotherPacksCleanedFormAfterARestart", Place::Pack, "my pack.zip", "my_pack-bdbc24cb200712ad.zip", true},
    {"PacksOfOneLetterEach", Place::Pack, "Ä.zip", "Ö.zip"},
    {"PacksInOtherScripts", Place::Pack, "ギター.zip", "гитара.zip"},
    {"PacksWhoseSpaceAndUnderscoreCleanAlike", Place::Pack, "a b.zip", "a_b.zip"},
    {"PacksWithLongNames", Place::Pack, kLong + "1.zip", kLong + "2.zip"},
    {"LocalSaveNamedLikeAnotherSavesCleanedForm", Place::LocalSave, "my cab.wav", "my_cab-ea539cbcd5290035.wav"},
    {"LocalSaveNamedLikeAnotherSavesCleanedFormAfterARestart", Place::LocalSave, "my cab.wav",
     "my_cab-ea539cbcd5290035.wav", true},
    {"LocalSavesInOtherScripts", Place::LocalSave, "Ä.wav", "日本.wav"},
    {"LocalSavesWithLongNames", Place::LocalSave, kLong + "1.wav", kLong + "2.wav"},
    {"SetUpIdsOfOneLetterEach", Place::SetUpById, "Ä", "Ö"},
    {"SetUpIdsWhoseSpaceAndUnderscoreCleanAlike", Place::SetUpById, "a b", "a_b"},
    {"SetUpIdsWhoseSpaceAndUnderscoreCleanAlikeAfterARestart", Place::SetUpById, "a_b", "a b", true},
    {"SetUpIdNamedLikeAnotherIdsCleanedForm", Place::SetUpById, "a b", "a_b-e63f991904833892"},
    {"SetUpIdsInOtherScripts", Place::SetUpById, "ギター", "гитара"},
    {"SetUpIdsThatAreLong", Place::SetUpById, kLong + "1", kLong + "2"},
    {"SetUpsWithLongNamesAndNoId", Place::SetUpByName, kLong, std::string(240, 'b')},
    {"PreviewsKeptInTwoRunsFromTheSameId", Place::PreviewKept, "", "", true},
    {"PreviewsKeptInTwoRunsFromOneNamedId", Place::PreviewKept, "page-ir", "page-ir", true},
};

class FileNameOwnership : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNameOwnership, TwoTextsKeepTwoFilesAndTwoRecords) {
    const NameCase& c = GetParam();
    ControllerSandbox sandbox;
    WritePresetFile(sandbox.UserPresets(), "a", MakeChainPreset("a", "A"));
    const fs::path userData = sandbox.temp.Path() / "Tollhaven Guitar";
    Saved first;
    Saved second;
    std::string state = RunUntilClose(sandbox.host, [&](PluginController& controller) {
        first = SaveAt(c.place, controller, sandbox.host, c.first, "First");
        if (!c.restartBetween)
            second = SaveAt(c.place, controller, sandbox.host, c.second, "Second");
    });
    if (c.restartBetween) {
        // The state is taken again inside this block, because the final start has to follow from
        // the second save as well. `run` is destroyed at the closing brace, before `last` is built
        // on the same host.
        NextStartOf run(sandbox.host, state);
        second = SaveAt(c.place, run.controller, sandbox.host, c.second, "Second");
        state = run.controller.GetState();
    }
    NextStartOf last(sandbox.host, state);
    ExpectTwoAndRemoveFirst(c.place, last.controller, sandbox.host, userData, first, second);
}

INSTANTIATE_TEST_SUITE_P(NameCases, FileNameOwnership, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace guitarfx::testing
