/*
 * Checks the settings document from loading and saving to the functions that read single values
 * from it. A load gives usable settings in each case tested, together with a state that tells why
 * defaults were used and, for a bad file, where its copy was put. The main promise tested is that
 * a save does not destroy what the user had: the bad content is copied aside during the load,
 * before a save can replace it. The readers are tested on JSON values in memory and must put up
 * with wrong types.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "storage/AppSettings.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileText;
using testing::WriteFileText;
using nlohmann::json;
using State = LoadedJsonDocument::State;

// What a load returns when nothing usable is stored. The other settings are left out here, and
// their defaults come from the reader functions.
json Defaults() { return json{{"jam.youtubeApiKey", ""}}; }

// The paths of one test in a fresh temporary folder. temp must stay the first member, since the
// paths are built from it and members are initialised in order of declaration. The second and
// third path are the names that loading and saving are expected to derive from the document's own.
struct SettingsFolder {
    testing::TempFolder temp;
    fs::path document = temp / "settings" / "app.json";
    fs::path corrupt = temp / "settings" / "app.json.corrupt";
    fs::path temporary = temp / "settings" / "app.json.tmp";
};

TEST(AppSettingsTest, MissingFileGivesDefaultsAndWritesNothing) {
    SettingsFolder folder;
    ::testing::internal::CaptureStdout();
    const AppSettingsLoad load = LoadAppSettingsDocument(folder.document);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(load.state, State::Missing);
    EXPECT_EQ(load.settings, Defaults());
    EXPECT_NE(out.find("[Plugin] No settings file found at " + folder.document.string() + ", using defaults"),
              std::string::npos);
    // Checks the parent folder, not just the file, so a load that prepares the folder in advance
    // would fail too.
    EXPECT_FALSE(fs::exists(folder.temp / "settings")) << "the first save creates the document";

    // The loaded defaults hold none of these settings, so the values come from each reader's own
    // fallback.
    EXPECT_TRUE(ReadSignalDiagnosticsEnabled(load.settings));
    EXPECT_TRUE(ReadInterfaceCalibrationSettings(load.settings).enabled);
    EXPECT_EQ(ReadInterfaceCalibrationSettings(load.settings).referenceDbu, 12.0);
    EXPECT_EQ(BuildUiSettings(load.settings), json::object());
    EXPECT_TRUE(ReadFactoryArchiveLoadingEnabled(load.settings));
}

TEST(AppSettingsTest, DamagedFileIsCopiedAsideThenReplacedByTheNextSave) {
    // An empty file, an object cut off in the middle, text after a complete document, and a
    // comment, which strict JSON does not allow.
    for (const std::string damaged : {"", "{\"theme\": \"light\",", "{} trailing", "// note\n{}"}) {
        SCOPED_TRACE(damaged);
        SettingsFolder folder;
        WriteFileText(folder.document, damaged);
        ::testing::internal::CaptureStderr();
        const AppSettingsLoad load = LoadAppSettingsDocument(folder.document);
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(load.state, State::Unparseable);
        EXPECT_EQ(load.settings, Defaults());
        EXPECT_EQ(load.setAside, folder.corrupt);
        EXPECT_EQ(ReadFileText(folder.corrupt), damaged);
        // The load copies the file and does not move it, so the document and its copy hold the
        // same bytes until a save.
        EXPECT_EQ(ReadFileText(folder.document), damaged) << "the damaged file stays until the next save";
        EXPECT_NE(err.find("[Plugin] Failed to parse settings: "), std::string::npos);
        EXPECT_NE(err.find("[Plugin] Corrupt settings backed up to " + folder.corrupt.string()), std::string::npos);

        ASSERT_TRUE(SaveAppSettingsDocument(folder.document, load.settings));
        EXPECT_EQ(json::parse(ReadFileText(folder.document)), Defaults());
        // The save replaces the document alone; the copy made by the load must outlast it.
        EXPECT_EQ(ReadFileText(folder.corrupt), damaged);
    }
}

// Valid JSON that is not an object holds no settings the program can read, but it is what the
// user's file holds: kept aside like a damaged one before the next save replaces it.
TEST(AppSettingsTest, ADocumentThatIsNotAnObjectIsSetAsideLikeADamagedOne) {
    for (const std::string document : {"[1, 2]", "42", "\"text\"", "null", "true"}) {
        SCOPED_TRACE(document);
        SettingsFolder folder;
        WriteFileText(folder.document, document);
        ::testing::internal::CaptureStderr();
        const AppSettingsLoad load = LoadAppSettingsDocument(folder.document);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // These texts parse without error, so the state differs from that of a damaged file
        // although the handling is the same.
        EXPECT_EQ(load.state, State::WrongShape);
        EXPECT_EQ(load.settings, Defaults());
        EXPECT_EQ(load.setAside, folder.corrupt);
        EXPECT_NE(err.find("[Plugin] Corrupt settings backed up to " + folder.corrupt.string()), std::string::npos);

        ASSERT_TRUE(SaveAppSettingsDocument(folder.document, load.settings));
        EXPECT_EQ(ReadFileText(folder.corrupt), document);
        EXPECT_EQ(json::parse(ReadFileText(folder.document)), Defaults());
    }
}

TEST(AppSettingsTest, AnUnreadableFileIsSetAsideBeforeAnythingOverwritesIt) {
    SettingsFolder folder;
    const std::string stored = R"({"theme": "light", "lastPresetId": "p7"})";
    WriteFileText(folder.document, stored);
    // Stands in for a file that exists but cannot be read. As the reader returns no text, the copy
    // set aside has to come from the file itself.
    const DocumentReader failingRead = [](const fs::path&) { return std::optional<std::string>(); };

    ::testing::internal::CaptureStderr();
    const AppSettingsLoad load = LoadAppSettingsDocument(folder.document, failingRead);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(load.state, State::Unreadable);
    EXPECT_EQ(load.settings, Defaults());
    EXPECT_EQ(load.setAside, folder.corrupt);
    EXPECT_NE(err.find(folder.document.string()), std::string::npos) << "the failure is logged";

    // Plays the dangerous course: the user changes one setting after the failed load, and the save
    // then writes a document that lacks everything stored before, such as lastPresetId.
    json changed = load.settings;
    changed["theme"] = "dark";
    ASSERT_TRUE(SaveAppSettingsDocument(folder.document, changed));
    EXPECT_EQ(ReadFileText(folder.corrupt), stored) << "what the user had is kept";
    EXPECT_EQ(json::parse(ReadFileText(folder.document))["theme"], "dark");
}

TEST(AppSettingsTest, SavedFormIsSortedIndentedUtf8WithoutFinalLineEnd) {
    SettingsFolder folder;
    // The keys are given out of order on purpose, as the saved text must list them sorted.
    const json settings = {{"theme", "dunkel \u00fcber"}, {"audio.interfaceCalibration.referenceDbu", 4}, {"uiSettings", {{"zoom", 1.5}}}};
    ASSERT_TRUE(SaveAppSettingsDocument(folder.document, settings));
    // The literal is split after \xbc because a hex escape takes in all hex digits that follow,
    // and the b and e of "ber" would become part of it.
    EXPECT_EQ(ReadFileText(folder.document), "{\n"
                                        "  \"audio.interfaceCalibration.referenceDbu\": 4,\n"
                                        "  \"theme\": \"dunkel \xc3\xbc" "ber\",\n"
                                        "  \"uiSettings\": {\n"
                                        "    \"zoom\": 1.5\n"
                                        "  }\n"
                                        "}");
    // The save writes to this temporary name first; after a success nothing may be left there.
    EXPECT_FALSE(fs::exists(folder.temporary));

    // Line ends written on Windows load the same.
    WriteFileText(folder.document, "{\r\n  \"theme\": \"light\"\r\n}");
    ::testing::internal::CaptureStdout();
    const AppSettingsLoad load = LoadAppSettingsDocument(folder.document);
    ::testing::internal::GetCapturedStdout();
    // The stored theme is kept and the member missing from the file is filled in from the
    // defaults.
    EXPECT_EQ(load.settings, (json{{"theme", "light"}, {"jam.youtubeApiKey", ""}}));
}

TEST(AppSettingsTest, AFailedSaveIsReportedAndLeavesTheDocument) {
    SettingsFolder folder;
    WriteFileText(folder.document, R"({"theme": "light"})");

    // A folder with the temporary file's name keeps that file from being opened, so the save fails
    // before it gets to the document.
    fs::create_directory(folder.temporary);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(SaveAppSettingsDocument(folder.document, json{{"theme", "dark"}}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Plugin] SaveAppSettings: could not open temp file " + folder.temporary.string()),
              std::string::npos);
    EXPECT_EQ(ReadFileText(folder.document), R"({"theme": "light"})");
    // Must go before the next part: it would make that save fail for the wrong reason and upset
    // the final check that no temporary file exists.
    fs::remove(folder.temporary);

    // A text that is not UTF-8 is refused before any file is touched.
    ::testing::internal::CaptureStderr();
    // The bytes 0xff and 0xfe do not occur in UTF-8, so the settings cannot be written as JSON
    // text.
    EXPECT_FALSE(SaveAppSettingsDocument(folder.document, json{{"theme", "\xff\xfe"}}));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[Plugin] SaveAppSettings failed: "), std::string::npos);
    EXPECT_EQ(ReadFileText(folder.document), R"({"theme": "light"})");
    EXPECT_FALSE(fs::exists(folder.temporary));
}

TEST(AppSettingsTest, AStoredApiKeySurvivesALoadAndIsNotLogged) {
    SettingsFolder folder;
    const std::string key = "user-key-0123456789_abcdefghijklmnopqrst";
    WriteFileText(folder.document, json{{"jam.youtubeApiKey", key}, {"theme", "light"}}.dump());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    AppSettingsLoad load = LoadAppSettingsDocument(folder.document);
    ASSERT_TRUE(SaveAppSettingsDocument(folder.document, load.settings));
    load = LoadAppSettingsDocument(folder.document);
    // The capture spans two loads and a save, and joins both output streams, so the key would be
    // noticed in a message from any of these steps.
    const std::string logged = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(load.settings["jam.youtubeApiKey"], key);
    EXPECT_EQ(logged.find(key), std::string::npos);
}

// Runs all readers on each row, which also shows that a wrong value for one setting leaves the
// others at their defaults.
TEST(AppSettingsTest, ReadersTakeOnlyTheTypesTheyExpect) {
    struct Case {
        json settings;
        bool diagnostics;
        bool calibrationEnabled;
        double referenceDbu;
        bool archives;
    };
    // The two switches for diagnostics and calibration take booleans and numbers, where 0 and 0.0
    // mean off and -2 means on; texts and null keep the default. The archive switch is stricter:
    // the number 0 leaves it on, and it takes a real false to turn it off. referenceDbu takes
    // numbers, whole or not, but not the text "4". A document that is not an object gives all the
    // defaults.
    const Case cases[] = {
        {json::object(), true, true, 12.0, true},
        {json{{"diagnostics.signalLevelsEnabled", "no"}}, true, true, 12.0, true},
        {json{{"diagnostics.signalLevelsEnabled", 0}}, false, true, 12.0, true},
        {json{{"diagnostics.signalLevelsEnabled", 0.0}}, false, true, 12.0, true},
        {json{{"diagnostics.signalLevelsEnabled", -2}}, true, true, 12.0, true},
        {json{{"diagnostics.signalLevelsEnabled", false}}, false, true, 12.0, true},
        {json{{"diagnostics.signalLevelsEnabled", nullptr}}, true, true, 12.0, true},
        {json{{"audio.interfaceCalibration.enabled", 0}}, true, false, 12.0, true},
        {json{{"audio.interfaceCalibration.enabled", "false"}}, true, true, 12.0, true},
        {json{{"audio.interfaceCalibration.referenceDbu", "4"}}, true, true, 12.0, true},
        {json{{"audio.interfaceCalibration.referenceDbu", 4}}, true, true, 4.0, true},
        {json{{"audio.interfaceCalibration.referenceDbu", -10.5}}, true, true, -10.5, true},
        {json{{"factoryPresets.archiveLoadingEnabled", 0}}, true, true, 12.0, true},
        {json{{"factoryPresets.archiveLoadingEnabled", "false"}}, true, true, 12.0, true},
        {json{{"factoryPresets.archiveLoadingEnabled", false}}, true, true, 12.0, false},
        {json::array({json{{"diagnostics.signalLevelsEnabled", false}}}), true, true, 12.0, true},
        {json(nullptr), true, true, 12.0, true},
    };
    for (const Case& c : cases) {
        // Names the row by its JSON text, since the table has no other label to show on a failure.
        SCOPED_TRACE(c.settings.dump());
        EXPECT_EQ(ReadSignalDiagnosticsEnabled(c.settings), c.diagnostics);
        EXPECT_EQ(ReadInterfaceCalibrationSettings(c.settings).enabled, c.calibrationEnabled);
        EXPECT_EQ(ReadInterfaceCalibrationSettings(c.settings).referenceDbu, c.referenceDbu);
        EXPECT_EQ(ReadFactoryArchiveLoadingEnabled(c.settings), c.archives);
    }
}

// Any text is passed on as stored, without a check against known themes; a number, a missing
// member or a document that is not an object gives "dark".
TEST(AppSettingsTest, ThemeIsATextElseDark) {
    EXPECT_EQ(ReadTheme(json{{"theme", "light"}}), "light");
    EXPECT_EQ(ReadTheme(json{{"theme", ""}}), "");
    EXPECT_EQ(ReadTheme(json{{"theme", 1}}), "dark");
    EXPECT_EQ(ReadTheme(json::object()), "dark");
    EXPECT_EQ(ReadTheme(json::array()), "dark");
}

// An object under uiSettings wins as a whole: in the first row zoom stays 2 and the older uiZoom
// of 3 is ignored. If uiSettings is missing or of another type, uiZoom becomes zoom and uiBounds
// becomes bounds. Their values are copied without a type check, so "wide" comes through as it is.
// With neither form present the result is an empty object, not null.
TEST(AppSettingsTest, UiSettingsComeFromTheObjectElseFromTheOlderKeys) {
    const json bounds = {{"x", 10}, {"y", 20}};
    const struct {
        json settings;
        json ui;
    } cases[] = {
        {json{{"uiSettings", {{"zoom", 2}, {"theme", "light"}}}, {"uiZoom", 3}}, json{{"zoom", 2}, {"theme", "light"}}},
        {json{{"uiSettings", "big"}, {"uiZoom", 1.25}}, json{{"zoom", 1.25}}},
        {json{{"uiZoom", "wide"}, {"uiBounds", bounds}}, json{{"zoom", "wide"}, {"bounds", bounds}}},
        {json{{"uiSettings", json::array()}}, json::object()},
        {json::array(), json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        EXPECT_EQ(BuildUiSettings(c.settings), c.ui);
    }
}

} // namespace
} // namespace guitarfx
